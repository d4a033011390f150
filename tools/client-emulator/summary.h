// The closing summary of a run: what its exit status means and what the
// job used and left behind.
#pragma once

#include <string>

#include "tools/client-emulator/record.h"

// The exit status in words, from the status and what the emulator saw
// (requests sent, marker files, kills).
std::string exit_meaning(const RUN_RECORD& rec);
std::string summary_text(const RUN_RECORD& rec);
