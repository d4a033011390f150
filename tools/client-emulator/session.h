// Running the job in its slot as the client does: start the wrapper, send
// heartbeats and the scripted requests, read what the job sends, kill and
// restart it when asked, and collect what it leaves behind.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "tools/client-emulator/display.h"
#include "tools/client-emulator/options.h"
#include "tools/client-emulator/record.h"
#include "tools/client-emulator/slot.h"

// Set from a signal handler: stop the job and end the run.
extern std::atomic<bool> emulator_interrupted;

// The wrapper to start: the given path, or the one built beside this tool.
// 0, or a message in error that says where it looked.
int find_wrapper(const std::string& given, std::string& wrapper, std::string& error);
// Runs the job to its end, showing it as it goes; fills the record, whose exit_status becomes the
// emulator's own (the wrapper's status, 128 + a signal, 124 on timeout). 0, or 1 with a message in
// error when the wrapper could not be started (the exit status is then 2).
int run_job(const EMULATOR_OPTIONS& opts, SLOT& slot, const std::string& wrapper, DISPLAY& display,
            RUN_RECORD& rec, std::string& error);
