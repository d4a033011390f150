// A picture of a run over time, as a self-contained SVG document: the
// fraction done and the tasks' CPU time as the status messages gave them,
// the suspended spans and the down time of each kill shaded, the requests
// and the checkpoints marked, and each start of each task as a labelled bar.
#pragma once

#include <string>

#include "tools/client-emulator/record.h"

std::string plot_svg(const RUN_RECORD& rec);
