// The job driver: the checkpoint that lets a restarted wrapper resume with
// the first unfinished task, the run-time trickle, the start of the daemons
// and the task loop. The driver ends the process when the job cannot go on.
#pragma once

struct JOB;
struct WRAPPER_SETTINGS;

// The driver's progress, kept across restarts by the checkpoint.
struct DRIVER_STATE {
    int ntasks_completed = 0;       // tasks of the job finished in earlier runs
    double checkpoint_cpu_time = 0; // the job's CPU time at its last checkpoint
    double total_run_time = 0;      // unsuspended seconds of the tasks, over all runs
    double last_trickle_time = 0;   // total_run_time when the last trickle went out
};

// 0, or ERR_FOPEN when there is no checkpoint (the job's first start). A
// damaged file (not one line of a count and two times, or a value that is
// negative, not finite or of another form) is reported and leaves zeros,
// but for the count when that is sound; it still returns 0.
int load_wrapper_checkpoint(int& ntasks_completed, double& checkpoint_cpu_time, double& total_run_time);
// Replaces the checkpoint atomically, inside the runtime's critical section.
void save_wrapper_checkpoint(int ntasks_completed, double checkpoint_cpu_time, double total_run_time);
// Sends the run time as a "cpu_time" trickle once per trickle period.
void send_time_trickle(DRIVER_STATE& d, double trickle_period);
// At the wrapper's exit: SIGTERM to what is left of the job, SIGKILL to
// what is still there ten seconds later.
void end_job_processes();
// From the start of the daemons and tasks: SIGTERM, SIGINT and SIGHUP end
// the job's processes, leave a line in the log and then end the wrapper by
// that signal. Before it there is nothing of the job to end.
void catch_end_signals();
// Starts every daemon of the job in order: 0, or the first failing
// TASK::launch result (later daemons are not started). A daemon that names
// no program, or one that cannot run, ends the process with status 1.
int start_daemons(JOB& job, const WRAPPER_SETTINGS& s);
// Runs the tasks that earlier runs did not complete, one after another, each
// to its end, checkpointing after each. Ends the process when a task cannot
// start or fails, or when the client or a signal ends the job.
void run_tasks(JOB& job, const WRAPPER_SETTINGS& s, DRIVER_STATE& d);
