// One program of the job: what job.xml says about it, and the state the
// wrapper keeps while it runs.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include <variant>

#include "wrapper/job_processes.h"

struct CLIENT_STATUS;
struct XML_SCANNER;
struct JOB;
struct JOB_FINDINGS;
struct TASK_PLACES;
struct PLACE;
struct WRAPPER_SETTINGS;

// Limits of the buffers a task is started with.
constexpr size_t APP_NAME_LEN = 256;
constexpr size_t PROGRAM_PATH_LEN = 1024;
constexpr size_t COMMAND_LINE_LEN = 4096;

// Where a task stands. Suspended is the wrapper's doing; ended means nobody
// waits for it any more (it exited, or was ended here).
enum class TASK_STATE { NOT_STARTED, RUNNING, SUSPENDED, ENDED };

// A stream file the child reopens: its path ("" for none), and the line it
// writes when it cannot.
struct CHILD_STREAM {
    std::string path;
    std::string failure;
};

// Everything the child needs, made before the fork: after it the child
// only reopens, sets, changes directory and execs. It points into itself,
// so it is never copied.
struct CHILD_PLAN {
    std::string path;          // the program
    std::string command_line;  // job.xml's, with the wrapper's arguments when the task asks for them
    char command[COMMAND_LINE_LEN];  // command_line, cut to its buffer and split in place for argv
    std::vector<char*> argv;
    std::vector<char*> env;
    bool own_environment = false;  // env, not the wrapper's, is the task's environment
    std::string cgroup_procs;      // the cgroup.procs file the child enters; "" for none
    CHILD_STREAM in, out, err;
    std::string chdir_failure;  // the line the child writes when it cannot enter exec_dir
    int report_fd = -1;  // the write end of the pipe that tells the wrapper why a start failed
    int parent = 0;      // the wrapper

    CHILD_PLAN() = default;
    CHILD_PLAN(const CHILD_PLAN&) = delete;
    CHILD_PLAN& operator=(const CHILD_PLAN&) = delete;
};

struct TASK {
    // From job.xml.
    std::string application;       // logical name, or a path that begins with "$PROJECT_DIR"
    std::string exec_dir;          // empty: the slot directory
    std::vector<std::string> setenv;  // NAME=VALUE entries, in file order
    std::string stdin_filename;    // empty: inherited
    std::string stdout_filename;
    std::string stderr_filename;
    std::string checkpoint_filename;
    std::string fraction_done_filename;
    std::string command_line;
    double weight = 1.0;
    bool daemon = false;
    bool append_cmdline_args = false;
    bool multi_process = false;
    double time_limit = 0;         // seconds of unsuspended run time; 0: none
    int priority = 1;              // class 1 to 5

    // Run-time state.
    double current_cpu_time = 0;   // never decreases
    double final_cpu_time = 0;
    double starting_cpu = 0;       // the job's CPU time before this task
    TASK_STATE state = TASK_STATE::NOT_STARTED;
    double run_time = 0;
    int pid = 0;                   // once started
    std::string program;           // the path it was started with
    time_t last_checkpoint_mtime = 0;
    double children_cpu_at_start = 0;
    bool first_checkpoint_look = true;
    bool fraction_range_told = false;  // a value outside 0..1 was reported
    int start_report_fd = -1;      // tells why the started process could not become the task
    JOB_PLACE place;               // where its processes are kept

    // Reads the task's elements up to "/task", macros expanded with s: 0,
    // or ERR_XML_SYNTAX when the input ends first. What is wrong goes to
    // findings, where each element stood to places.
    int parse(XML_SCANNER& xp, const WRAPPER_SETTINGS& s, JOB_FINDINGS& findings, TASK_PLACES& places);

    // Starts the task as a child process by its plan: 0 or ERR_FORK.
    int launch(CHILD_PLAN& plan);
    // One poll, once a pass: true when the task is over, with the raw wait
    // status in status. A task past its time limit is ended here, and that
    // counts as a success (status 0).
    bool poll(int& status);
    // How the task ended, in words, from the wait status of poll: "exited
    // with status 3", "was killed by signal 9 (SIGKILL)", "could not be
    // started: Permission denied (the program is not executable)".
    std::string ending(int status);
    // Ends the task with its processes: SIGTERM, and SIGKILL to what is
    // left after the grace.
    void terminate();
    void pause();
    void unpause();
    // CPU time of the task's process tree, never decreasing.
    double tree_cpu_time();
    // The task's own progress from its fraction-done file, in [0, 1].
    double read_fraction_done();
    // True when the task rewrote its checkpoint file since the last look.
    bool checkpoint_changed();
    // Fills env with pointers to the setenv entries and a final null;
    // returns the number of entries.
    int make_environment(std::vector<char*>& env) const;

    // Applies the client's requests to the task: suspends or resumes it. On
    // quit, abort or a lost client it kills the task and returns true: the
    // job is over for this run.
    bool obey_client(const CLIENT_STATUS& status);
};

// "task 2 has no application", "daemon 1 has no application"; index from 0.
std::string no_application_text(bool daemon, int index);

// What an element of a task holds: a text (read whole), a text in which
// macros are expanded (8191 characters at most), a number, or a flag.
enum ELEMENT_KIND { KIND_TEXT, KIND_MACRO_TEXT, KIND_NUMBER, KIND_FLAG };
using TASK_FIELD = std::variant<std::string TASK::*, std::vector<std::string> TASK::*, double TASK::*, int TASK::*,
                                bool TASK::*>;

// One element of a task in job.xml: everything that reading it, checking
// it and documenting it needs. Adding an element is adding a row.
struct TASK_ELEMENT {
    const char* name;
    ELEMENT_KIND kind;
    size_t limit;      // the longest value a task is started with whole; 0: none beyond reading
    TASK_FIELD field;  // where it is stored; a list field takes one entry per element
    // What a value read means for the job, told at the value; null: nothing.
    void (*check)(const TASK& t, const TASK_ELEMENT& e, const PLACE& at, JOB_FINDINGS& findings);
    // What the task does without it (the rest of a sentence about the task).
    const char* without;
};
// Every element of a task, in the order a tag is offered to them.
const std::vector<TASK_ELEMENT>& task_elements();
// The element of this name, or null.
const TASK_ELEMENT* task_element(const std::string& name);
// The longest value that reading an element of the kind keeps.
int reading_limit(ELEMENT_KIND kind);
// "text", "text with macros", "number", "flag".
const char* kind_name(ELEMENT_KIND kind);

// The interpreter that a script's "#!" line names, or "".
std::string script_interpreter(const std::string& path);
// What is wrong with a program file that exec cannot run, in words: a "#!"
// line that ends in a carriage return, a missing interpreter, a text file
// without "#!"; "" when its start shows nothing wrong.
std::string program_file_fault(const std::string& path);
// Why a program could not be run, in words, from exec's errno: "the program
// is not executable"; "" when there is nothing to add.
std::string exec_failure_hint(const std::string& path, int err);
// The program a task's application names, "" when it does not fit the
// buffers a task is started with (after a message).
std::string program_path(const std::string& application, const WRAPPER_SETTINGS& s);

// The plan of the task's start, with the wrapper's arguments and project
// directory from s: 0, or after a line that says why, ERR_NOT_FOUND when the
// program is missing and ERR_INVALID_PARAM when its name, its path or its
// command line does not fit the buffers a task is started with.
int plan_child(const TASK& task, const WRAPPER_SETTINGS& s, CHILD_PLAN& plan);

// SIGTERM to every daemon of the job that runs; does not wait.
void stop_daemons(const JOB& job);
// Makes the wrapper the reaper of the orphans its tasks leave behind, so
// that they stay its descendants: suspended and terminated with the tasks,
// and reaped when they end. Where the kernel refuses, each task runs in a
// process group of its own instead. Says in the log which of the two ways
// holds the tasks' processes, and how their trees are read. Called once at
// start, before the first task.
void become_subreaper();
// The process groups of the tasks where each runs in its own; else empty.
const std::vector<int>& task_process_groups();
