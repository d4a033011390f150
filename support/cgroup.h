// cgroup v2 directories as a container for a set of processes: made below
// the calling process's own cgroup, entered by a starting child before it
// execs, frozen, emptied and measured as a whole. Only the core files are
// used (cgroup.procs, cgroup.freeze, cgroup.events, cgroup.kill, cpu.stat),
// so no controller needs to be enabled, and the cgroup can hold processes.
#pragma once

#include <string>
#include <vector>

// The directory of a cgroup named name below the calling process's own
// cgroup in the unified hierarchy, made if it is not there: 0 and the path
// in dir, or -1 and in why the reason it could not be had.
int make_own_sub_cgroup(const std::string& name, std::string& dir, std::string& why);
// mkdir of dir/name (there already counts): 0, or -1.
int make_cgroup(const std::string& dir);
// For a child between fork and exec, so made of system calls only: moves
// the calling process into the cgroup whose cgroup.procs file is path.
void enter_cgroup_now(const char* procs_path);
// Freezes (or thaws) the cgroup and what is below it; a freeze waits up to
// two seconds for the kernel to say "frozen 1".
void freeze_cgroup(const std::string& dir, bool frozen);
// The processes in the cgroup and every cgroup below it.
void list_cgroup_processes(const std::string& dir, std::vector<int>& out);
// SIGKILL to every process in the cgroup and below (cgroup.kill where the
// kernel has it, else each listed process, round after round), then a wait
// of up to two seconds for it to be empty. The number of processes it held.
int empty_cgroup(const std::string& dir);
// For a crash handler: one write to dir's cgroup.kill, its path given.
void kill_cgroup_now(const char* kill_path);
// Removes the empty cgroups below dir and, when keep_dir is false, dir.
void remove_cgroups(const std::string& dir, bool keep_dir);
// CPU seconds of every process that was ever in the cgroup (usage_usec of
// cpu.stat); -1 when it cannot be read.
double cgroup_cpu_time(const std::string& dir);
