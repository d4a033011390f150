// Processes and time: the clock, sleeping, the /proc process table and the
// operations on whole process trees.
#pragma once

#include <map>
#include <vector>

// The time of day: for time stamps only, since it may be stepped.
double wall_clock_time();
// Seconds on a clock that only moves forward: for every wait and deadline.
double monotonic_time();
// Not shortened by signals, nor by a step of the wall clock.
void tamso_sleep(double seconds);
bool is_finite_number(double x);

struct PROC_RECORD {
    int id;
    int parent_id;
    double virtual_size;
    double working_set_size;
    int page_fault_count;
    double user_time;
    double kernel_time;
    bool is_client_process;
    bool is_low_priority;
    char command[256];
    bool scanned;
    double page_fault_rate;
    std::vector<int> children;
};

typedef std::map<int, PROC_RECORD> PROC_TABLE;

int procinfo_setup(PROC_TABLE& table);
void find_descendants(int pid, std::vector<int>& out);
double process_tree_cpu_time(int pid);
int stop_or_continue_process(int pid, bool resume);
void suspend_process_tree();
void resume_process_tree();
// Waits up to ten seconds for the descendants to end; 0: signal all at once.
void kill_process_tree(int child_pid);
// SIGTERM, with SIGCONT so that a stopped process can act on it, to every
// descendant; those still alive after grace seconds get SIGKILL. Returns
// when none is left running.
void end_descendants(double grace);
// For a crash handler, so made of system calls only: SIGKILL, without
// waiting, to every descendant found through the children lists of /proc.
void kill_descendants_now();
int nice_value_for_priority(int priority_class);
