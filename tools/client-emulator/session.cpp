#include "tools/client-emulator/session.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "support/files.h"
#include "support/procs.h"
#include "support/shared.h"

std::atomic<bool> emulator_interrupted{false};

static const double TICK = 0.1;

std::string find_wrapper(const std::string& given) {
    if (!given.empty()) return given;
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "wrapper";
    self[n] = 0;
    std::string dir(self, strrchr(self, '/') - self);
    // Installed side by side, or in the build tree.
    for (const std::string& candidate : {dir + "/wrapper", dir + "/../../wrapper/wrapper"})
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    return dir + "/wrapper";
}

static pid_t start_wrapper(const std::string& wrapper, const EMULATOR_OPTIONS& opts, const SLOT& slot) {
    std::vector<std::string> words = {wrapper};
    words.insert(words.end(), opts.wrapper_args.begin(), opts.wrapper_args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    pid_t pid = fork();
    if (pid != 0) return pid;
    // The job gets its own process group, so a key pressed in the terminal
    // reaches the emulator only, and no input.
    setpgid(0, 0);
    int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd >= 0) dup2(null_fd, 0);
    if (chdir(slot.dir.c_str())) {
        fprintf(stderr, "client-emulator: can't enter %s: %s\n", slot.dir.c_str(), strerror(errno));
        _exit(127);
    }
    execv(wrapper.c_str(), argv.data());
    fprintf(stderr, "client-emulator: can't start %s: %s\n", wrapper.c_str(), strerror(errno));
    _exit(127);
}

// Reaps every child that ended; true when the wrapper was among them.
static bool reap(pid_t wrapper, int& status) {
    bool ended = false;
    int st;
    pid_t p;
    while ((p = waitpid(-1, &st, WNOHANG)) > 0)
        if (p == wrapper) {
            status = st;
            ended = true;
        }
    return ended;
}

// Every process of the job: the emulator is a subreaper, so orphans of the
// job are its descendants too.
static std::vector<int> job_processes() {
    std::vector<int> pids;
    find_descendants(getpid(), pids);
    return pids;
}

// SIGKILL to every process of the job, as a host that loses power would.
static void kill_job(pid_t wrapper, int& status) {
    for (int round = 0; round < 50; round++) {
        std::vector<int> pids = job_processes();
        if (pids.empty()) break;
        for (int pid : pids) kill(pid, SIGKILL);
        tamso_sleep(0.02);
        reap(wrapper, status);
    }
}

static std::string read_file(const std::string& path, bool& present) {
    FILE* f = fopen(path.c_str(), "rb");
    present = f != nullptr;
    std::string out;
    if (!f) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    fclose(f);
    return out;
}

// The client collects trickle_up.xml and removes it.
static void collect_trickle(const SLOT& slot, double t, RUN_RECORD& rec) {
    bool present;
    std::string path = slot.dir + "/trickle_up.xml";
    std::string text = read_file(path, present);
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
    rec.finish_marker = read_file(slot.dir + "/tamso_finish_called", rec.have_finish_marker);
    rec.temporary_exit_marker = read_file(slot.dir + "/tamso_temporary_exit", rec.have_temporary_exit_marker);
}

static int exit_status_of(int wait_status) {
    if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
    return 1;
}

void run_job(const EMULATOR_OPTIONS& opts, SLOT& slot, const std::string& wrapper, RUN_RECORD& rec) {
    rec.slot = slot.dir;
    double start = wall_clock_time();
    size_t next_request = 0, next_kill = 0;
    double next_heartbeat = 0;
    int status = 0;
    pid_t pid = start_wrapper(wrapper, opts, slot);
    rec.starts = 1;

    for (;;) {
        double t = wall_clock_time() - start;
        if (reap(pid, status)) break;
        if (emulator_interrupted || (opts.timeout > 0 && t >= opts.timeout)) {
            (emulator_interrupted ? rec.interrupted : rec.timed_out) = true;
            kill_job(pid, status);
            break;
        }
        if (next_kill < opts.kill_at.size() && t >= opts.kill_at[next_kill]) {
            rec.kills.push_back(t);
            next_kill++;
            kill_job(pid, status);
            if (!opts.restart) break;
            slot.shm->clear();
            pid = start_wrapper(wrapper, opts, slot);
            rec.starts++;
        }
        if (opts.heartbeat && t >= next_heartbeat) {
            slot.shm->heartbeat.post("<heartbeat/>");
            next_heartbeat += 1.0;
        }
        // A request waits while the job has not taken the one before.
        if (next_request < opts.requests.size() && t >= opts.requests[next_request].at &&
            slot.shm->control.post(opts.requests[next_request].message.c_str())) {
            rec.requests.push_back({t, opts.requests[next_request].name});
            next_request++;
        }
        read_channels(slot, t, rec);
        tamso_sleep(TICK);
    }
    // What the job sent just before it ended, and what it left behind.
    read_channels(slot, wall_clock_time() - start, rec);
    rec.leftover_processes = job_processes();
    if (!rec.leftover_processes.empty()) kill_job(pid, status);
    read_markers(slot, rec);
    rec.wait_status = status;
    rec.elapsed = wall_clock_time() - start;
    rec.exit_status = rec.timed_out ? 124 : rec.interrupted ? 130 : exit_status_of(status);
}
