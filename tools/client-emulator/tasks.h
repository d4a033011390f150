// Following the job's tasks from outside, as a job's author would read the
// slot: the tasks of job.xml, and the lines the wrapper writes to
// stderr.txt when it starts one ("wrapper: running PATH (ARGS)"), when one
// ends ("APP exited; CPU time X") and when one fails ("app exit status:
// 0x..."). The wrapper starts its daemons first, then the tasks from the
// first one that its checkpoint does not count as finished.
#pragma once

#include <string>
#include <sys/types.h>

#include "tools/client-emulator/record.h"

// Fills rec.tasks and rec.daemons from the job folder's job.xml.
void read_job_tasks(const std::string& job_dir, RUN_RECORD& rec);

// The tasks finished and the job's CPU time, from wrapper_checkpoint.txt;
// 0 and 0 without one.
void read_wrapper_checkpoint(const std::string& slot_dir, int& tasks_done, double& cpu);

struct LOG_FOLLOWER {
    std::string path;     // the slot's stderr.txt
    off_t offset = 0;     // what is read of it
    std::string partial;  // a line not yet ended
    std::string prefix;   // " (PID): " of the wrapper now running
    int daemons_to_come = 0, next_task = 0;
    int current = -1;     // the task now running, or the last one; -1: none yet
    std::string newest;   // the newest line, without the wrapper's time and process id
};

// Reads from the end of stderr.txt as it is now: what an earlier run wrote
// there belongs to that run.
void follow_begin(LOG_FOLLOWER& f, const std::string& slot_dir);
// A new start of the wrapper: the next task it runs is first_task.
void follow_start(LOG_FOLLOWER& f, RUN_RECORD& rec, pid_t wrapper, int first_task);
// The lines written since the last call, taken as seen at time t; at_end
// takes a last line without its newline too.
void follow_log(LOG_FOLLOWER& f, RUN_RECORD& rec, double t, bool at_end = false);
// The wrapper has ended at time t: so has the task it was running.
void follow_stop(LOG_FOLLOWER& f, RUN_RECORD& rec, double t);
// For tasks with a stderr file of their own: its last lines, into each of
// their last runs.
void read_task_stderr(const std::string& slot_dir, RUN_RECORD& rec);

// The last task of the job has ended, and not failed: what follows is the
// wrapper's own end (stopping the daemons, packing the outputs).
bool last_task_ended(const LOG_FOLLOWER& f, const RUN_RECORD& rec);

// A message without the wrapper's "HH:MM:SS (PID): " in front.
std::string without_prefix(const std::string& line);

// The task that failed (the wrapper reported its exit status), or null;
// its failed run in run.
const JOB_TASK* failed_task(const RUN_RECORD& rec, const TASK_RUN** run);
// A task's raw wait status in words: "exited with code 3", "killed by
// signal 9 (SIGKILL)", "could not be started: Permission denied".
std::string task_status_words(const TASK_RUN& run, const std::string& slot_dir);
