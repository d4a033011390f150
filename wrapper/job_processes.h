// Where the job's processes are kept, so that none escapes the wrapper:
// in a cgroup of the job's own where the host gives one, else marked by an
// environment variable that every descendant inherits. A start ends what
// an earlier start of the same slot left running, and a keeper process
// ends the job should the wrapper die without doing so itself.
#pragma once

#include <string>
#include <vector>

// The name of the marker variable; its value names the slot's job and the
// start of the process that got it ("TAMSO_JOB=<job>.<n>").
constexpr const char* JOB_MARKER_NAME = "TAMSO_JOB";

// Where one started process and its descendants are kept: the cgroup it
// enters before it execs, or the marker entry its environment gets. Both
// empty before keep_job_processes (nothing is kept then).
struct JOB_PLACE {
    std::string cgroup;
    std::string marker;  // "NAME=VALUE"
};

// Chooses the way, says it in the log, ends the leftovers of an earlier
// start and forks the keeper. Once at start, with the slot lock held,
// before any daemon or task.
void keep_job_processes();
// A new place for a process about to start.
JOB_PLACE place_for_launch();
// The job's cgroup; "" in the marker way.
const std::string& job_cgroup();
// SIGKILL to the processes kept in the place (its cgroup's, or those that
// carry its marker), round after round until none is left, for up to two
// seconds.
void kill_place_processes(const JOB_PLACE& place);
// Every process of the job kept in its cgroup or marked as its own; for
// term_then_kill_descendants.
void list_job_processes(std::vector<int>& out);
// SIGKILL to every process of the job left after the tree has been ended,
// the empty cgroups removed, then the keeper told to exit quietly; the
// wrapper's last step.
void end_kept_processes();
