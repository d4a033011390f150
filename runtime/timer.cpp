// The timer thread, which exchanges messages with the client every 0.1 s,
// the alarm that samples CPU time on the application's thread, and the
// operations with which the application polls and reports.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include "runtime/init_data.h"
#include "runtime/runtime_state.h"
#include "support/basics.h"
#include "support/errors.h"
#include "support/procs.h"
#include "support/xml.h"

static RUNTIME_STATE& rs = runtime_state;

constexpr int TIMER_STACK_SIZE = 32768;
constexpr int HEARTBEAT_TICKS = 300;  // 30 s of silence means the client is gone
constexpr int CLIENT_PID_TICKS = 100;  // the client's process is looked for every 10 s
constexpr int STATUS_QUIT = 0;
constexpr int STATUS_ABORT = 194;

// printf onto the end of the text in buf, never beyond len bytes.
__attribute__((format(printf, 3, 4))) static void appendf(char* buf, size_t len,
                                                          const char* format, ...) {
    size_t used = strlen(buf);
    if (used + 1 >= len) return;
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf + used, len - used, format, ap);
    va_end(ap);
}

static double sampled_cpu_time() {
    return rs.cpu_sample.load(std::memory_order_relaxed);
}

int effective_checkpoint_period() {
    int period = (int)runtime_init_data.checkpoint_period;
    if (period < rs.min_checkpoint_period) period = rs.min_checkpoint_period;
    return period ? period : 300;
}

// Runs on an application thread: the timer thread has SIGALRM blocked.
static void alarm_handler(int) {
    int saved_errno = errno;
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    rs.cpu_sample = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
                    ru.ru_stime.tv_usec / 1e6;
    if (rs.options.enforce_control) {
        // Holding the interrupted thread here is how the job stands still.
        while (rs.suspended == 1 && rs.critical_depth == 0) sleep(1);
    }
    errno = saved_errno;
}

// The process ends from this thread, not from inside the alarm handler:
// exit() and the clean-ups it runs allocate and lock, which a signal that
// landed inside malloc would turn into a hang.
[[noreturn]] static void exit_from_timer_thread(int status) {
    runtime_exit(status);
}

static void suspend_helper(bool wait) {
    if (rs.options.control_descendants) suspend_process_tree(getpid());
    while (wait && rs.suspended == 1) tamso_sleep(1.0);
}

// The number after tag in msg, when there is one and it is finite.
static void read_number(const char* msg, const char* tag, std::atomic<double>& out) {
    const char* p = strstr(msg, tag);
    if (!p) return;
    const char* start = p + strlen(tag);
    char* end;
    errno = 0;
    double v = strtod(start, &end);
    if (end != start && errno == 0 && is_finite_number(v)) out = v;
}

void handle_heartbeat_channel(CLIENT_SHM& shm) {
    char msg[SHM_CHANNEL_SIZE];
    if (!shm.heartbeat.take(msg)) return;
    rs.network_suspended = 0;
    if (strstr(msg, "<heartbeat/>")) rs.heartbeat_deadline = rs.tick_count + HEARTBEAT_TICKS;
    read_number(msg, "<wss>", rs.wss);
    read_number(msg, "<max_wss>", rs.max_wss);
    bool suspend_network;
    if (find_element_bool(msg, "suspend_network", suspend_network)) {
        rs.network_suspended = suspend_network;
    }
}

bool client_is_dead() {
    int pid = runtime_init_data.client_pid;
    if (pid) {
        if (rs.tick_count % CLIENT_PID_TICKS) return false;
        if (kill(pid, 0) == 0 || errno != ESRCH) return false;
        tamso_message("TAMSO client no longer exists - exiting\n");
        return true;
    }
    if (rs.tick_count <= rs.heartbeat_deadline) return false;
    tamso_message("No heartbeat from client for 30 sec - exiting\n");
    return true;
}

// One control message, under the control lock; a message may carry
// several requests.
static void handle_control_message(const char* msg) {
    std::unique_lock<std::mutex> lock(rs.control_lock);
    bool enforce = rs.options.enforce_control;
    if (strstr(msg, "<suspend/>")) {
        if (!enforce) {
            rs.suspended = 1;
        } else if (rs.critical_depth > 0) {
            rs.deferred_suspend = true;
        } else {
            rs.suspended = 1;
            rs.deferred_suspend = false;
            suspend_helper(false);
        }
    }
    if (strstr(msg, "<resume/>")) {
        if (enforce) {
            if (rs.suspended == 1 && rs.options.control_descendants) resume_process_tree(getpid());
            if (rs.suspended == 0 && rs.deferred_suspend) rs.deferred_suspend = false;
        }
        rs.suspended = 0;
    }
    if (rs.quit_request == 1 || strstr(msg, "<quit/>")) {
        rs.quit_request = 1;
        if (rs.critical_depth == 0 && enforce) {
            lock.unlock();
            exit_from_timer_thread(STATUS_QUIT);
        }
    }
    if (rs.abort_request == 1 || strstr(msg, "<abort/>")) {
        rs.abort_request = 1;
        if (rs.critical_depth == 0 && enforce) {
            lock.unlock();
            exit_from_timer_thread(STATUS_ABORT);
        }
    }
    if (strstr(msg, "<reread_app_info/>")) rs.reread_init_data = 1;
    if (strstr(msg, "<network_available/>")) rs.have_network = true;
}

// What one status message tells the client; the parts after the two CPU
// times are left out when they are not given (no network wanted, no
// fraction, a pid or byte count of 0).
struct STATUS_PARTS {
    double cpu_time = 0;
    double checkpoint_cpu_time = 0;
    bool want_network = false;
    std::optional<double> fraction_done;
    int other_pid = 0;
    double bytes_sent = 0;
    double bytes_received = 0;
};

// Formats the message and posts it on the status channel; false when the
// channel is still full, and the message is dropped.
static bool post_status_message(const STATUS_PARTS& s) {
    char msg[SHM_CHANNEL_SIZE];
    snprintf(msg, sizeof msg,
             "<current_cpu_time>%e</current_cpu_time>\n"
             "<checkpoint_cpu_time>%e</checkpoint_cpu_time>\n",
             s.cpu_time, s.checkpoint_cpu_time);
    if (s.want_network) appendf(msg, sizeof msg, "<want_network>1</want_network>\n");
    if (s.fraction_done) appendf(msg, sizeof msg, "<fraction_done>%e</fraction_done>\n", *s.fraction_done);
    if (s.other_pid) appendf(msg, sizeof msg, "<other_pid>%d</other_pid>\n", s.other_pid);
    if (s.bytes_sent) appendf(msg, sizeof msg, "<bytes_sent>%f</bytes_sent>\n", s.bytes_sent);
    if (s.bytes_received) appendf(msg, sizeof msg, "<bytes_received>%f</bytes_received>\n", s.bytes_received);
    return rs.shm->status.post(msg);
}

// Timer thread only. The runtime's fraction is mapped into the part of the
// whole job that the client gave this run.
static bool send_status_message(double cpu, double checkpoint_cpu) {
    if (!rs.shm) return true;
    STATUS_PARTS s;
    s.cpu_time = cpu;
    s.checkpoint_cpu_time = checkpoint_cpu;
    s.want_network = rs.want_network;
    double fraction = rs.fraction_done;
    if (fraction >= 0) {
        double start = runtime_init_data.fraction_done_start;
        double end = runtime_init_data.fraction_done_end;
        s.fraction_done = start + fraction * (end - start);
    }
    s.bytes_sent = rs.bytes_sent;
    s.bytes_received = rs.bytes_received;
    return post_status_message(s);
}

static void send_timer_status() {
    rs.last_job_cpu_time = sampled_cpu_time() + rs.initial_cpu_time;
    // A full channel drops this one; the next second sends a fresh one.
    send_status_message(rs.last_job_cpu_time, rs.last_checkpoint_cpu_time);
}

static void once_a_second() {
    if (!rs.checkpoint_ready && --rs.checkpoint_countdown <= 0) rs.checkpoint_ready = true;
    if (rs.critical_depth == 0 && rs.options.watch_heartbeat && client_is_dead()) {
        tamso_message("timer handler: client dead, exiting\n");
        if (rs.options.enforce_control) exit_from_timer_thread(STATUS_QUIT);
        rs.no_heartbeat = 1;
    }
    if (rs.options.send_status && rs.suspended == 0) send_timer_status();
    timer_services_second();
}

static void timer_tick() {
    if (rs.timer_idle) return;
    if (rs.finishing) {
        if (rs.options.send_status) send_timer_status();
        rs.timer_idle = true;
        return;
    }
    int tick = ++rs.tick_count;
    if (rs.suspended == 0) ++rs.running_ticks;
    if (rs.shm) {
        if (rs.options.watch_heartbeat) handle_heartbeat_channel(*rs.shm);
        timer_services_tick(*rs.shm);
        char msg[SHM_CHANNEL_SIZE];
        if (rs.options.obey_control && rs.shm->control.take(msg)) handle_control_message(msg);
    }
    if (tick % 10 == 0) once_a_second();
}

// The timer thread and the alarm wake on one grid of 0.1 s steps of the
// monotonic clock, so that a single timer interrupt serves both, and a wall
// clock set back stops neither.
constexpr int64_t TICK_NS = 100000000;

static int64_t monotonic_ns() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000000000LL + t.tv_nsec;
}

// The grid's first point after now; its origin is the first call's time.
static int64_t next_tick_ns(int64_t now) {
    static const int64_t origin = monotonic_ns();
    return origin + ((now - origin) / TICK_NS + 1) * TICK_NS;
}

static void* timer_thread_main(void*) {
    for (;;) {
        // From now, not from the last deadline: a thread held up for a
        // while goes on at the next point instead of rushing through the
        // ticks it missed.
        int64_t deadline = next_tick_ns(monotonic_ns());
        struct timespec ts = {static_cast<time_t>(deadline / 1000000000),
                              static_cast<long>(deadline % 1000000000)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
        }
        timer_tick();
    }
}

// The alarm that samples CPU time on the application's threads: the second
// half of start_timer_thread, whose name its messages carry.
static int start_alarm() {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = alarm_handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    int rc = sigaction(SIGALRM, &sa, nullptr);
    if (rc) {
        tamso_bare_message("tamso start_timer_thread() sigaction: %s\n", strerror(errno));
        return rc;
    }
    // The first alarm at the grid's next point, rounded up to the timer's
    // microseconds so that it never comes before the timer thread's wake.
    int64_t now = monotonic_ns();
    int64_t first_us = (next_tick_ns(now) - now + 999) / 1000;
    struct itimerval value;
    value.it_value.tv_sec = 0;
    value.it_value.tv_usec = first_us;
    value.it_interval.tv_sec = 0;
    value.it_interval.tv_usec = TICK_NS / 1000;
    rc = setitimer(ITIMER_REAL, &value, nullptr);
    if (rc) tamso_bare_message("tamso start_timer_thread() setitimer: %s\n", strerror(errno));
    return rc;
}

int start_timer_thread() {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // Little is needed, but some platforms allow no less than 128 KiB (aarch64).
    size_t stack = std::max<size_t>(TIMER_STACK_SIZE, sysconf(_SC_THREAD_STACK_MIN));
    if (int refused = pthread_attr_setstacksize(&attr, stack)) {
        tamso_message("start_timer_thread(): pthread_attr_setstacksize(%zu): %d; the default stack is used\n",
                      stack, refused);
    }
    // The thread inherits the blocked SIGALRM, so no alarm ever lands on it,
    // not even before its first instruction.
    sigset_t alarm_only, old;
    sigemptyset(&alarm_only);
    sigaddset(&alarm_only, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm_only, &old);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, timer_thread_main, nullptr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    pthread_attr_destroy(&attr);
    if (rc) {
        tamso_message("start_timer_thread(): pthread_create(): %d\n", rc);
        return rc;
    }
    return start_alarm();
}

int tamso_get_status(CLIENT_STATUS& out) {
    out.no_heartbeat = rs.no_heartbeat;
    out.suspended = rs.suspended;
    out.quit_request = rs.quit_request;
    out.reread_init_data = rs.reread_init_data;
    out.abort_request = rs.abort_request;
    out.wss = rs.wss;
    out.max_wss = rs.max_wss;
    out.network_suspended = rs.network_suspended;
    return 0;
}

int tamso_report_app_status(double cpu_time, double checkpoint_cpu_time, double fraction_done) {
    return tamso_report_app_status_full(cpu_time, checkpoint_cpu_time, fraction_done, 0, 0, 0);
}

int tamso_report_app_status_full(double cpu_time, double checkpoint_cpu_time,
                                 double fraction_done, int other_pid, double bytes_sent,
                                 double bytes_received) {
    if (!rs.shm) return 0;
    STATUS_PARTS s;
    s.cpu_time = cpu_time;
    s.checkpoint_cpu_time = checkpoint_cpu_time;
    s.fraction_done = fraction_done;  // as given: the application maps its own
    s.other_pid = other_pid;
    s.bytes_sent = bytes_sent;
    s.bytes_received = bytes_received;
    return post_status_message(s) ? 0 : ERR_WRITE;
}

void tamso_enter_critical_section() {
    ++rs.critical_depth;
}

void tamso_leave_critical_section() {
    int depth = rs.critical_depth - 1;
    if (depth < 0) depth = 0;
    rs.critical_depth = depth;
    if (depth > 0) return;
    if (rs.quit_request == 1) runtime_exit(STATUS_QUIT);
    if (rs.abort_request == 1) runtime_exit(STATUS_ABORT);
    if (!rs.options.enforce_control) return;
    // No alarm while the lock is held: the handler would hold this thread
    // once suspended is 1, and the resume that frees it needs the lock.
    sigset_t alarm_only, old;
    sigemptyset(&alarm_only);
    sigaddset(&alarm_only, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm_only, &old);
    rs.control_lock.lock();
    bool suspend = rs.deferred_suspend;
    if (suspend) {
        rs.deferred_suspend = false;
        rs.suspended = 1;
    }
    rs.control_lock.unlock();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (suspend) suspend_helper(true);
}

bool tamso_checkpoint_due() {
    if (!rs.checkpoint_ready) return false;
    tamso_enter_critical_section();
    return true;
}

int tamso_checkpoint_completed() {
    rs.last_job_cpu_time = sampled_cpu_time() + runtime_init_data.wu_cpu_time;
    rs.last_checkpoint_cpu_time = rs.last_job_cpu_time.load();
    rs.checkpoint_countdown = effective_checkpoint_period();
    tamso_leave_critical_section();
    rs.checkpoint_ready = false;
    return 0;
}

int tamso_set_min_checkpoint_period(int seconds) {
    rs.min_checkpoint_period = seconds;
    if (seconds > rs.checkpoint_countdown) rs.checkpoint_countdown = seconds;
    return 0;
}

int tamso_set_fraction_done(double fraction) {
    rs.fraction_done = fraction;
    return 0;
}

double tamso_get_fraction_done() {
    return rs.fraction_done;
}

double tamso_elapsed_time() {
    return rs.running_ticks * 0.1;
}

int tamso_wu_cpu_time(double& out) {
    out = rs.last_job_cpu_time;
    return 0;
}
