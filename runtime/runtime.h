// The runtime that binds a job process to its client: start-up and the
// ways out, the client's requests as the application polls them, status
// reports, checkpoint pacing and the critical section around a checkpoint.
#pragma once

// Each flag is off at 0 and on at any other value.
struct RUNTIME_OPTIONS {
    int reserved;             // copied, never read
    int slot_owner;           // hold "tamso_lockfile"; write "tamso_finish_called"
    int watch_heartbeat;      // notice a client that has gone
    int obey_control;         // read suspend, resume, quit, abort, reread, network
    int send_status;          // the timer sends status once a second
    int enforce_control;      // the runtime itself holds, quits and aborts the process
    int fork_monitor;         // a parent process relays requests to the child as signals
    int control_descendants;  // stop, continue and end every descendant with the job
};

// The client's requests as last seen by the timer thread.
struct CLIENT_STATUS {
    int no_heartbeat;
    int suspended;
    int quit_request;
    int reread_init_data;
    int abort_request;
    double wss;
    double max_wss;
    int network_suspended;
};

// Start-up, once, on the main thread; 0 or the first error met.
int tamso_init_with_options(const RUNTIME_OPTIONS& options);
int tamso_init_default();
// The calling process stays behind as a monitor and never returns.
int tamso_init_forked();

// Opens the log and takes the slot lock as start-up does (waiting once, then
// exiting for a restart later), for a caller that must hold the slot before
// it reads the job's state there; start-up then keeps the lock. 0, or the
// error that stopped it.
int tamso_lock_slot();
// Ends the process with status, the slot lock released, without a finish
// marker: for a start that finds nothing of the job left to do.
[[noreturn]] void tamso_exit(int status);

// Both end the process with status after a final status message.
[[noreturn]] void tamso_finish(int status);
[[noreturn]] void tamso_finish_message(int status, const char* msg, bool is_notice);
// Ends the process with 0 for a restart after delay_seconds; returns only
// when the marker file cannot be created (ERR_FOPEN) or written whole
// (ERR_WRITE; none is left then).
int tamso_exit_temporarily(int delay_seconds, const char* reason, bool is_notice);
bool tamso_is_standalone();

int tamso_get_status(CLIENT_STATUS& out);
// 0 when posted (or standalone), ERR_WRITE when the status channel is full.
int tamso_report_app_status(double cpu_time, double checkpoint_cpu_time, double fraction_done);
int tamso_report_app_status_full(double cpu_time, double checkpoint_cpu_time,
                                 double fraction_done, int other_pid, double bytes_sent,
                                 double bytes_received);

void tamso_enter_critical_section();
// Leaving the last level may end the process (a quit or abort held back)
// or wait while the job is suspended.
void tamso_leave_critical_section();
// True once the checkpoint period ran out; the critical section is then entered.
bool tamso_checkpoint_due();
// Leaves the critical section, so it may end the process like the above.
int tamso_checkpoint_completed();
int tamso_set_min_checkpoint_period(int seconds);
int tamso_set_fraction_done(double fraction);
double tamso_get_fraction_done();
double tamso_elapsed_time();
int tamso_wu_cpu_time(double& out);
