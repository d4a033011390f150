// Start-up and the ways out: the slot lock, the choice between client and
// standalone mode, the forked monitor, and the marker files left for the
// client.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "runtime/diagnostics.h"
#include "runtime/init_data.h"
#include "runtime/runtime_state.h"
#include "runtime/slot_files.h"
#include "support/basics.h"
#include "support/errors.h"
#include "support/procs.h"

RUNTIME_STATE runtime_state;
static RUNTIME_STATE& rs = runtime_state;

// Kept in the program's data so that the client can tell the API version.
__attribute__((used)) static const char* api_version = "API_VERSION_7.5.0";

constexpr int RUNTIME_DIAGNOSTICS = STDERR_APPEND | TRACE_STDERR | 0x7;  // 0x227
constexpr int LOCK_RETRY_SECONDS = 35;
constexpr int LOCK_RESTART_DELAY = 600;

bool tamso_is_standalone() {
    return rs.standalone;
}

// A second start-up in this slot waits once for the lock, then asks the
// client to try again later. It never runs without the lock: two copies of
// a job in one slot would overwrite each other's files. A lock file that
// cannot even be opened (a directory under its name, a slot that cannot be
// written) is held by no one, so waiting would not help: ERR_OPEN.
static int take_slot_lock() {
    int rc = rs.slot_lock.lock(LOCK_FILE);
    if (rc == 0) return 0;
    if (rc == ERR_OPEN) {
        tamso_message("Can't acquire lockfile (%d): %s\n", rc, strerror(errno));
        return rc;
    }
    tamso_message("Can't acquire lockfile (%d) - waiting %ds\n", rc, LOCK_RETRY_SECONDS);
    tamso_sleep(LOCK_RETRY_SECONDS);
    rc = rs.slot_lock.lock(LOCK_FILE);
    if (rc == 0) return 0;
    tamso_message("Can't acquire lockfile (%d) - exiting\n", rc);
    tamso_exit_temporarily(LOCK_RESTART_DELAY, "Waiting to acquire lock", false);
    runtime_exit(0);  // the marker could not be written; still never run unlocked
}

static void attach_block() {
    void* p = nullptr;
    int rc = runtime_init_data.shm_key != -1 ? attach_shmem(runtime_init_data.shm_key, &p)
                                             : attach_shmem_mmap(MMAP_FILE, &p);
    if (rc == 0) {
        rs.shm = (CLIENT_SHM*)p;
        return;
    }
    tamso_message("Can't set up shared mem: %d. Will run in standalone mode.\n", -1);
    rs.standalone = true;
}

int init_runtime_common(const RUNTIME_OPTIONS& options) {
    rs.options = options;
    if (!diagnostics_initialized()) {
        int rc = diagnostics_setup(RUNTIME_DIAGNOSTICS, STDOUT_BASE, STDERR_BASE);
        if (rc) return rc;
    }
    rs.no_heartbeat = 0;
    rs.suspended = 0;
    rs.quit_request = 0;
    rs.abort_request = 0;
    if (rs.options.slot_owner) {
        int rc = take_slot_lock();
        if (rc) return rc;
    }
    if (load_init_data_file()) {
        rs.standalone = true;
    } else if (rs.standalone) {
        tamso_message("Standalone mode, so not using shared memory.\n");
    } else {
        attach_block();
    }
    double base = runtime_init_data.wu_cpu_time;
    rs.initial_cpu_time = base;
    rs.last_job_cpu_time = base;
    rs.last_checkpoint_cpu_time = base;
    rs.fraction_done = -1;
    rs.checkpoint_countdown = effective_checkpoint_period();
    if (rs.standalone) rs.options.watch_heartbeat = 0;
    rs.heartbeat_deadline = rs.tick_count + 300;
    return 0;
}

// What the child's exit tells the client: its exit code, or the raw wait
// status (never 0) when a signal ended it.
static int child_exit_status(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : status;
}

// The first request in msg that the monitor acts on, relayed as a signal.
static void relay_control(const char* msg, pid_t child) {
    if (strstr(msg, "<suspend/>")) {
        kill(child, SIGSTOP);
    } else if (strstr(msg, "<resume/>")) {
        kill(child, SIGCONT);
    } else if (strstr(msg, "<quit/>")) {
        kill(child, SIGKILL);
        exit(0);
    } else if (strstr(msg, "<abort/>")) {
        kill(child, SIGKILL);
        exit(194);
    }
}

// The parent of a forked start: relays the client's requests to the child
// and finishes with the child's status. Ends the process.
[[noreturn]] static void monitor_child(pid_t child) {
    for (;;) {
        tamso_sleep(0.1);
        int tick = ++rs.tick_count;
        if (rs.shm) {
            handle_heartbeat_channel(*rs.shm);
            char msg[SHM_CHANNEL_SIZE];
            if (rs.shm->control.take(msg)) relay_control(msg, child);
            if (client_is_dead()) {
                kill(child, SIGKILL);
                exit(0);
            }
        }
        int status;
        if (tick % 10 == 0 && waitpid(child, &status, WNOHANG) == child) {
            tamso_finish(child_exit_status(status));
        }
    }
}

static int forked_start() {
    pid_t child = fork();
    if (child < 0) return ERR_FORK;
    if (child == 0) {
        RUNTIME_OPTIONS options = rs.options;
        options.slot_owner = 0;
        options.watch_heartbeat = 0;
        options.obey_control = 0;
        options.fork_monitor = 0;
        options.control_descendants = 0;
        return tamso_init_with_options(options);
    }
    RUNTIME_OPTIONS options = rs.options;
    options.send_status = 0;
    int rc = init_runtime_common(options);
    if (rc) {
        kill(child, SIGKILL);
        return rc;
    }
    monitor_child(child);
}

int tamso_init_with_options(const RUNTIME_OPTIONS& options) {
    __asm__ volatile("" : : "g"(api_version));  // keeps the version text in every program
    if (options.fork_monitor) {
        rs.options = options;
        return forked_start();
    }
    int rc = init_runtime_common(options);
    if (rc) return rc;
    return start_timer_thread();
}

int tamso_init_default() {
    if (!diagnostics_initialized()) {
        int rc = tamso_init_diagnostics(RUNTIME_DIAGNOSTICS);
        if (rc) return rc;
    }
    RUNTIME_OPTIONS options = {};
    options.slot_owner = 1;
    options.watch_heartbeat = 1;
    options.obey_control = 1;
    options.send_status = 1;
    options.enforce_control = 1;
    return tamso_init_with_options(options);
}

int tamso_init_forked() {
    RUNTIME_OPTIONS options = {};
    options.slot_owner = 1;
    options.watch_heartbeat = 1;
    options.obey_control = 1;
    options.send_status = 1;
    options.enforce_control = 1;
    options.fork_monitor = 1;
    return tamso_init_with_options(options);
}

void tamso_finish(int status) {
    tamso_finish_message(status, nullptr, false);
}

// A marker file for the client, whole or not at all: a cut one would give
// the client a wrong status. 0, ERR_FOPEN when it cannot be created or
// ERR_WRITE when it cannot be written, after a line that names the file and
// the error.
static int write_marker(const char* name, const std::string& text) {
    FILE* f = tamso_fopen(name, "w");
    int rc = f ? 0 : ERR_FOPEN;
    if (f) {
        bool written = fputs(text.c_str(), f) >= 0;
        if (fclose(f) != 0 || !written) rc = ERR_WRITE;
    }
    if (rc == 0) return 0;
    tamso_message("can't write %s: %s\n", name, strerror(errno));
    if (rc == ERR_WRITE) unlink(name);
    return rc;
}

void tamso_finish_message(int status, const char* msg, bool is_notice) {
    rs.fraction_done = 1.0;
    tamso_message("called tamso_finish(%d)\n", status);
    rs.finishing = true;  // the timer sends its last status, then goes idle
    tamso_sleep(2.0);
    rs.timer_idle = true;
    if (rs.options.slot_owner) {
        std::string text = std::to_string(status) + "\n";
        if (msg) text += std::string(msg) + "\n" + (is_notice ? "notice" : "") + "\n";
        write_marker(FINISH_CALLED_FILE, text);
    }
    runtime_exit(status);
}

int tamso_exit_temporarily(int delay_seconds, const char* reason, bool is_notice) {
    std::string text = std::to_string(delay_seconds) + "\n";
    if (reason) text += std::string(reason) + "\n" + (is_notice ? "notice\n" : "");
    int rc = write_marker(TEMPORARY_EXIT_FILE, text);
    if (rc) return rc;
    runtime_exit(0);
}

void runtime_exit(int status) {
    // Only the first caller ends the process; a second thread that gets here
    // meanwhile waits for the end instead of running exit() beside it.
    static std::atomic<bool> exiting;
    if (exiting.exchange(true)) {
        for (;;) pause();
    }
    if (rs.options.slot_owner && rs.slot_lock.locked) {
        int rc = rs.slot_lock.unlock(LOCK_FILE);
        if (rc) {
            tamso_message("Can't unlock lockfile (%d)\n", rc);
            tamso_bare_message("file unlock failed: %s\n", strerror(errno));
        }
    }
    if (rs.options.control_descendants) kill_process_tree(getpid(), 0);
    diagnostics_finish();
    fflush(nullptr);
    set_crash_exit_code(status);
    exit(status);
}
