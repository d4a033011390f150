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
    unpack_inputs(init_data.rsc_disk_bound);
    restore_checkpoint();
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
