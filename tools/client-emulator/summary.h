// The closing summary of a run: what its exit status means and what the
// job used and left behind.
#pragma once

#include <string>

#include "tools/client-emulator/record.h"

// The exit status in words, from the status and what the emulator saw
// (requests sent, marker files, kills).
std::string exit_meaning(const RUN_RECORD& rec);
// Wrapped at width columns (0: not wrapped), at blanks only.
std::string summary_text(const RUN_RECORD& rec, int width = 0);
// The hint for a task that used CPU time while suspended, as one line.
std::string suspend_leak_text(const RUN_RECORD& rec, const SUSPEND_LEAK& leak);
// Each line of text cut at blanks to at most width columns, the rest of a
// line indented under it; 0: as it is.
std::string wrapped(const std::string& text, int width);
