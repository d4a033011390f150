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
#include "support/files.h"
#include "support/version.h"
#include "wrapper/archives.h"
#include "wrapper/driver.h"
#include "wrapper/job.h"
#include "wrapper/job_processes.h"
#include "wrapper/settings.h"
#include "wrapper/task.h"

static APP_INIT_DATA init_data;

// The client's init data gives the project directory and the GPU; without
// it (standalone) the settings keep their defaults, so "--device" counts.
static void read_client_init_data() {
    FILE* f = tamso_fopen(INIT_DATA_FILE, "r");
    if (!f) return;
    int rc = parse_init_data_file(f, init_data);
    fclose(f);
    if (rc) return;
    wrapper_settings.project_dir = init_data.project_dir;
    wrapper_settings.init_gpu_device_num = init_data.gpu_device_num;
}

// At a job's first start the checkpoint is written before the slot is
// listed, so neither it nor the inputs ever go into the output archive.
static void restore_checkpoint() {
    DRIVER_STATE& d = driver_state;
    unlink(CHECKPOINT_TEMP_FILE);
    int rc = load_wrapper_checkpoint(d.ntasks_completed, d.checkpoint_cpu_time, d.total_run_time);
    if (zip_output.zip_filename.empty()) return;
    bool have_list = own_file_exists(INITIAL_FILE_LIST);
    if (rc) save_wrapper_checkpoint(0, 0, 0);
    // A wrapper killed between the two writes of a first start left the zero
    // checkpoint without the list; nothing has run since, so the slot is
    // still as it was at the first start. Without the list the inputs would
    // be packed.
    bool list_lost = !rc && d.ntasks_completed == 0 && d.total_run_time == 0 && !have_list;
    if (rc || list_lost) record_initial_files();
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
static void check_descriptors() {
    long limit;
    long free = free_descriptors(limit);
    long needed = OWN_DESCRIPTORS + static_cast<long>(daemon_list.size());
    if (free >= needed) return;
    long in_use = limit - free;
    fprintf(stderr,
            "too few file descriptors: the wrapper needs %ld besides the %ld open at its start (ulimit -n %ld or "
            "more), but the limit is %ld\n",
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
        fprintf(stderr, "can't start the runtime: %d\n", rc);
        exit(1);
    }
}

// A start that waited while another finished the job finds every task
// completed and the finish marker written with 0. Packing again or writing
// the marker anew would speak for work this start never did (the client may
// already have taken the outputs), so it leaves the slot as it is. A marker
// with any other status is from an earlier end that a later start went
// past; that job is finished as usual.
static void leave_if_finished() {
    if (driver_state.ntasks_completed != static_cast<int>(task_list.size())) return;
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
        fprintf(stderr, "can't start the runtime: %d\n", rc);
        exit(1);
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
    read_command_line(argc, argv);
    read_client_init_data();
    if (int rc = read_job_description()) {
        tamso_message("can't parse job file: %d\n", rc);
        tamso_finish(rc);
    }
    check_descriptors();
    hold_slot();
    unpack_inputs(init_data.rsc_disk_bound);
    restore_checkpoint();
    leave_if_finished();
    start_runtime();
    tamso_message("wrapper (%d.%d.%d): starting\n", TAMSO_VERSION_MAJOR, TAMSO_VERSION_MINOR,
                  TAMSO_VERSION_RELEASE);
    become_subreaper();
    keep_job_processes();
    tamso_get_init_data(init_data);

    int ntasks = static_cast<int>(task_list.size());
    if (ntasks < driver_state.ntasks_completed) {
        tamso_message("Checkpoint file: ntasks_completed too large: %d > %d\n", driver_state.ntasks_completed, ntasks);
        tamso_finish(1);
    }
    double total_weight = 0;
    for (const TASK& t : task_list) total_weight += t.weight;
    set_crash_kills_descendants();
    catch_end_signals();
    if (int rc = start_daemons(argc, argv)) {
        tamso_message("start_daemons(): %d\n", rc);
        stop_daemons();
        tamso_finish(rc);
    }

    double weight_done = 0;
    for (int i = 0; i < ntasks; i++) {
        if (i >= driver_state.ntasks_completed) run_task(i, weight_done, total_weight, argc, argv);
        weight_done += task_list[i].weight;
    }
    stop_daemons();
    // A daemon may still write its output after SIGTERM, and a worker left
    // by a task may still be rewriting one: all are gone before packing.
    end_job_processes();
    pack_outputs();
    tamso_finish(0);
}
