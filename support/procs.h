// Processes and time: the clock, sleeping, the /proc process table and the
// operations on whole process trees.
//
// The tree operations find a process's descendants through the kernel's
// children lists (/proc/PID/task/TID/children), reading only the tree
// itself. On a kernel without them they scan the whole process table
// instead; TAMSO_NO_CHILDREN_LISTS in the environment makes them do so
// anywhere, so that the scan can be tried on any kernel.
#pragma once

#include <map>
#include <set>
#include <string>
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
    double ended_children_time;  // user plus kernel seconds of the children it reaped
    bool is_client_process;
    bool is_low_priority;
    char command[256];
    bool scanned;
    double page_fault_rate;
    std::vector<int> children;
};

typedef std::map<int, PROC_RECORD> PROC_TABLE;

int procinfo_setup(PROC_TABLE& table);
// Leaves the process pid, and what descends from it, out of every tree
// operation of this process from now on (the wrapper's keeper: it must
// outlive the job it ends). One such process at most.
void leave_out_of_trees(int pid);
// False where the tree operations scan the whole process table.
bool have_children_lists();
// Appends the numbers of a file such as a children list or cgroup.procs
// to out; none when it is gone.
void read_numbers(const char* path, std::vector<int>& out);
void find_descendants(int pid, std::vector<int>& out);
double process_tree_cpu_time(int pid);
int stop_or_continue_process(int pid, bool resume);
// SIGSTOP or SIGCONT to every descendant of root, not to root itself.
void suspend_process_tree(int root);
void resume_process_tree(int root);
// Waits, up to limit seconds, until each of pids is stopped or gone.
void wait_until_stopped(const std::vector<int>& pids, double limit);
// Terminates the descendants of root (the calling process), leaving alone
// the processes in spared and their descendants: SIGTERM to child_pid, and
// to each listed descendant as soon as it is a child of root (an orphan it
// adopted); a wait of up to ten seconds while any of those children is
// left; then SIGTERM to every descendant listed at the start and to every
// one listed anew. child_pid 0: all at once, no wait.
void kill_process_tree(int root, int child_pid, const std::set<int>& spared = {});
// SIGTERM, with SIGCONT so that a stopped process can act on it, to every
// descendant of the calling process, to every member of the process groups
// given and to every process list_more lists (appending to its argument);
// those still alive after grace seconds get SIGKILL. Returns when none is
// left running, or after two more seconds of SIGKILL rounds.
void term_then_kill_descendants(double grace, const std::vector<int>& groups,
                     void (*list_more)(std::vector<int>&) = nullptr);
// The processes of the calling process's user, itself left out, whose
// environment has an entry beginning with prefix ("NAME=VALUE"): what
// they inherited, wherever in the process table they went. A process that
// cleared or rewrote its environment is not found.
void find_marked_processes(const std::string& prefix, std::vector<int>& out);
// SIGKILL, round after round for up to two seconds until none is left, to
// the descendants of root but those in spared and theirs, and to the
// members of the process groups given; root's children among them reaped.
void kill_tree_rest(int root, const std::set<int>& spared, const std::vector<int>& groups);
// Makes the calling process the reaper of the orphans among its
// descendants: 0, or the errno of the refusal (kernels before 3.4 have no
// child subreapers, and qemu-user answers EINVAL). TAMSO_NO_SUBREAPER in
// the environment has it answer EINVAL anywhere.
int make_child_subreaper();
// For a crash handler, so made of system calls only: SIGKILL, without
// waiting, to every descendant found through the children lists of /proc,
// and to what kill_descendants_on_crash_also names.
void kill_descendants_on_crash();
// The cgroup whose processes kill_descendants_on_crash kills too, and the
// prefix of the environment entry that marks processes it kills wherever
// they are; "" for none.
void kill_descendants_on_crash_also(const std::string& cgroup_dir, const std::string& marker_prefix);
// The keeper that kill_descendants_on_crash hands the job to at its end:
// the write end of its pipe is closed and the keeper waited for, so that
// the crashed process exits only once the job is ended; -1 for none.
void wait_for_keeper_on_crash(int pipe_fd, int pid);
int nice_value_for_priority(int priority_class);
