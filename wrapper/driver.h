// The job driver: the checkpoint that lets a restarted wrapper resume with
// the first unfinished task, the run-time trickle, and the task loop.
#pragma once

// The driver's progress, kept across restarts by the checkpoint.
struct DRIVER_STATE {
    int ntasks_completed = 0;       // tasks of task_list finished in earlier runs
    double checkpoint_cpu_time = 0; // the job's CPU time at its last checkpoint
    double total_run_time = 0;      // unsuspended seconds of the tasks, over all runs
    double last_trickle_time = 0;   // total_run_time when the last trickle went out
};
extern DRIVER_STATE driver_state;

// 0, or ERR_FOPEN when there is no checkpoint (the job's first start). A
// damaged file (not one line of a count and two times, or a value that is
// negative, not finite or of another form) is reported and leaves zeros,
// but for the count when that is sound; it still returns 0.
int load_wrapper_checkpoint(int& ntasks_completed, double& checkpoint_cpu_time, double& total_run_time);
// Replaces the checkpoint atomically, inside the runtime's critical section.
void save_wrapper_checkpoint(int ntasks_completed, double checkpoint_cpu_time, double total_run_time);
// Sends the run time as a "cpu_time" trickle once per trickle period.
void send_time_trickle();
// At the wrapper's exit: SIGTERM to what is left of the job, SIGKILL to
// what is still there ten seconds later.
void end_job_processes();
// From the start of the daemons and tasks: SIGTERM, SIGINT and SIGHUP end
// the job's processes, leave a line in the log and then end the wrapper by
// that signal. Before it there is nothing of the job to end.
void catch_end_signals();
// Runs task i of task_list to its end; ends the process when it fails.
void run_task(int i, double weight_done, double total_weight, int argc, char** argv);
