// What the emulator saw of one run, and its JSON form.
#pragma once

#include <string>
#include <vector>

struct STATUS_SAMPLE {
    double t;
    std::string text;
    // -1 where the message has no such element
    double current_cpu_time, checkpoint_cpu_time, fraction_done;
};

struct TIMED_TEXT {
    double t;
    std::string text;
};

struct TRICKLE {
    double t;
    std::string variety;
    std::string text;  // the whole of trickle_up.xml as the job wrote it
};

struct RUN_RECORD {
    std::string slot;
    std::vector<STATUS_SAMPLE> status;
    std::vector<TIMED_TEXT> requests;  // name of each request, when it was posted
    std::vector<TRICKLE> trickles;
    std::vector<TIMED_TEXT> uploads;   // logical names the job asked to upload
    std::vector<TIMED_TEXT> graphics;
    std::vector<double> kills;
    int starts = 0;
    bool timed_out = false;
    bool interrupted = false;
    int wait_status = 0;   // the wrapper's last raw wait status
    int exit_status = -1;  // the emulator's own exit status
    std::vector<int> leftover_processes;  // job processes still alive at the end
    bool have_finish_marker = false, have_temporary_exit_marker = false;
    std::string finish_marker, temporary_exit_marker;
    double elapsed = 0;
    std::vector<TIMED_TEXT> states;  // each state the emulator saw the job enter
    double wrapper_cpu_time = 0;     // the wrapper's own, over all its starts
    long wrapper_peak_memory_kb = 0;
    double wrapper_and_tasks_cpu_time = 0;  // from wait4: with the tasks it waited for
    std::vector<std::string> created_files;  // in the slot, relative to it
    std::string meaning;                     // the exit status in words
};

// Reads the numbers of one status message.
STATUS_SAMPLE parse_status(double t, const std::string& text);
// The tasks' CPU time in the last status message; -1 before the first.
double tasks_cpu_time(const RUN_RECORD& r);
std::string record_json(const RUN_RECORD& r);
