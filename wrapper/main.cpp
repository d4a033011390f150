// wrapper: runs the programs of job.xml one after another as the job of a
// volunteer-computing client, reporting progress and obeying the client,
// and resumes with the first unfinished program after a restart.
#include <cstdio>
#include <unistd.h>

#include "runtime/diagnostics.h"
#include "runtime/init_data.h"
#include "runtime/runtime.h"
#include "runtime/slot_files.h"
#include "support/basics.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/version.h"
#include "wrapper/archives.h"
#include "wrapper/driver.h"
#include "wrapper/job.h"
#include "wrapper/job_processes.h"
#include "wrapper/settings.h"
#include "wrapper/task.h"

// The client's init data gives the project directory and the GPU; without
// it (standalone) the settings keep their defaults, so "--device" counts.
static void read_client_init_data(APP_INIT_DATA& init_data, WRAPPER_SETTINGS& s) {
    FILE* f = tamso_fopen(INIT_DATA_FILE, "r");
    if (!f) return;
    int rc = parse_init_data_file(f, init_data);
    fclose(f);
    if (rc) return;
    s.project_dir = init_data.project_dir;
    s.init_gpu_device_num = init_data.gpu_device_num;
}

// A job.xml that cannot be read finishes the job with its code; an output
// pattern that does not compile is a set-up failure, told as it was found.
static void read_job(const WRAPPER_SETTINGS& s, JOB& job) {
    int rc = read_job_description(s, job);
    if (rc == ERR_INVALID_PARAM) exit(1);
    if (rc) {
        tamso_message("can't parse job file: %d\n", rc);
        tamso_finish(rc);
    }
}

// At a job's first start the checkpoint is written before the slot is
// listed, so neither it nor the inputs ever go into the output archive.
// Without the list the inputs would be packed: that ends the wrapper.
static void restore_checkpoint(const JOB& job, DRIVER_STATE& d) {
    unlink(CHECKPOINT_TEMP_FILE);
    int rc = load_wrapper_checkpoint(d.ntasks_completed, d.checkpoint_cpu_time, d.total_run_time);
    if (job.zip_output.zip_filename.empty()) return;
    bool have_list = false;
    if (own_file_exists(INITIAL_FILE_LIST, have_list)) exit(1);
    if (rc) save_wrapper_checkpoint(0, 0, 0);
    // A wrapper killed between the two writes of a first start left the zero
    // checkpoint without the list; nothing has run since, so the slot is
    // still as it was at the first start.
    bool list_lost = !rc && d.ntasks_completed == 0 && d.total_run_time == 0 && !have_list;
    if ((rc || list_lost) && record_initial_files()) exit(1);
}

// Descriptors the wrapper holds at its busiest, beyond those it inherits:
// the slot lock, the pipe that wakes the task loop, the running task's
// start report, and a task's start (the report pipe and one file the child
// opens for its streams) measured together at six; two more for the timer
// thread's files while the main thread reads one. A daemon keeps its own
// start report open while it runs.
constexpr long OWN_DESCRIPTORS = 8;

// With too few descriptors a file that cannot be opened looks like one that
// is not there: a soft-link file read as a program, a finish marker never
// written. Refusing at the start, before the slot is touched, says why.
// Ends the process with status 1 then.
static void check_descriptors(const JOB& job) {
    long limit;
    long free = free_descriptors(limit);
    long needed = OWN_DESCRIPTORS + static_cast<long>(job.daemons.size());
    if (free >= needed) return;
    long in_use = limit - free;
    tamso_bare_message("too few file descriptors: the wrapper needs %ld besides the %ld open at its start (ulimit -n "
                       "%ld or more), but the limit is %ld\n",
                       needed, in_use, in_use + needed, limit);
    exit(1);
}

// Two starts in one slot (a client that starts the job again while the old
// wrapper still packs) must not both work on it: the slot is held before
// anything reads or changes the job's state there, and a start that waited
// for it reads that state only once it holds it. Ends the process when the
// slot cannot be held.
static void hold_slot() {
    if (int rc = tamso_lock_slot()) {
        tamso_bare_message("can't start the runtime: %d\n", rc);
        exit(1);
    }
}

// A start that waited while another finished the job finds every task
// completed and the finish marker written with 0. Packing again or writing
// the marker anew would speak for work this start never did (the client may
// already have taken the outputs), so it leaves the slot as it is. A marker
// with any other status is from an earlier end that a later start went
// past; that job is finished as usual.
static void leave_if_finished(const JOB& job, const DRIVER_STATE& d) {
    if (d.ntasks_completed != static_cast<int>(job.tasks.size())) return;
    std::string marker;
    if (read_regular_file(FINISH_CALLED_FILE, marker, 64, false, "")) return;
    if (marker.rfind("0\n", 0) != 0) return;
    tamso_message("the job was finished by another start of the wrapper; nothing is left to do\n");
    tamso_exit(0);
}

// The driver reports status and acts on requests itself. A runtime that did
// not start (no log, no slot lock, no timer) would leave the job running
// without its client, so that ends the wrapper, with status 1 as for its
// other set-up failures.
static void start_runtime() {
    RUNTIME_OPTIONS options = {};
    options.slot_owner = 1;
    options.watch_heartbeat = 1;
    options.obey_control = 1;
    if (int rc = tamso_init_with_options(options)) {
        tamso_bare_message("can't start the runtime: %d\n", rc);
        exit(1);
    }
}

// A checkpoint that names more tasks than the job has is from another job.
static void check_completed_count(const JOB& job, const DRIVER_STATE& d) {
    int ntasks = static_cast<int>(job.tasks.size());
    if (ntasks >= d.ntasks_completed) return;
    tamso_message("Checkpoint file: ntasks_completed too large: %d > %d\n", d.ntasks_completed, ntasks);
    tamso_finish(1);
}

// Daemons that cannot all be started end the job with the failing code.
static void start_all_daemons(JOB& job, const WRAPPER_SETTINGS& s) {
    if (int rc = start_daemons(job, s)) {
        tamso_message("start_daemons(): %d\n", rc);
        stop_daemons(job);
        tamso_finish(rc);
    }
}

int main(int argc, char** argv) {
    // Before anything that writes to the folder: the log, the lock.
    if (answer_help_or_version(argc, argv)) return 0;
    // Everything said before the runtime opens the log lands in it too.
    diagnostics_hold_early_messages();
    // However the process ends (a finish, a quit, a set-up failure, the
    // runtime's exit at the end of a checkpoint), the job's processes end
    // with it, those that ignore SIGTERM or are stopped too.
    atexit(end_job_processes);
    WRAPPER_SETTINGS settings;
    read_command_line(argc, argv, settings);
    APP_INIT_DATA init_data;
    read_client_init_data(init_data, settings);
    JOB job;
    read_job(settings, job);
    check_descriptors(job);
    hold_slot();
    if (unpack_inputs(job, init_data.rsc_disk_bound)) exit(1);
    DRIVER_STATE state;
    restore_checkpoint(job, state);
    leave_if_finished(job, state);
    start_runtime();
    tamso_message("wrapper (%d.%d.%d): starting\n", TAMSO_VERSION_MAJOR, TAMSO_VERSION_MINOR,
                  TAMSO_VERSION_RELEASE);
    become_subreaper();
    keep_job_processes();
    tamso_get_init_data(init_data);
    check_completed_count(job, state);
    set_crash_kills_descendants();
    catch_end_signals();
    start_all_daemons(job, settings);

    run_tasks(job, settings, state);
    stop_daemons(job);
    // A daemon may still write its output after SIGTERM, and a worker left
    // by a task may still be rewriting one: all are gone before packing.
    end_job_processes();
    if (pack_outputs(job.zip_output)) exit(1);
    tamso_finish(0);
}
