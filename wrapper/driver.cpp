#include "wrapper/driver.h"

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "runtime/runtime.h"
#include "runtime/services.h"
#include "runtime/slot_files.h"
#include "support/basics.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/cgroup.h"
#include "support/procs.h"
#include "support/str.h"
#include "wrapper/job.h"
#include "wrapper/job_processes.h"
#include "wrapper/settings.h"
#include "wrapper/task.h"

// A plain non-negative integer, as the count is written.
static bool read_count(const char* word, int& n) {
    size_t len = strlen(word);
    if (len == 0 || len > 9 || strspn(word, "0123456789") != len) return false;
    n = atoi(word);
    return true;
}

// Digits with an optional fraction, as the times are written: no sign, no
// exponent, no "nan" or "inf".
static bool read_seconds(const char* word, double& x) {
    size_t digits = strspn(word, "0123456789");
    if (digits == 0) return false;
    const char* rest = word + digits;
    if (*rest == '.') rest += 1 + strspn(rest + 1, "0123456789");
    if (*rest) return false;
    x = strtod(word, nullptr);
    return std::isfinite(x);
}

// The three words of the checkpoint line; false when the file holds
// anything else. The count is set whenever the first word is a sound one.
static bool parse_checkpoint(char* text, int& n, double& cpu, double& run) {
    char* words[4] = {};
    char* save = nullptr;
    int count = 0;
    for (char* w = strtok_r(text, " \t\r\n", &save); w && count < 4; w = strtok_r(nullptr, " \t\r\n", &save))
        words[count++] = w;
    if (count == 0) return false;
    bool n_ok = read_count(words[0], n);
    if (!n_ok) n = 0;
    if (count != 3) return false;
    double c, r;
    if (!n_ok || !read_seconds(words[1], c) || !read_seconds(words[2], r)) return false;
    cpu = c;
    run = r;
    return true;
}

int load_wrapper_checkpoint(int& ntasks_completed, double& checkpoint_cpu_time, double& total_run_time) {
    ntasks_completed = 0;
    checkpoint_cpu_time = 0;
    total_run_time = 0;
    // A task may have left something else under the name; that is no checkpoint.
    std::string bytes;
    char text[256];
    if (read_regular_file(CHECKPOINT_FILE, bytes, sizeof text - 1, false, "")) return ERR_FOPEN;
    size_t len = bytes.size();
    memcpy(text, bytes.data(), len);
    text[len] = 0;
    // Longer than any line we write, or with a NUL byte inside: damaged too.
    bool whole = len < sizeof text - 1 && strlen(text) == len;
    if (!parse_checkpoint(text, ntasks_completed, checkpoint_cpu_time, total_run_time) || !whole) {
        tamso_message("Checkpoint file %s is damaged; resuming after %d completed tasks, with no CPU or run time\n",
                      CHECKPOINT_FILE, ntasks_completed);
        checkpoint_cpu_time = 0;
        total_run_time = 0;
    }
    return 0;
}

// The checkpoint is written to a temporary file first and renamed over the
// old one, so a crash mid-write never leaves a cut file that would restart
// the job from its first task. False, after a line that names the file and
// the error, when the new checkpoint did not take the old one's place: a
// restart would redo work.
static bool write_checkpoint_file(int n, double cpu, double run) {
    // Room for the longest times "%f" can write.
    char line[1024];
    snprintf(line, sizeof line, "%d %f %f\n", n, cpu, run);
    if (tamso_replace_file(CHECKPOINT_FILE, CHECKPOINT_TEMP_FILE, line) == 0) return true;
    tamso_message("can't write %s: %s\n", CHECKPOINT_FILE, strerror(errno));
    return false;
}

void save_wrapper_checkpoint(int n, double cpu, double run) {
    tamso_enter_critical_section();
    // A checkpoint that cannot be written is passed over; the section is
    // left all the same, so a quit or abort held back by it still acts.
    if (write_checkpoint_file(n, cpu, run)) tamso_checkpoint_completed();
    else tamso_leave_critical_section();
}

void send_time_trickle(DRIVER_STATE& d, double trickle_period) {
    if (trickle_period > d.total_run_time - d.last_trickle_time) return;
    d.last_trickle_time = d.total_run_time;
    char text[256];
    snprintf(text, sizeof text, "<cpu_time>%f</cpu_time>", d.last_trickle_time);
    tamso_send_trickle_up("cpu_time", text);
}

void end_job_processes() {
    // A frozen process acts on no signal but SIGKILL.
    if (!job_cgroup().empty()) freeze_cgroup(job_cgroup(), false);
    term_then_kill_descendants(10, task_process_groups(), list_job_processes);
    end_kept_processes();
}

// SIGTERM, SIGINT and SIGHUP (a user's kill, Ctrl-C, a closed terminal) are
// noted by the handler and acted on by the task loop, where the job can be
// ended as a quit ends it: the clean-up is no work for a signal handler, and
// a checkpoint being written is never cut. Whichever thread the signal meets,
// the pipe wakes the loop's pause.
static const int END_SIGNALS[] = {SIGTERM, SIGINT, SIGHUP};
static volatile sig_atomic_t end_signal = 0;
static int wake_pipe[2] = {-1, -1};

static void note_end_signal(int sig) {
    int saved = errno;
    end_signal = sig;
    ssize_t ignored = write(wake_pipe[1], "", 1);
    (void)ignored;
    errno = saved;
}

void catch_end_signals() {
    // Without the pipe the pause only runs its full second.
    if (pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) wake_pipe[0] = wake_pipe[1] = -1;
    struct sigaction action = {};
    action.sa_handler = note_end_signal;
    sigemptyset(&action.sa_mask);
    for (int sig : END_SIGNALS) sigaddset(&action.sa_mask, sig);
    action.sa_flags = SA_RESTART;
    for (int sig : END_SIGNALS) {
        struct sigaction old;
        // One ignored from the start (nohup) stays ignored.
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        sigaction(sig, &action, nullptr);
    }
}

// The task loop's one-second pause, over as soon as an end signal comes.
static void pause_pass() {
    double deadline = monotonic_time() + 1.0;
    for (double left = 1.0; left > 0 && !end_signal; left = deadline - monotonic_time()) {
        struct pollfd wake = {wake_pipe[0], POLLIN, 0};
        poll(&wake, 1, static_cast<int>(ceil(left * 1000)));
    }
}

// Ends the job's processes as a quit does, then ends the wrapper by the same
// signal with its default action, so that the client sees the end it always
// saw from such a signal, and no finish.
[[noreturn]] static void end_by_signal(const JOB& job, TASK* running, int sig) {
    tamso_message("wrapper: got %s; ending the job's processes\n", signal_name(sig).c_str());
    if (running) running->terminate();
    stop_daemons(job);
    end_job_processes();
    fflush(nullptr);
    signal(sig, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(sig);
    _exit(128 + sig);  // not reached
}

static void obey_end_signal(const JOB& job, TASK* running) {
    if (int sig = end_signal) end_by_signal(job, running, sig);
}

// A quit, an abort or a lost client ends the job for this run: no finish,
// no checkpoint, status 0.
static void obey_client(JOB& job, TASK& task) {
    CLIENT_STATUS status;
    tamso_get_status(status);
    if (!task.obey_client(status)) return;
    stop_daemons(job);
    exit(0);
}

// A daemon serves the job to its end; one that ends before it has left
// the job without what it did, so the log says so, once. It counts as
// ended, so that stopping the daemons never signals a process that took
// its number since.
static void notice_ended_daemons(JOB& job) {
    for (size_t i = 0; i < job.daemons.size(); i++) {
        TASK& daemon = job.daemons[i];
        int status = 0;
        if (daemon.state != TASK_STATE::RUNNING || waitpid(daemon.pid, &status, WNOHANG) != daemon.pid) continue;
        tamso_message("daemon %d (%s) %s\n", static_cast<int>(i) + 1, daemon.application.c_str(),
                      daemon.ending(status).c_str());
        daemon.state = TASK_STATE::ENDED;
    }
}

// What the task loop works with.
struct TASK_LOOP {
    JOB& job;
    const WRAPPER_SETTINGS& s;
    DRIVER_STATE& d;
    double total_weight;
};

// One pass of the one-second loop while task i runs.
static void run_pass(TASK_LOOP& loop, TASK& task, int i, int pass, double frac_base, double& cpu) {
    DRIVER_STATE& d = loop.d;
    obey_client(loop.job, task);
    notice_ended_daemons(loop.job);
    double wf = task.weight * task.read_fraction_done() / loop.total_weight;
    if (pass % 10 == 0) cpu = task.tree_cpu_time();
    tamso_report_app_status(task.starting_cpu + cpu, d.checkpoint_cpu_time, frac_base + wf);
    if (task.checkpoint_changed()) {
        cpu = task.tree_cpu_time();
        d.checkpoint_cpu_time = task.starting_cpu + cpu;
        save_wrapper_checkpoint(i, d.checkpoint_cpu_time, d.total_run_time);
    }
    if (loop.s.trickle_period != 0) send_time_trickle(d, loop.s.trickle_period);
    pause_pass();
    obey_end_signal(loop.job, &task);
    if (task.state != TASK_STATE::SUSPENDED) {
        task.run_time += 1;
        d.total_run_time += 1;
    }
}

// The plan of a task's or a daemon's start. One that names no program, or
// one that cannot run, is a set-up failure: status 1, after the line that
// says why.
static void plan_start(const TASK& task, int index, const WRAPPER_SETTINGS& s, CHILD_PLAN& plan) {
    if (task.application.empty()) {
        tamso_bare_message("%s\n", no_application_text(task.daemon, index).c_str());
        exit(1);
    }
    if (plan_child(task, s, plan)) exit(1);
}

int start_daemons(JOB& job, const WRAPPER_SETTINGS& s) {
    for (size_t i = 0; i < job.daemons.size(); i++) {
        CHILD_PLAN plan;
        plan_start(job.daemons[i], static_cast<int>(i), s, plan);
        if (int rc = job.daemons[i].launch(plan)) return rc;
    }
    return 0;
}

// Runs task i to its end; ends the process when it fails.
static void run_task(TASK_LOOP& loop, int i, double weight_done) {
    DRIVER_STATE& d = loop.d;
    TASK& task = loop.job.tasks[i];
    double frac_base = weight_done / loop.total_weight;
    double cpu = 0;
    task.starting_cpu = d.checkpoint_cpu_time;
    obey_end_signal(loop.job, nullptr);
    CHILD_PLAN plan;
    plan_start(task, i, loop.s, plan);
    if (int rc = task.launch(plan)) tamso_finish(rc);

    int status = 0;
    for (int pass = 0; !task.poll(status); pass++) run_pass(loop, task, i, pass, frac_base, cpu);

    if (status) {
        tamso_message("app exit status: 0x%x\n", status);
        tamso_message("task %d (%s) %s\n", i + 1, task.application.c_str(), task.ending(status).c_str());
        stop_daemons(loop.job);
        tamso_finish(195);
    }
    d.checkpoint_cpu_time = task.starting_cpu + task.final_cpu_time;
    tamso_report_app_status(d.checkpoint_cpu_time, d.checkpoint_cpu_time, frac_base + task.weight / loop.total_weight);
    save_wrapper_checkpoint(i + 1, d.checkpoint_cpu_time, d.total_run_time);
}

void run_tasks(JOB& job, const WRAPPER_SETTINGS& s, DRIVER_STATE& d) {
    TASK_LOOP loop{job, s, d, 0};
    for (const TASK& t : job.tasks) loop.total_weight += t.weight;
    double weight_done = 0;
    for (int i = 0; i < static_cast<int>(job.tasks.size()); i++) {
        if (i >= d.ntasks_completed) run_task(loop, i, weight_done);
        weight_done += job.tasks[i].weight;
    }
}
