#include "wrapper/job_processes.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <sys/wait.h>
#include <unistd.h>

#include "support/cgroup.h"
#include "support/procs.h"
#include "support/basics.h"

static std::string job_id;            // names the slot's job, the same at every start
static std::string cgroup_dir;        // "" in the marker way
static std::string marker_prefix;     // "TAMSO_JOB=<job>." once chosen
static int launches = 0;
static int keeper_pid = -1;
static int keeper_pipe = -1;          // the write end; the keeper's read end sees EOF when we die

// FNV-1a of the slot's real path, in hex: a later start of the same slot
// finds the same name, another slot gets another.
static std::string slot_job_id() {
    char path[PATH_MAX];
    const char* slot = realpath(".", path) ? path : ".";
    unsigned long long h = 1469598103934665603ULL;
    for (const char* p = slot; *p; p++) h = (h ^ static_cast<unsigned char>(*p)) * 1099511628211ULL;
    char id[32];
    snprintf(id, sizeof id, "%016llx", h);
    return id;
}

const std::string& job_cgroup() {
    return cgroup_dir;
}

JOB_PLACE place_for_launch() {
    JOB_PLACE place;
    if (job_id.empty()) return place;
    launches++;
    if (!cgroup_dir.empty()) {
        place.cgroup = cgroup_dir + "/" + std::to_string(launches);
        // One left by an earlier start would count that start's CPU.
        rmdir(place.cgroup.c_str());
        if (make_cgroup(place.cgroup) != 0) place.cgroup = cgroup_dir;
    } else {
        place.marker = marker_prefix + std::to_string(launches);
    }
    return place;
}

void list_job_processes(std::vector<int>& out) {
    out.clear();
    if (!cgroup_dir.empty()) list_cgroup_processes(cgroup_dir, out);
    else if (!marker_prefix.empty()) find_marked_processes(marker_prefix, out);
}

// SIGKILL, round after round for what forks meanwhile, to the processes
// whose environment has an entry that begins with prefix, for up to two
// seconds: how many there were.
static int kill_marked_processes(const std::string& prefix) {
    std::set<int> killed;
    std::vector<int> pids;
    for (double deadline = monotonic_time() + 2; monotonic_time() < deadline; tamso_sleep(0.01)) {
        find_marked_processes(prefix, pids);
        if (pids.empty()) break;
        for (int pid : pids) {
            kill(pid, SIGKILL);
            killed.insert(pid);
        }
    }
    return static_cast<int>(killed.size());
}

// Every process of the job, by SIGKILL: how many there were. The marker
// way reads every process's environment, so the cgroup way does not.
static int kill_job_processes() {
    if (cgroup_dir.empty()) return kill_marked_processes(marker_prefix);
    int n = empty_cgroup(cgroup_dir);
    remove_cgroups(cgroup_dir, true);
    return n;
}

void kill_place_processes(const JOB_PLACE& place) {
    if (!place.cgroup.empty()) empty_cgroup(place.cgroup);
    // The entry with its terminating NUL: ".1" must not find ".12".
    else if (!place.marker.empty()) kill_marked_processes(place.marker + std::string(1, '\0'));
}

// The keeper: waits for the wrapper's word or its death. A word ends it
// quietly; at the wrapper's death (the pipe's end without a word) it ends
// the job, says so in one line, and exits. No other descriptor is kept
// (the log's aside), so that it holds nothing of the wrapper's open.
[[noreturn]] static void run_keeper(int fd) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) signal(sig, SIG_IGN);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    dup2(fd, 3);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    close_range(4, ~0U, 0);
    fcntl(3, F_SETFD, FD_CLOEXEC);
    char word;
    ssize_t n;
    while ((n = read(3, &word, 1)) < 0 && errno == EINTR) {
    }
    if (n == 1) _exit(0);
    int ended = kill_job_processes();
    if (!cgroup_dir.empty()) remove_cgroups(cgroup_dir, false);
    char line[160];
    int len = snprintf(line, sizeof line, "keeper: the wrapper died; ended %d processes of its job\n", ended);
    ssize_t ignored = write(2, line, len);
    (void)ignored;
    _exit(0);
}

static void start_keeper() {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return;
    fflush(nullptr);
    int pid = fork();
    if (pid == 0) run_keeper(p[0]);
    close(p[0]);
    if (pid < 0) {
        close(p[1]);
        return;
    }
    keeper_pid = pid;
    keeper_pipe = p[1];
    wait_for_keeper_on_crash(keeper_pipe, keeper_pid);
    // The tree operations must not stop or end it with the job.
    leave_out_of_trees(pid);
}

void keep_job_processes() {
    job_id = slot_job_id();
    marker_prefix = std::string(JOB_MARKER_NAME) + "=" + job_id + ".";
    std::string why;
    if (getenv("TAMSO_NO_CGROUP")) {
        why = "TAMSO_NO_CGROUP is set";
    } else if (make_own_sub_cgroup("tamso-job-" + job_id, cgroup_dir, why) != 0) {
        cgroup_dir.clear();
    }
    if (!cgroup_dir.empty()) {
        tamso_message("processes are kept in cgroup %s\n", cgroup_dir.c_str());
    } else {
        tamso_message("processes are kept by the environment variable %s=%s... (no cgroup: %s)\n",
                      JOB_MARKER_NAME, (job_id + ".").c_str(), why.c_str());
    }
    if (int n = kill_job_processes()) tamso_message("ended %d processes left by an earlier start of this job\n", n);
    kill_descendants_on_crash_also(cgroup_dir, cgroup_dir.empty() ? marker_prefix : "");
    start_keeper();
}

void end_kept_processes() {
    if (job_id.empty()) return;
    kill_job_processes();
    if (!cgroup_dir.empty()) remove_cgroups(cgroup_dir, false);
    if (keeper_pipe < 0) return;
    wait_for_keeper_on_crash(-1, -1);
    ssize_t ignored = write(keeper_pipe, "q", 1);
    (void)ignored;
    close(keeper_pipe);
    keeper_pipe = -1;
    waitpid(keeper_pid, nullptr, 0);
}
