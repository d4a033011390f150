#include "tools/client-emulator/session.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <map>
#include <unistd.h>
#include <vector>

#include "support/basics.h"
#include "support/files.h"
#include "support/procs.h"
#include "tools/client-emulator/summary.h"
#include "tools/client-emulator/tasks.h"
#include "tools/client-emulator/terminal.h"

std::atomic<bool> emulator_interrupted{false};

static const double TICK = 0.1;

static std::vector<std::string> wrapper_candidates(const std::string& given) {
    if (!given.empty()) return {given};
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return {"wrapper"};
    self[n] = 0;
    std::string dir(self, strrchr(self, '/') - self);
    // Installed side by side, or in the build tree.
    return {dir + "/wrapper", dir + "/../../wrapper/wrapper"};
}

int find_wrapper(const std::string& given, std::string& wrapper, std::string& error) {
    std::vector<std::string> candidates = wrapper_candidates(given);
    for (const std::string& c : candidates) {
        char path[PATH_MAX];
        // Absolute, since the wrapper starts in the slot.
        if (is_regular_file(c.c_str()) && access(c.c_str(), X_OK) == 0 && realpath(c.c_str(), path)) {
            wrapper = path;
            return 0;
        }
    }
    if (!given.empty()) {
        const char* why = !tamso_file_exists(given.c_str()) ? strerror(ENOENT) : "not an executable file";
        return error = "can't start the wrapper " + given + ": " + why, 1;
    }
    error = "can't start the wrapper: no executable wrapper at";
    for (const std::string& c : candidates) error += " " + c;
    error += " (build it, or give one with --wrapper PATH)";
    return 1;
}

// output_fd: where the wrapper's standard output and error go; -1 for ours.
// The pid, or -1 with the reason in error when it could not be started.
static pid_t start_wrapper(const std::string& wrapper, const EMULATOR_OPTIONS& opts, const SLOT& slot,
                           int output_fd, std::string& error) {
    std::vector<std::string> words = {wrapper};
    words.insert(words.end(), opts.wrapper_args.begin(), opts.wrapper_args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    // The child writes errno here when it cannot become the wrapper; a
    // successful exec closes it unwritten.
    int report[2];
    if (pipe2(report, O_CLOEXEC)) return error = std::string("can't start the wrapper: ") + strerror(errno), -1;

    pid_t pid = fork();
    if (pid == 0) {
        // The job gets its own process group, so a key pressed in the terminal
        // reaches the emulator only, and no input.
        setpgid(0, 0);
        signal(SIGPIPE, SIG_DFL);  // ignored by the emulator, not by the job
        int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (null_fd >= 0) dup2(null_fd, 0);
        if (output_fd >= 0) {
            dup2(output_fd, 1);
            dup2(output_fd, 2);
        }
        // Only standard input, output and error reach the job: any other
        // descriptor would hide a leak of the wrapper's own from the tests.
        close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        int err = chdir(slot.dir.c_str()) ? errno : 0;
        if (!err) execv(wrapper.c_str(), argv.data());
        err = errno;
        ssize_t written = write(report[1], &err, sizeof err);
        _exit(written == sizeof err ? 127 : 126);
    }
    close(report[1]);
    int err = 0;
    if (pid < 0) err = errno;
    else if (read(report[0], &err, sizeof err) == sizeof err) waitpid(pid, nullptr, 0);
    close(report[0]);
    if (err == 0) return pid;
    error = pid < 0 ? "can't start the wrapper: fork() failed: "
                    : "can't start the wrapper " + wrapper + " in " + slot.dir + ": ";
    error += strerror(err);
    return -1;
}

// The loop's view of the run: the wrapper now running and what was seen of it.
struct RUN {
    const EMULATOR_OPTIONS& opts;
    SLOT& slot;
    RUN_RECORD& rec;
    DISPLAY& display;
    double start = 0;
    pid_t pid = -1;
    int status = 0;
    double wrapper_cpu = 0;   // the running wrapper's own, sampled from /proc
    double children_cpu = 0;  // of every process reaped so far, at this start's beginning
    size_t first_status = 0;  // where this start's status messages begin
    bool suspended = false, finishing = false;
    std::string note;
    std::vector<TIMED_REQUEST> requests;  // the scripted ones and the keys pressed
    size_t next_request = 0;
    // Live display: the wrapper writes here, and its lines are shown above
    // the live line instead of through it.
    int output[2] = {-1, -1};
    std::string partial_output;  // a line not yet ended
    LOG_FOLLOWER log;
    std::string checkpoint;  // wrapper_checkpoint.txt as last seen
    // While suspended: when the suspend was sent, and the CPU time of each
    // process below a stopped task when first seen since.
    double suspended_since = -1;
    std::map<int, double> suspended_cpu;
    RUN(const EMULATOR_OPTIONS& o, SLOT& s, RUN_RECORD& r, DISPLAY& d)
        : opts(o), slot(s), rec(r), display(d), requests(o.requests) {}
};

static long clock_ticks = sysconf(_SC_CLK_TCK);

// The wrapper's own CPU time and peak memory, from /proc: the rusage that
// wait4 gives would count the tasks it waited for as well. A zombie's stat
// still holds its final times.
static void sample_wrapper(RUN& run) {
    std::string dir = "/proc/" + std::to_string(run.pid);
    std::string stat = read_file(dir + "/stat");
    size_t paren = stat.rfind(')');
    unsigned long utime, stime;
    // After "pid (comm)": state and eleven fields, then utime and stime.
    if (paren != std::string::npos &&
        sscanf(stat.c_str() + paren + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime,
               &stime) == 2)
        run.wrapper_cpu = static_cast<double>(utime + stime) / clock_ticks;
    std::string status = read_file(dir + "/status");
    size_t at = status.find("VmHWM:");
    if (at != std::string::npos) run.rec.wrapper_peak_memory_kb =
        std::max(run.rec.wrapper_peak_memory_kb, strtol(status.c_str() + at + 6, nullptr, 10));
}

static double seconds(const struct timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; }

// The CPU time of every process the emulator has reaped: the wrapper with
// the tasks it waited for, and the orphans of a kill, which come to us.
static double reaped_cpu() {
    struct rusage ru;
    getrusage(RUSAGE_CHILDREN, &ru);
    return seconds(ru.ru_utime) + seconds(ru.ru_stime);
}

// Reaps every child that ended; true when the wrapper was among them.
static bool reap(RUN& run) {
    bool ended = false;
    for (;;) {
        siginfo_t info = {};
        if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) || info.si_pid == 0) return ended;
        pid_t p = info.si_pid;
        if (p == run.pid) sample_wrapper(run);
        int st;
        if (waitpid(p, &st, 0) != p) return ended;
        if (p != run.pid) continue;
        run.status = st;
        run.rec.runs.back().wrapper_cpu = run.wrapper_cpu;
        run.wrapper_cpu = 0;
        run.pid = -1;
        ended = true;
    }
}

// Every process of the job: the emulator is a subreaper, so orphans of the
// job are its descendants too.
static std::vector<int> job_processes() {
    std::vector<int> pids;
    find_descendants(getpid(), pids);
    return pids;
}

// SIGKILL to every process of the job, as a host that loses power would.
static void kill_job(RUN& run) {
    for (int round = 0; round < 50; round++) {
        std::vector<int> pids = job_processes();
        if (pids.empty()) break;
        for (int pid : pids) kill(pid, SIGKILL);
        tamso_sleep(0.02);
        reap(run);
    }
}

// The client collects trickle_up.xml and removes it.
static void collect_trickle(const SLOT& slot, double t, RUN_RECORD& rec) {
    bool present;
    std::string path = slot.dir + "/trickle_up.xml";
    std::string text = read_file(path, &present);
    if (!present) return;
    std::string variety;
    size_t a = text.find("<variety>"), b = text.find("</variety>");
    if (a != std::string::npos && b != std::string::npos && b > a) variety = text.substr(a + 9, b - a - 9);
    rec.trickles.push_back({t, variety, text});
    unlink(path.c_str());
}

// The client takes the upload requests ("tamso_ufr_" markers) and removes them.
static void collect_uploads(const SLOT& slot, double t, RUN_RECORD& rec) {
    DIR* d = opendir(slot.dir.c_str());
    if (!d) return;
    while (struct dirent* e = readdir(d)) {
        if (strncmp(e->d_name, "tamso_ufr_", 10) != 0) continue;
        rec.uploads.push_back({t, e->d_name + 10});
        unlink((slot.dir + "/" + e->d_name).c_str());
    }
    closedir(d);
}

static void read_channels(const SLOT& slot, double t, RUN_RECORD& rec) {
    char buf[SHM_MSG_MAX + 2];
    if (slot.shm->status.take(buf)) rec.status.push_back(parse_status(t, buf));
    if (slot.shm->graphics_info.take(buf)) rec.graphics.push_back({t, buf});
    if (slot.shm->trickle_up.take(buf)) {
        if (strstr(buf, "<have_new_trickle_up/>")) collect_trickle(slot, t, rec);
        if (strstr(buf, "<have_new_upload_file/>")) collect_uploads(slot, t, rec);
    }
}

static void read_markers(const SLOT& slot, RUN_RECORD& rec) {
    rec.finish_marker = read_file(slot.dir + "/tamso_finish_called", &rec.have_finish_marker);
    rec.temporary_exit_marker = read_file(slot.dir + "/tamso_temporary_exit", &rec.have_temporary_exit_marker);
}

static int exit_status_of(int wait_status) {
    if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
    return 1;
}

// A marker describes the run that ends; one from an earlier run would speak
// for this one.
static int start(RUN& run, const std::string& wrapper, double t, std::string& error) {
    for (const char* marker : {"/tamso_finish_called", "/tamso_temporary_exit"})
        unlink((run.slot.dir + marker).c_str());
    WRAPPER_RUN w;
    w.started = t;
    read_wrapper_checkpoint(run.slot.dir, w.first_task, w.checkpoint_cpu_before);
    run.children_cpu = reaped_cpu();
    run.pid = start_wrapper(wrapper, run.opts, run.slot, run.output[1], error);
    if (run.pid < 0) return 1;
    run.rec.runs.push_back(w);
    follow_start(run.log, run.rec, run.pid, w.first_task);
    run.first_status = run.rec.status.size();
    run.suspended = run.finishing = false;
    return 0;
}

// This start is over and all its processes reaped: what it used and kept.
static void end_start(RUN& run, double t, bool killed) {
    follow_log(run.log, run.rec, t, !killed);
    follow_stop(run.log, run.rec, t);
    WRAPPER_RUN& w = run.rec.runs.back();
    w.ended = t;
    w.killed = killed;
    w.all_cpu = reaped_cpu() - run.children_cpu;
    int done;
    read_wrapper_checkpoint(run.slot.dir, done, w.checkpoint_cpu_after);
}

// Each new content of wrapper_checkpoint.txt is a checkpoint of the job.
static void watch_checkpoint(RUN& run, double t) {
    std::string text = read_file(run.slot.dir + "/wrapper_checkpoint.txt");
    if (text == run.checkpoint) return;
    run.checkpoint = text;
    if (!text.empty()) run.rec.checkpoints.push_back({t, text.substr(0, text.find('\n'))});
}

static void post_request(RUN& run, double t) {
    if (run.next_request >= run.requests.size() || t < run.requests[run.next_request].at) return;
    const TIMED_REQUEST& r = run.requests[run.next_request];
    // A request waits while the job has not taken the one before.
    if (!run.slot.shm->control.post(r.message.c_str())) return;
    run.rec.requests.push_back({t, r.name});
    if (r.name == "suspend" || r.name == "resume") run.suspended = r.name == "suspend";
    run.note = r.name + " sent";
    display_request(run.display, t, r.name);
    run.next_request++;
}

// A key becomes a request due now, after those already due.
static void take_key(RUN& run, double t) {
    static const std::pair<int, const char*> keys[] = {
        {'s', "suspend"}, {'r', "resume"}, {'q', "quit"}, {'a', "abort"}};
    int c = run.display.keys ? terminal_key() : -1;
    if (c < 0) return;
    if (std::none_of(std::begin(keys), std::end(keys), [&](const auto& k) { return k.first == c; }))
        display_legend(run.display);
    for (auto& [key, name] : keys) {
        if (c != key) continue;
        TIMED_REQUEST r{t, name, control_message(name)};
        auto at = std::find_if(run.requests.begin() + run.next_request, run.requests.end(),
                               [&](const TIMED_REQUEST& q) { return q.at > t; });
        run.requests.insert(at, r);
    }
}

// A process's state letter and CPU time from /proc: user and system time,
// its own and that of the children it waited for (a shell loop spends
// its time in short-lived children); false when it is gone.
static bool process_times(int pid, char& state, double& cpu) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    unsigned long utime, stime;
    long cutime, cstime;
    if (paren == std::string::npos ||
        sscanf(stat.c_str() + paren + 1, " %c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu %ld %ld", &state, &utime,
               &stime, &cutime, &cstime) != 5)
        return false;
    cpu = static_cast<double>(utime + stime + cutime + cstime) / clock_ticks;
    return true;
}

static std::vector<int> children_of(int pid) {
    std::string p = std::to_string(pid);
    std::vector<int> out;
    read_numbers(("/proc/" + p + "/task/" + p + "/children").c_str(), out);
    return out;
}

// The wrapper stops a task's own process only, unless it is marked
// multi_process: the processes it started run on. Seen as CPU time that
// grows below a stopped child of the wrapper, a second after the wrapper
// had time to obey.
static void watch_suspended_task(RUN& run, double t) {
    if (!run.suspended || run.pid <= 0 || run.log.current < 0) {
        run.suspended_since = -1;
        run.suspended_cpu.clear();
        return;
    }
    if (run.suspended_since < 0) run.suspended_since = t;
    if (t - run.suspended_since < 2) return;
    double grown = 0;
    for (int child : children_of(run.pid)) {
        char state;
        double cpu;
        if (!process_times(child, state, cpu) || state != 'T') continue;
        std::vector<int> below;
        find_descendants(child, below);
        for (int pid : below) {
            if (!process_times(pid, state, cpu)) continue;
            auto [at, fresh] = run.suspended_cpu.emplace(pid, cpu);
            grown += cpu - at->second;
        }
    }
    if (grown < 0.5) return;
    std::vector<SUSPEND_LEAK>& leaks = run.rec.suspend_leaks;
    // One hint per suspension, its figure kept up to date.
    if (leaks.empty() || leaks.back().t < run.suspended_since) {
        leaks.push_back({run.log.current + 1, t, grown});
        display_hint(run.display, suspend_leak_text(run.rec, leaks.back()));
    }
    leaks.back().cpu = grown;
}

static JOB_STATE state_of(const RUN& run) {
    if (run.pid < 0) return JOB_STATE::EXITED;
    if (run.finishing) return JOB_STATE::FINISHING;
    if (run.suspended) return JOB_STATE::SUSPENDED;
    return run.rec.status.size() > run.first_status ? JOB_STATE::RUNNING : JOB_STATE::STARTING;
}

static void show(RUN& run, double t) {
    const RUN_RECORD& rec = run.rec;
    // The wrapper's lines say when the last task ended; a fraction done of
    // 1 may come long before (a task that reports in percent).
    if (run.pid > 0 && last_task_ended(run.log, rec)) run.finishing = true;
    if (tamso_file_exists((run.slot.dir + "/tamso_finish_called").c_str())) run.finishing = true;
    JOB_VIEW v;
    v.t = t;
    v.state = state_of(run);
    if (!rec.status.empty()) {
        v.fraction_done = std::max(0.0, rec.status.back().fraction_done);
        v.cpu_time = std::max(0.0, rec.status.back().current_cpu_time);
    }
    v.message = run.log.newest;
    v.tasks = static_cast<int>(rec.tasks.size());
    if (run.log.current >= 0 && run.pid > 0) {
        v.task = run.log.current + 1;
        v.application = rec.tasks[run.log.current].application;
    }
    v.note = run.note;
    v.exit_status = rec.exit_status;
    if (run.rec.states.empty() || run.rec.states.back().text != state_name(v.state))
        run.rec.states.push_back({t, state_name(v.state)});
    display_show(run.display, v);
}

// Whole lines of what the wrapper wrote; at the end, the rest too.
static void relay_output(RUN& run, bool at_end) {
    if (run.output[0] < 0) return;
    char buf[4096];
    ssize_t n;
    while ((n = read(run.output[0], buf, sizeof buf)) > 0) run.partial_output.append(buf, n);
    // Without a newline, rfind gives npos, and npos + 1 is 0.
    size_t end = at_end ? run.partial_output.size() : run.partial_output.rfind('\n') + 1;
    if (end == 0) return;
    std::string lines = run.partial_output.substr(0, end);
    if (lines.back() != '\n') lines += '\n';
    display_text(run.display, lines);
    run.partial_output.erase(0, end);
}

// One pass of the loop; false when the run is over.
static bool step(RUN& run, const std::string& wrapper, size_t& next_kill, double& next_heartbeat,
                 std::string& error) {
    double t = wall_clock_time() - run.start;
    if (reap(run)) return false;
    if (emulator_interrupted || (run.opts.timeout > 0 && t >= run.opts.timeout)) {
        (emulator_interrupted ? run.rec.interrupted : run.rec.timed_out) = true;
        kill_job(run);
        return false;
    }
    if (next_kill < run.opts.kill_at.size() && t >= run.opts.kill_at[next_kill]) {
        run.rec.kills.push_back(t);
        next_kill++;
        kill_job(run);
        display_event(run.display, t, "killed", static_cast<int>(run.rec.runs.size()));
        if (!run.opts.restart) return false;
        end_start(run, t, true);
        run.slot.shm->clear();
        if (start(run, wrapper, t, error)) return false;
        display_event(run.display, t, "restarted", static_cast<int>(run.rec.runs.size()));
        run.note = "restarted";
    }
    if (!run.opts.no_heartbeat && t >= next_heartbeat) {
        run.slot.shm->heartbeat.post("<heartbeat/>");
        next_heartbeat += 1.0;
    }
    relay_output(run, false);
    take_key(run, t);
    post_request(run, t);
    read_channels(run.slot, t, run.rec);
    follow_log(run.log, run.rec, t);
    watch_checkpoint(run, t);
    if (run.pid > 0) sample_wrapper(run);
    watch_suspended_task(run, t);
    show(run, t);
    return true;
}

int run_job(const EMULATOR_OPTIONS& opts, SLOT& slot, const std::string& wrapper, DISPLAY& display,
            RUN_RECORD& rec, std::string& error) {
    RUN run(opts, slot, rec, display);
    // Only our end waits for nothing; the wrapper's writes block as on a terminal.
    if (display.live && pipe2(run.output, O_CLOEXEC) == 0) fcntl(run.output[0], F_SETFL, O_NONBLOCK);
    rec.slot = slot.dir;
    rec.job_dir = opts.job_dir;
    read_job_tasks(slot.job_dir, rec);
    follow_begin(run.log, slot.dir);
    run.checkpoint = read_file(slot.dir + "/wrapper_checkpoint.txt");
    display_legend(display);
    run.start = wall_clock_time();
    size_t next_kill = 0;
    double next_heartbeat = 0;
    int rc = start(run, wrapper, 0, error);
    if (rc == 0)
        while (step(run, wrapper, next_kill, next_heartbeat, error)) tamso_sleep(TICK);
    rc = error.empty() ? 0 : 1;

    // What the job sent just before it ended, and what it left behind.
    double t = wall_clock_time() - run.start;
    read_channels(slot, t, rec);
    // A wrapper that ended without our kill (a crash caught by its handler
    // exits with a status, one not caught dies of the signal) leaves its
    // keeper time to end the job (its rounds of kills last two seconds at
    // most); what is left after three counts.
    if (rec.kills.size() < rec.runs.size()) {
        for (double until = wall_clock_time() + 3; !job_processes().empty() && wall_clock_time() < until;
             tamso_sleep(TICK))
            reap(run);
    }
    // The job's orphans come to us when they end: an ended one that we have
    // not reaped yet is no process left running.
    reap(run);
    rec.leftover_processes = job_processes();
    if (!rec.leftover_processes.empty()) kill_job(run);
    if (!rec.runs.empty() && run.pid < 0) end_start(run, t, rec.runs.size() == rec.kills.size());
    watch_checkpoint(run, t);
    read_task_stderr(slot.dir, rec);
    read_markers(slot, rec);
    rec.wait_status = run.status;
    rec.elapsed = t;
    rec.exit_status = rc ? 2 : rec.timed_out ? 124 : rec.interrupted ? 130 : exit_status_of(run.status);
    run.pid = -1;
    relay_output(run, true);
    show(run, t);
    display_end(display);
    for (int fd : run.output)
        if (fd >= 0) close(fd);
    return rc;
}
