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

// One start of one task, as the wrapper's lines in stderr.txt tell it.
struct TASK_RUN {
    int start = 0;                   // the wrapper's start it belongs to, from 1
    double started = 0, ended = -1;  // seconds since the emulator's start; -1: not seen to end
    double cpu_time = -1;            // the wrapper's figure at the task's end; -1: none
    bool failed = false;             // the wrapper reported a wait status for it
    int status = 0;                  // that raw wait status (0x300 for exit code 3)
    std::string program;             // the path the wrapper started
    std::vector<std::string> lines;  // its last lines in stderr.txt, at most ten
};

// An ordinary task of job.xml, in file order, with each of its starts.
struct JOB_TASK {
    std::string application;
    std::string stderr_filename;  // empty: it writes into stderr.txt
    std::string stdout_filename;
    bool has_checkpoint = false;  // it names a checkpoint file
    bool stdout_packed = false;   // its stdout_filename goes into the output archive
    std::vector<TASK_RUN> runs;
};

// One start of one daemon. A daemon serves the job to its end; the wrapper
// says so in stderr.txt when one ends before ("daemon 1 (logger.sh) exited
// with status 3").
struct DAEMON_RUN {
    int number = 0;                  // in job.xml's order of daemons, from 1
    std::string application;
    int start = 0;                   // the wrapper's start it belongs to, from 1
    double started = 0, ended = -1;  // -1: not seen to end
    bool died = false;               // ended before the job, as the wrapper reported
    std::string how;                 // its end in the wrapper's words, when it died
};

// A task that a suspend did not stop: its processes still used CPU time.
struct SUSPEND_LEAK {
    int task = 0;  // from 1
    double t = 0;  // when it was seen
    double cpu = 0;  // seconds used while the job was suspended
};

// One start of the wrapper.
struct WRAPPER_RUN {
    double started = 0, ended = 0;
    bool killed = false;  // by --kill-at
    int first_task = 0;   // tasks finished at its start, as wrapper_checkpoint.txt said
    // The job's CPU time in wrapper_checkpoint.txt at its start and at its end.
    double checkpoint_cpu_before = 0, checkpoint_cpu_after = 0;
    double wrapper_cpu = 0;  // the wrapper's own
    double all_cpu = 0;      // every process of this start, the wrapper with them
};

struct RUN_RECORD {
    std::string job_dir;  // as given on the command line
    std::string slot;
    std::vector<STATUS_SAMPLE> status;
    std::vector<TIMED_TEXT> requests;  // name of each request, when it was posted
    std::vector<TRICKLE> trickles;
    std::vector<TIMED_TEXT> uploads;   // logical names the job asked to upload
    std::vector<TIMED_TEXT> graphics;
    std::vector<double> kills;
    std::vector<WRAPPER_RUN> runs;  // one per start of the wrapper
    std::vector<JOB_TASK> tasks;
    std::vector<std::string> daemons;  // their applications, in job.xml's order
    std::vector<DAEMON_RUN> daemon_runs;
    std::vector<SUSPEND_LEAK> suspend_leaks;
    std::vector<TIMED_TEXT> checkpoints;   // each new content of wrapper_checkpoint.txt
    std::vector<std::string> last_lines;   // the last lines of stderr.txt in the last start
    bool timed_out = false;
    bool interrupted = false;
    int wait_status = 0;   // the wrapper's last raw wait status
    int exit_status = -1;  // the emulator's own exit status
    std::vector<int> leftover_processes;  // job processes still alive at the end
    bool have_finish_marker = false, have_temporary_exit_marker = false;
    std::string finish_marker, temporary_exit_marker;
    double elapsed = 0;
    std::vector<TIMED_TEXT> states;  // each state the emulator saw the job enter
    long wrapper_peak_memory_kb = 0;
    std::vector<std::string> created_files;  // in the slot, relative to it
    std::string meaning;                     // the exit status in words
};

// Reads the numbers of one status message.
STATUS_SAMPLE parse_status(double t, const std::string& text);
// The job's CPU time as the client counts it: the tasks' CPU time in the
// last status message; -1 before the first.
double tasks_cpu_time(const RUN_RECORD& r);
// Over every start: the wrapper's own CPU time, and that of all its processes.
double wrapper_cpu_time(const RUN_RECORD& r);
double wrapper_and_tasks_cpu_time(const RUN_RECORD& r);
// The job's CPU time that a start added to what the client counts: from
// its first checkpoint to its last (to the last status message for the
// start that ended the job). A kill loses what the tasks used after that.
double kept_cpu_time(const RUN_RECORD& r, size_t start);
std::string record_json(const RUN_RECORD& r);
// The daemons that ended before the job did.
std::vector<const DAEMON_RUN*> dead_daemons(const RUN_RECORD& r);
