#include "wrapper/driver.h"

#include <cstdio>
#include <unistd.h>

#include "runtime/runtime.h"
#include "runtime/services.h"
#include "runtime/slot_files.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/procs.h"
#include "support/shared.h"
#include "wrapper/settings.h"
#include "wrapper/task.h"

DRIVER_STATE driver_state;

int load_wrapper_checkpoint(int& ntasks_completed, double& checkpoint_cpu_time, double& total_run_time) {
    ntasks_completed = 0;
    checkpoint_cpu_time = 0;
    FILE* f = tamso_fopen(CHECKPOINT_FILE, "r");
    if (!f) return ERR_FOPEN;
    int n;
    double cpu, run;
    if (fscanf(f, "%d %lf %lf", &n, &cpu, &run) == 3) {
        ntasks_completed = n;
        checkpoint_cpu_time = cpu;
        total_run_time = run;
    }
    fclose(f);
    return 0;
}

// The checkpoint is written to a temporary file first and renamed over the
// old one, so a crash mid-write never leaves a cut file that would restart
// the job from its first task.
static bool write_checkpoint_file(int n, double cpu, double run) {
    FILE* f = tamso_fopen(CHECKPOINT_TEMP_FILE, "w");
    if (!f) return false;
    bool ok = fprintf(f, "%d %f %f\n", n, cpu, run) > 0 && fflush(f) == 0 && fsync(fileno(f)) == 0;
    ok = (fclose(f) == 0) && ok;
    if (ok && rename(CHECKPOINT_TEMP_FILE, CHECKPOINT_FILE) == 0) return true;
    unlink(CHECKPOINT_TEMP_FILE);
    return false;
}

void save_wrapper_checkpoint(int n, double cpu, double run) {
    tamso_enter_critical_section();
    // A checkpoint that cannot be written is passed over; the section is
    // left all the same, so a quit or abort held back by it still acts.
    if (write_checkpoint_file(n, cpu, run)) tamso_checkpoint_completed();
    else tamso_leave_critical_section();
}

void send_time_trickle() {
    DRIVER_STATE& d = driver_state;
    if (wrapper_settings.trickle_period > d.total_run_time - d.last_trickle_time) return;
    d.last_trickle_time = d.total_run_time;
    char text[256];
    snprintf(text, sizeof text, "<cpu_time>%f</cpu_time>", d.last_trickle_time);
    tamso_send_trickle_up("cpu_time", text);
}

void end_job_processes() {
    end_descendants(10);
}

// One pass of the one-second loop while the task runs.
static void run_pass(TASK& task, int i, int pass, double frac_base, double total_weight, double& cpu) {
    DRIVER_STATE& d = driver_state;
    CLIENT_STATUS status;
    tamso_get_status(status);
    task.obey_client(status);
    double wf = task.weight * task.read_fraction_done() / total_weight;
    if (pass % 10 == 0) cpu = task.tree_cpu_time();
    tamso_report_app_status(task.starting_cpu + cpu, d.checkpoint_cpu_time, frac_base + wf);
    if (task.checkpoint_changed()) {
        cpu = task.tree_cpu_time();
        d.checkpoint_cpu_time = task.starting_cpu + cpu;
        save_wrapper_checkpoint(i, d.checkpoint_cpu_time, d.total_run_time);
    }
    if (wrapper_settings.trickle_period != 0) send_time_trickle();
    tamso_sleep(1.0);
    if (!task.suspended) {
        task.run_time += 1;
        d.total_run_time += 1;
    }
}

void run_task(int i, double weight_done, double total_weight, int argc, char** argv) {
    DRIVER_STATE& d = driver_state;
    TASK& task = task_list[i];
    double frac_base = weight_done / total_weight;
    double cpu = 0;
    task.starting_cpu = d.checkpoint_cpu_time;
    int rc = task.launch(argc, argv);
    if (rc) tamso_finish(rc);

    int status = 0;
    for (int pass = 0; !task.check_exit(status); pass++)
        run_pass(task, i, pass, frac_base, total_weight, cpu);

    if (status) {
        tamso_message("app exit status: 0x%x\n", status);
        stop_daemons();
        tamso_finish(195);
    }
    d.checkpoint_cpu_time = task.starting_cpu + task.final_cpu_time;
    tamso_report_app_status(d.checkpoint_cpu_time, d.checkpoint_cpu_time, frac_base + task.weight / total_weight);
    save_wrapper_checkpoint(i + 1, d.checkpoint_cpu_time, d.total_run_time);
}
