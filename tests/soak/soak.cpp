// The soak: random jobs of a few shapes run under the client emulator with
// a random fault each, then checked against what a sound wrapper leaves.
//
//   soak [--minutes M] [--seed N] [--jobs N]
//
// A seed fixes the job's shape, the fault and its moments; --seed N runs
// that one run and tells all about it. Seeds that are multiples of the
// number of fault kinds run without a fault (seed 0 always does).
//
// Every run has a folder of its own under /tmp/soak-PID/: the job folder,
// a project folder with the job's program, the slot, and a canary folder
// that is HOME and TMPDIR of everything the run starts and must stay empty.
// Every program of the job carries the run's mark (SOAK_RUN=soak-PID-SEED)
// in its environment and on its command line, so whatever is left of a run
// is found in /proc by it.
#include <algorithm>
#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sched.h>
#include <unistd.h>
#include <vector>

#include "tests/soak/shape.h"

namespace fs = std::filesystem;

// TAMSO_BIN is a string literal set by the build, so it joins the text after it. main checks that
// all four files can be read before it starts a run.
static const std::string EMULATOR = TAMSO_BIN "/tools/client-emulator/client-emulator";
static const std::string WRAPPER = TAMSO_BIN "/wrapper/wrapper";
static const std::string SOAKAPP = TAMSO_BIN "/tests/soak/soakapp";
static const std::string CLOCK_SHIM = TAMSO_BIN "/tests/apps/libclock_shim.so";

// ---------------------------------------------------------------------------
// Fault kinds

enum KIND {
    // Stays zero, so that a seed divisible by KINDS gets no fault. A seed's remainder picks its
    // kind: with 12 kinds, seed 26 gives 2, KILL_TASK.
    NONE,
    KILL_WRAPPER,
    KILL_TASK,
    KILL_KEEPER,
    STORM,
    QUIT,
    ABORT,
    CLIENT_DEATH,
    SECOND_WRAPPER,
    CLOCK_STEP,
    FULL_DISK,
    RESTART,
    // The number of kinds, so it stays last. Adding or moving a kind changes which fault an
    // already reported seed replays.
    KINDS
};

// Indexed by KIND, so the order must follow the enum.
static const char* const KIND_NAMES[KINDS] = {
    "none",   "kill-wrapper", "kill-task",      "kill-keeper", "suspend-storm", "quit",
    "abort",  "client-death", "second-wrapper", "clock-step",  "full-disk",     "restart",
};

// ---------------------------------------------------------------------------
// Small helpers

static double now() {
    struct timespec ts;
    // The monotonic clock is not moved when the system's time is set, so time limits and fault
    // moments keep their length.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

static void pause_s(double s) { usleep(static_cast<useconds_t>(s * 1e6)); }

static std::string read_file(const std::string& path, bool* present = nullptr) {
    std::string text;
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer. Since a missing file
    // and an empty one both give "", callers that must tell them apart pass present.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (present) *present = fd >= 0;
    if (fd < 0) return text;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, n);
    close(fd);
    return text;
}

static bool write_file(const std::string& path, const std::string& text, mode_t mode = 0644) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // close comes first in the condition so that it runs after a short write too, and its own
    // error also counts as failure.
    return close(fd) == 0 && ok;
}

static std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            // The added byte marks text that had no final newline: "a\nb" gives "a" and "b\x01".
            // check_task_log looks for it to tell a line cut in mid-write.
            lines.push_back(text.substr(start) + "\x01");  // an unended line
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

static std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < line.size()) {
        size_t j = line.find(' ', i);
        if (j == std::string::npos) j = line.size();
        // Runs of spaces give no empty words, so "a  b" is two words.
        if (j > i) out.push_back(line.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

// ---------------------------------------------------------------------------
// Processes, found by the mark they carry

struct PROC {
    int pid = 0, ppid = 0;
    std::string comm, cmdline;  // cmdline with spaces between the arguments
};

// The kernel ends each argument with a NUL, so the result ends in a space as well. find_process
// depends on that to match a last argument between two spaces.
static std::string nul_to_space(std::string s) {
    std::replace(s.begin(), s.end(), '\0', ' ');
    return s;
}

// Every process whose environment or command line holds `mark`.
static std::vector<PROC> marked_processes(const std::string& mark) {
    std::vector<PROC> out;
    DIR* d = opendir("/proc");
    if (!d) return out;
    std::string env_entry = "SOAK_RUN=" + mark;
    while (struct dirent* e = readdir(d)) {
        int pid = atoi(e->d_name);
        // Entries of /proc that aren't process ids turn into 0 here. The caller is left out, or
        // kill_marked could end the process that runs it.
        if (pid <= 0 || pid == getpid()) continue;
        std::string dir = std::string("/proc/") + e->d_name;
        std::string env = read_file(dir + "/environ"), cmd = read_file(dir + "/cmdline");
        // A process that ended since the listing reads as empty text and drops out here.
        if (env.find(env_entry) == std::string::npos && cmd.find(mark) == std::string::npos) continue;
        PROC p;
        p.pid = pid;
        p.cmdline = nul_to_space(cmd);
        std::string stat = read_file(dir + "/stat");
        // A command name may hold spaces and parentheses itself, so the last closing one is taken.
        // "42 (a) b) S 7" gives the name "a) b", state S and parent 7.
        size_t open_paren = stat.find('('), close_paren = stat.rfind(')');
        if (open_paren == std::string::npos || close_paren == std::string::npos) continue;
        p.comm = stat.substr(open_paren + 1, close_paren - open_paren - 1);
        char state = 0;
        if (sscanf(stat.c_str() + close_paren + 1, " %c %d", &state, &p.ppid) != 2) continue;
        if (state == 'Z') continue;  // ended, waiting for its parent to reap it
        out.push_back(p);
    }
    closedir(d);
    return out;
}

static void reap_any() {
    // Besides its own children, a process gets orphaned descendants here, because the soak marks
    // itself as their reaper. They stay zombies until they are collected.
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

// SIGKILL to everything carrying the mark until nothing does; what is left
// after a few seconds is named in the returned list.
static std::vector<PROC> kill_marked(const std::string& mark) {
    std::vector<PROC> left;
    // One pass is not enough, as a process may fork between the listing and its kill. 250 rounds
    // with pauses of 0.02 s come to about 5 s plus the time of the scans.
    for (int round = 0; round < 250; round++) {
        left = marked_processes(mark);
        if (left.empty()) break;
        for (const PROC& p : left) kill(p.pid, SIGKILL);
        pause_s(0.02);
        reap_any();
    }
    return left;
}

// ---------------------------------------------------------------------------
// Job shapes

struct TASK_SHAPE {
    std::string name, mode;  // mode: plain, fork, double, orphan
    // units times step_ms is the task's own running time, which run_one adds up to place the
    // faults.
    int units = 0, step_ms = 0, every = 0;
};

struct SHAPE {
    uint64_t salt = 0;
    bool input_zip = false, daemon = false;
    std::vector<TASK_SHAPE> tasks;
};

static SHAPE make_shape(std::mt19937_64& rng) {
    // Both ends are included: pick(0, 3) is rng() % 4. A plain remainder gives the same numbers
    // with every standard library, which the standard distributions do not promise.
    auto pick = [&](int lo, int hi) { return static_cast<int>(lo + rng() % (hi - lo + 1)); };
    SHAPE s;
    // The order of the draws is part of what a seed means. One more draw here would change the
    // rest of the shape and also the plan, which goes on with the same generator.
    s.salt = rng() % 1000000007;
    // True for three draws in four; the daemon below comes in one of three.
    s.input_zip = pick(0, 3) != 0;
    s.daemon = pick(0, 2) == 0;
    static const char* const modes[] = {"plain", "fork", "double", "orphan"};
    int n = pick(1, 3);
    for (int i = 0; i < n; i++) {
        TASK_SHAPE t;
        t.name = "t" + std::to_string(i + 1);
        t.mode = modes[pick(0, 3)];
        t.units = pick(3, 8);
        t.step_ms = pick(60, 250);
        t.every = pick(1, 3);
        s.tasks.push_back(t);
    }
    return s;
}

// Keys are member names of results.zip. The contents are worked out from the shape alone, so
// check_outputs needs no earlier run to compare with.
static std::map<std::string, std::string> expected_outputs(const SHAPE& s) {
    std::map<std::string, std::string> out;
    for (const TASK_SHAPE& t : s.tasks) out[t.name + ".result"] = soak_result(s.salt, t.name, t.units);
    if (s.daemon) out["mon.result"] = soak_daemon_result("mon");
    return out;
}

static std::string job_xml(const SHAPE& s, const std::string& mark) {
    std::string x = "<job_desc>\n";
    if (s.input_zip) x += "  <unzip_input><zipfilename>input.zip</zipfilename></unzip_input>\n";
    // Every task gets the mark in its environment here and again on its command line, and
    // marked_processes accepts either one.
    std::string env = "    <setenv>SOAK_RUN=" + mark + "</setenv>\n    <setenv>PATH=/usr/bin:/bin</setenv>\n";
    if (s.daemon)
        x += "  <task>\n    <application>$PROJECT_DIR/soakapp</application>\n    <command_line>daemon " + mark +
             " mon</command_line>\n" + env + "    <daemon/>\n  </task>\n";
    for (size_t i = 0; i < s.tasks.size(); i++) {
        const TASK_SHAPE& t = s.tasks[i];
        // The program's arguments in order: the mark, then the task's name, units, step,
        // checkpoint interval, mode and index, and from the second task on the name of the task
        // before it.
        x += "  <task>\n    <application>$PROJECT_DIR/soakapp</application>\n    <command_line>work " + mark + " " +
             t.name + " " + std::to_string(t.units) + " " + std::to_string(t.step_ms) + " " +
             std::to_string(t.every) + " " + t.mode + " " + std::to_string(i) +
             (i ? " " + s.tasks[i - 1].name : "") + "</command_line>\n" + env + "    <checkpoint_filename>" +
             t.name + ".ckpt</checkpoint_filename>\n    <fraction_done_filename>" + t.name +
             ".frac</fraction_done_filename>\n    <weight>" + std::to_string(t.units) + "</weight>\n" +
             (t.mode == "plain" ? "" : "    <multi_process/>\n") + "  </task>\n";
    }
    // The pattern takes each name ending in .result, so the daemon's mon.result is packed beside
    // the tasks' files.
    x += "  <zip_output>\n    <zipfilename>results.zip</zipfilename>\n    <filename>\\.result$</filename>\n"
         "  </zip_output>\n</job_desc>\n";
    return x;
}

// The members of a ZIP archive and their contents; false when it is not one.
static bool read_zip(const std::string& path, std::map<std::string, std::string>& members, std::string& error) {
    struct archive* a = archive_read_new();
    archive_read_support_format_zip(a);
    bool ok = archive_read_open_filename(a, path.c_str(), 65536) == ARCHIVE_OK;
    struct archive_entry* e;
    int rc = ARCHIVE_OK;
    while (ok && (rc = archive_read_next_header(a, &e)) == ARCHIVE_OK) {
        // Two entries of one name run together in one text, so a duplicated member fails the later
        // comparison instead of hiding behind its twin.
        std::string& text = members[archive_entry_pathname(e) ? archive_entry_pathname(e) : ""];
        char buf[65536];
        la_ssize_t n;
        while ((n = archive_read_data(a, buf, sizeof buf)) > 0) text.append(buf, n);
        if (n < 0) ok = false;
    }
    // Only reaching the end of the archive counts as success. A header that can't be read leaves
    // another code in rc, and failed data clears ok.
    if (!ok || rc != ARCHIVE_EOF) {
        error = archive_error_string(a) ? archive_error_string(a) : "unreadable";
        ok = false;
    }
    archive_read_free(a);
    return ok;
}

// An input archive of the salt, built with the archive tool the job's
// authors would use.
static bool make_input_zip(const std::string& job, const std::string& scratch, uint64_t salt) {
    if (!write_file(scratch + "/salt.txt", std::to_string(salt) + "\n")) return false;
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        // -j drops the folder part, so the member is plain salt.txt. Without a zip program the
        // child exits with 127, and the caller reports a set-up failure.
        execlp("zip", "zip", "-q", "-j", (job + "/input.zip").c_str(), (scratch + "/salt.txt").c_str(), nullptr);
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    unlink((scratch + "/salt.txt").c_str());
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Every file under dir with its contents.
static std::map<std::string, std::string> snapshot(const std::string& dir) {
    // Regular files map to their contents and other entries to their own path in brackets, so a
    // new empty folder shows as a difference too. Times and permissions are not compared.
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        out[it->path().string()] = it->is_regular_file() ? read_file(it->path().string()) : "<" + it->path().string() + ">";
    return out;
}

// ---------------------------------------------------------------------------
// One run

// Whether a small tmpfs can be mounted as a slot (root, outside a container
// that forbids it); when not, the full-disk runs run on the ordinary disk.
static bool can_mount;

static bool probe_mount(const std::string& dir) {
    std::string point = dir + "/probe";
    fs::create_directories(point);
    // Trying a real mount is the test, because being root does not settle it inside a container.
    bool ok = mount("soak", point.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=8k") == 0;
    if (ok) umount2(point.c_str(), MNT_DETACH);
    rmdir(point.c_str());
    return ok;
}

struct PLAN {
    KIND kind = NONE;
    // run_phase acts on these for the kills, the second wrapper and the clock steps. For quit,
    // abort, storm and restart the emulator has the same moments in its options, and the list
    // serves to count them.
    std::vector<double> at;  // the moments of the faults, seconds after the start
    std::vector<std::string> emulator_options;
    int disk_kb = 0;
};

// The state of one run, handed by reference through its phases and checks. It lives in the run's
// own process, and main learns its outcome from the result file.
struct RUN {
    uint64_t seed = 0;
    bool verbose = false;
    std::string dir, job, project, slot, canary, mark;
    SHAPE shape;
    PLAN plan;
    // Faults the emulator is asked for are counted when the phase starts; the soak's own kills
    // count only when a target was found.
    int injected = 0;
    std::vector<std::string> violations;
};

static void violation(RUN& r, const std::string& text) {
    // Collected instead of ending the run, so one replay shows everything that went wrong.
    r.violations.push_back(text);
    if (r.verbose) printf("VIOLATION: %s\n", text.c_str());
}

// The moments are drawn within the job's own span (`span`, its tasks' time
// without faults), so that a fault mostly finds a task running.
static PLAN make_plan(KIND kind, double span, std::mt19937_64& rng) {
    // Ten thousand steps from lo up to but not including hi: for 0.2 to 4.5, a draw of 5000 gives
    // 2.35.
    auto uniform = [&](double lo, double hi) { return lo + (hi - lo) * (rng() % 10000) / 10000.0; };
    PLAN p;
    p.kind = kind;
    char buf[64];
    switch (kind) {
    case KILL_WRAPPER:
    case KILL_TASK:
    case KILL_KEEPER:
    case CLIENT_DEATH:
    case SECOND_WRAPPER:
        // The shortest job is one task of 3 units at 60 ms, 0.18 s in all. The floor of 0.5 keeps
        // the upper bound above the lower one.
        p.at.push_back(uniform(0.3, std::max(0.5, span)));
        break;
    case QUIT:
    case ABORT:
        p.at.push_back(uniform(0.2, 4.5));
        // The emulator takes a moment and an action in one word, such as "2.35:quit".
        snprintf(buf, sizeof buf, "%.2f:%s", p.at[0], kind == QUIT ? "quit" : "abort");
        p.emulator_options = {"--at", buf};
        break;
    case STORM: {
        double t = uniform(0.2, 1.0);
        int pairs = 3 + static_cast<int>(rng() % 6);
        for (int i = 0; i < pairs; i++) {
            snprintf(buf, sizeof buf, "%.2f:suspend", t);
            p.emulator_options.insert(p.emulator_options.end(), {"--at", buf});
            // Only the suspend is recorded, so a pair counts as one fault. Each suspend has a
            // resume after it, so the storm does not end with the job suspended.
            p.at.push_back(t);
            t += uniform(0.05, 0.8);
            snprintf(buf, sizeof buf, "%.2f:resume", t);
            p.emulator_options.insert(p.emulator_options.end(), {"--at", buf});
            t += uniform(0.05, 0.8);
        }
        break;
    }
    case CLOCK_STEP: {
        int steps = 1 + static_cast<int>(rng() % 2);
        for (int i = 0; i < steps; i++) p.at.push_back(uniform(0.5, 4.0));
        // The moments are drawn independently of each other, so they need sorting before run_phase
        // writes them out as a list in time order.
        std::sort(p.at.begin(), p.at.end());
        break;
    }
    case FULL_DISK:
        p.disk_kb = 4 * (2 + static_cast<int>(rng() % 14));  // 8 to 60 KiB
        p.at.push_back(0);
        break;
    case RESTART: {
        int kills = 1 + static_cast<int>(rng() % 2);
        double t = 0;
        for (int i = 0; i < kills; i++) {
            // Each kill is placed after the one before it, with a gap of 0.5 to 3 s, so the second
            // falls into the restarted job's time.
            t += uniform(0.5, 3.0);
            snprintf(buf, sizeof buf, "%.2f", t);
            p.emulator_options.insert(p.emulator_options.end(), {"--kill-at", buf});
            p.at.push_back(t);
        }
        p.emulator_options.push_back("--restart");
        break;
    }
    default:
        break;
    }
    return p;
}

// The environment of everything the run starts.
static std::vector<std::string> run_environment(const RUN& r) {
    std::vector<std::string> env;
    for (char** e = environ; *e; e++) {
        std::string entry = *e;
        // rfind from position 0 returns 0 when the entry starts with the name, so an entry is kept
        // only when all four tests are non-zero. The first three are set afresh below, and
        // LD_PRELOAD is dropped so that it can't reach the run from outside.
        if (entry.rfind("HOME=", 0) && entry.rfind("TMPDIR=", 0) && entry.rfind("SOAK_RUN=", 0) &&
            entry.rfind("LD_PRELOAD=", 0))
            env.push_back(entry);
    }
    env.push_back("HOME=" + r.canary);
    env.push_back("TMPDIR=" + r.canary);
    env.push_back("SOAK_RUN=" + r.mark);
    return env;
}

static pid_t spawn(const RUN& r, const std::vector<std::string>& argv, const std::string& cwd, const std::string& out) {
    // The argument and environment arrays are made before the fork and point into these strings,
    // which leaves the child little to do before execve.
    std::vector<std::string> env = run_environment(r);
    std::vector<char*> cargv, cenv;
    for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    for (const std::string& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY), o = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (in < 0 || o < 0 || chdir(cwd.c_str())) _exit(127);
        dup2(in, 0);
        dup2(o, 1);
        dup2(o, 2);
        // execve does not search PATH, so the first argument has to be a path. 127 stands for a
        // program that could not be started, as in a shell.
        execve(cargv[0], cargv.data(), cenv.data());
        _exit(127);
    }
    return pid;
}

// The process of the run with that command name whose parent is `parent`
// (any parent when 0); 0 when there is none.
static int find_process(const RUN& r, const std::string& comm, int parent, const std::string& arg = "") {
    // The first match in the order of /proc wins. comm matches as a part of the name, but arg must
    // be a whole word.
    for (const PROC& p : marked_processes(r.mark))
        if ((comm.empty() || p.comm.find(comm) != std::string::npos) && (parent == 0 || p.ppid == parent) &&
            (arg.empty() || p.cmdline.find(" " + arg + " ") != std::string::npos))
            return p.pid;
    return 0;
}

struct PHASE {
    int status = -1;  // the emulator's exit status; -1 when it was killed
    bool killed_wrapper = false;
    nlohmann::json record;
};

// The statuses the README gives the wrapper and the emulator.
static bool documented(int status, bool killed_wrapper) {
    static const std::set<int> wrapper = {0, 1, 4, 11, 12, 14, 15, 109, 144, 148, 193, 194, 195, 129, 130, 143};
    // 137 is 128 plus SIGKILL and is accepted only where the soak killed the wrapper itself. 193
    // passes here, and the callers reject it on their own.
    return wrapper.count(status) || (killed_wrapper && status == 137);
}

// Longer than the emulator's limit, so reaching it means that the emulator failed to stop by
// itself.
static const double PHASE_LIMIT = 100;  // seconds; the emulator's own --timeout is 80

// One start of the emulator in the run's slot, with the faults of `plan`
// that the soak itself injects (none when `plain`).
static PHASE run_phase(RUN& r, int number, bool plain) {
    PHASE ph;
    const PLAN& plan = r.plan;
    std::string json = r.dir + "/phase" + std::to_string(number) + ".json";
    // Each phase has its own record and output file, while the slot is shared, so a later phase
    // goes on from what the earlier one left.
    std::vector<std::string> argv = {EMULATOR, "--slot", r.slot, "--no-check", "--timeout", "80",
                                     "--init", "project_dir=" + r.project, "--json", json};
    // Applies to the later, plain phases too, so the whole run watches the client by its process
    // id.
    bool client_pid = plan.kind == CLIENT_DEATH;
    if (client_pid) argv.push_back("--client-pid");
    if (!plain) {
        argv.insert(argv.end(), plan.emulator_options.begin(), plan.emulator_options.end());
        if (plan.kind == CLOCK_STEP) {
            // The steps go back an hour, then forward an hour. Moments 1.5 and 3 become
            // "1.500000:-3600,3.000000:3600".
            std::string steps;
            for (size_t i = 0; i < plan.at.size(); i++)
                steps += (i ? "," : "") + std::to_string(plan.at[i]) + ":" + std::to_string((i % 2 ? 1 : -1) * 3600);
            std::string script = r.dir + "/wrapper.sh";
            // The emulator starts this script in the wrapper's place, so the shim is preloaded for
            // the wrapper and not for the emulator. exec keeps the process id. The sanitizer
            // option is added to those already set, because AddressSanitizer otherwise refuses to
            // start with another library preloaded ahead of it.
            write_file(script,
                       "#!/bin/sh\nexport LD_PRELOAD=" + CLOCK_SHIM + " CLOCK_SHIM_STEPS=" + steps +
                           "\nexport ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0\"\n"
                           "exec " + WRAPPER + " \"$@\"\n",
                       0755);
            argv.insert(argv.end(), {"--wrapper", script});
            r.injected += static_cast<int>(plan.at.size());
        }
        // The emulator carries these out from its options, so they are counted in advance. A full
        // disk counts as one when the tmpfs could be mounted, otherwise as none.
        if (plan.kind == STORM || plan.kind == QUIT || plan.kind == ABORT || plan.kind == RESTART ||
            plan.kind == FULL_DISK)
            r.injected += plan.kind == FULL_DISK ? can_mount : static_cast<int>(plan.at.size());
    }
    argv.push_back(r.job);
    std::string out = r.dir + "/phase" + std::to_string(number) + ".out";
    if (r.verbose) {
        printf("phase %d:", number);
        for (const std::string& a : argv) printf(" %s", a.c_str());
        printf("\n");
    }
    double start = now();
    pid_t emulator = spawn(r, argv, r.dir, out);
    pid_t second = 0;
    size_t next_fault = 0;
    std::map<int, std::string> seen;
    bool own_faults = !plain && (plan.kind == KILL_WRAPPER || plan.kind == KILL_TASK || plan.kind == KILL_KEEPER ||
                                 plan.kind == CLIENT_DEATH || plan.kind == SECOND_WRAPPER);
    int wait_status = 0;
    for (;;) {
        // Polling instead of waiting leaves this loop free to inject faults on time and to enforce
        // the limit.
        pid_t got = waitpid(emulator, &wait_status, WNOHANG);
        if (got == emulator) break;
        double t = now() - start;
        if (t > PHASE_LIMIT) {
            violation(r, "phase " + std::to_string(number) + ": the emulator still ran after " +
                             std::to_string(static_cast<int>(PHASE_LIMIT)) + " s; killed");
            kill(emulator, SIGKILL);
            waitpid(emulator, &wait_status, 0);
            break;
        }
        if (own_faults && next_fault < plan.at.size() && t >= plan.at[next_fault]) {
            // Moved on before the target is looked up, so a fault that finds nothing to kill is
            // dropped, not tried again.
            next_fault++;
            // The parent tells the wrapper from the keeper, which has the same name but is the
            // wrapper's child.
            int wrapper = find_process(r, "wrapper", emulator);
            int target = 0;
            const char* what = "";
            switch (plan.kind) {
            case KILL_WRAPPER:
                target = wrapper, what = "the wrapper";
                ph.killed_wrapper = target != 0;
                break;
            case KILL_TASK:
                // The word "work" leaves out the daemon, which runs the same program with "daemon"
                // as its first argument.
                target = wrapper ? find_process(r, "soakapp", wrapper, "work") : 0, what = "a task";
                break;
            case KILL_KEEPER:
                // A fork of the wrapper that waits for it to end: the
                // wrapper's child of the wrapper's name.
                target = wrapper ? find_process(r, "wrapper", wrapper) : 0, what = "the keeper";
                break;
            case CLIENT_DEATH:
                target = emulator, what = "the client";
                break;
            default:
                break;
            }
            if (plan.kind == SECOND_WRAPPER) {
                // Started in the same slot while the first wrapper may be running. It is a child
                // of this process, not of the emulator, so its status is collected further down.
                second = spawn(r, {WRAPPER}, r.slot, r.dir + "/second.out");
                r.injected++;
                if (r.verbose) printf("t=%.2f a second wrapper, pid %d\n", t, second);
            } else if (target) {
                // What runs then, to name what the emulator finds left at
                // its end: it ends them at once, before a later look.
                for (const PROC& p : marked_processes(r.mark))
                    seen[p.pid] = p.comm + " " + p.cmdline.substr(0, 100);
                kill(target, SIGKILL);
                r.injected++;
                if (r.verbose) printf("t=%.2f SIGKILL to %s, pid %d\n", t, what, target);
            } else if (r.verbose) {
                printf("t=%.2f no %s to kill\n", t, what);
            }
            // A killed emulator leaves no status or record to judge. The phase ends at once, and
            // the caller may start the next one while the old wrapper is still finding out that
            // its client is gone.
            if (plan.kind == CLIENT_DEATH && target) {
                waitpid(emulator, &wait_status, 0);
                ph.status = -1;
                return ph;
            }
        }
        pause_s(0.02);
    }
    // A death by signal becomes 128 plus its number, as a shell reports it.
    ph.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    std::string text = read_file(json);
    // Parsing with exceptions off turns missing, empty or broken text into a discarded value,
    // which is reported as a violation.
    ph.record = nlohmann::json::parse(text, nullptr, false);
    if (ph.record.is_discarded())
        violation(r, "phase " + std::to_string(number) + ": no readable --json record (exit " + std::to_string(ph.status) + ")");
    if (r.verbose) printf("phase %d: exit %d\n%s", number, ph.status, read_file(out).c_str());
    if (second) {
        int st = 0;
        // The second wrapper may be waiting for the slot, so it gets another 60 s after the
        // emulator has ended.
        double until = now() + 60;
        while (waitpid(second, &st, WNOHANG) == 0 && now() < until) pause_s(0.05);
        if (now() >= until) {
            violation(r, "the second wrapper still ran 60 s after the first ended");
            kill(second, SIGKILL);
            waitpid(second, &st, 0);
        }
        int s2 = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        if (!documented(s2, false) || s2 == 193)
            violation(r, "the second wrapper exited with " + std::to_string(s2) + ", not a documented status");
        if (r.verbose) printf("second wrapper: exit %d\n%s", s2, read_file(r.dir + "/second.out").c_str());
    }
    if (!ph.record.is_discarded()) {
        auto left = ph.record.value("leftover_processes", nlohmann::json::array());
        std::string named;
        for (const auto& pid : left) {
            // An entry that isn't a whole number is shown as 0 and still counts as a process left
            // over.
            int p = pid.is_number_integer() ? pid.get<int>() : 0;
            named += " " + std::to_string(p) + (seen.count(p) ? " (" + seen[p] + ")" : "");
        }
        if (!left.empty())
            violation(r, "phase " + std::to_string(number) + ": the emulator found processes of the job left:" + named);
    }
    return ph;
}

// A task's log against what its checkpoints allow: each unit once per
// start, a start where its last checkpoint left it, one process at a time,
// and nothing of what a start noticed (an unfinished task before it, the
// wrapper's checkpoint saying it is done, the job already finished).
static bool check_task_log(RUN& r, const TASK_SHAPE& t, bool tolerate_cuts) {
    bool present;
    std::string text = read_file(r.slot + "/" + t.name + ".log", &present);
    if (!present) return false;
    // last and before_last are the units of the two latest checkpoints, and next is the unit due.
    // It is -1 until a start, so a unit logged before one is reported. "start 70 0", units 0 and
    // 1, "ckpt 2 70", "start 81 2" passes, with last and next both 2.
    int last = 0, before_last = 0, next = -1;
    std::string running, previous_kind;
    bool done = false;
    for (const std::string& line : split_lines(text)) {
        std::vector<std::string> w = words(line);
        std::string kind = w.empty() ? "" : w[0];
        auto bad = [&](const std::string& why) { violation(r, t.name + ".log: " + why + ": \"" + line + "\""); };
        // On a full disk a cut line is expected, so it is not reported. Either way the reading
        // stops here and the task counts as not done.
        if (line.find('\x01') != std::string::npos || w.size() < 2) {
            if (!tolerate_cuts) bad("a line cut short");
            return false;
        }
        if (kind == "start") {
            int from = atoi(w[2].c_str());
            // Words after the third name things the start noticed, and each one is a violation of
            // its own.
            for (size_t i = 3; i < w.size(); i++) bad("started while " + w[i]);
            // With checkpoints 2 and then 4 in the log, a start at 2 is accepted if the line just
            // before it is the checkpoint at 4: the state file still held the older unit.
            bool between = previous_kind == "ckpt";  // killed between its log line and its state file
            if (from != last && !(between && from == before_last))
                bad("started at unit " + std::to_string(from) + " but its last checkpoint is " + std::to_string(last));
            // A new start takes back an earlier "done", so the task has to finish again to count.
            running = w[1], next = from, done = false;
        } else if (kind == "unit" && w.size() == 4) {
            int k = atoi(w[1].c_str());
            if (w[2] != running) bad("a unit by process " + w[2] + " while " + running + " runs: two at once");
            else if (k != next) bad("unit " + std::to_string(k) + " where " + std::to_string(next) + " was due");
            if (w[3] != std::to_string(soak_unit_value(r.shape.salt, t.name, k))) bad("a wrong value");
            // Follows the logged unit even after a mismatch, so one gap gives one complaint
            // instead of one for every later line.
            next = k + 1;
        } else if (kind == "ckpt" && w.size() == 3) {
            if (w[2] != running) bad("a checkpoint by process " + w[2] + " while " + running + " runs");
            // The older value is saved before it is overwritten; the start check needs both.
            before_last = last, last = atoi(w[1].c_str());
        } else if (kind == "done") {
            if (next != t.units) bad("done after " + std::to_string(next) + " of " + std::to_string(t.units) + " units");
            done = true;
        } else {
            bad("a line of no known kind");
        }
        previous_kind = kind;
    }
    return done;
}

// Without a newline find returns npos, and substr then yields the whole text.
static std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

static void check_outputs(RUN& r) {
    std::map<std::string, std::string> members, expected = expected_outputs(r.shape);
    std::string error;
    if (!read_zip(r.slot + "/results.zip", members, error)) {
        violation(r, "results.zip is not a readable archive: " + error);
        return;
    }
    // Compared in both directions: this loop finds missing and differing members, the one after it
    // finds members that don't belong.
    for (const auto& [name, text] : expected) {
        auto it = members.find(name);
        if (it == members.end()) violation(r, "results.zip lacks " + name);
        else if (it->second != text)
            violation(r, "results.zip: " + name + " holds \"" + it->second.substr(0, 60) + "\", not what a fault-free run packs");
    }
    for (const auto& m : members)
        if (!expected.count(m.first)) violation(r, "results.zip holds " + m.first + ", which a fault-free run does not pack");
}

// Whether the kind lets the soak start the job again until it finishes.
static bool completes(KIND k) { return k != ABORT && k != KILL_TASK && k != FULL_DISK; }

static void run_one(RUN& r) {
    // The multiplication, which wraps at 64 bits, sets neighbouring seeds far apart before they
    // reach the generator.
    std::mt19937_64 rng(r.seed * 0x9e3779b97f4a7c15ull + 1);
    r.shape = make_shape(rng);
    double span = 0;
    // Seconds for all tasks one after another: 5 units of 200 ms and 4 of 100 ms make 1.4.
    for (const TASK_SHAPE& t : r.shape.tasks) span += t.units * t.step_ms / 1000.0;
    r.plan = make_plan(static_cast<KIND>(r.seed % KINDS), span, rng);
    for (const std::string& d : {r.job, r.project, r.slot, r.canary}) fs::create_directories(d);
    std::error_code ec;
    fs::copy_file(SOAKAPP, r.project + "/soakapp", ec);
    // A failed set-up is recorded as a violation, so the run shows up in the table instead of
    // passing for a good one.
    if (ec) return violation(r, "soak set-up: can't copy " + SOAKAPP + ": " + ec.message());
    write_file(r.job + "/job.xml", job_xml(r.shape, r.mark));
    // The salt reaches the job either inside input.zip or as a plain salt.txt, depending on
    // whether the job description asks for unzipping.
    if (r.shape.input_zip ? !make_input_zip(r.job, r.dir, r.shape.salt)
                          : !write_file(r.job + "/salt.txt", std::to_string(r.shape.salt) + "\n"))
        return violation(r, "soak set-up: can't write the job's input");
    if (r.verbose) printf("seed %llu: fault %s\n%s", static_cast<unsigned long long>(r.seed), KIND_NAMES[r.plan.kind],
                          read_file(r.job + "/job.xml").c_str());
    bool mounted = false;
    if (r.plan.kind == FULL_DISK && can_mount) {
        std::string size = "size=" + std::to_string(r.plan.disk_kb) + "k";
        // Mounted over the empty slot folder before the first start, so that copying the job in
        // already counts against the small size.
        mounted = mount("soak", r.slot.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, size.c_str()) == 0;
        if (!mounted) return violation(r, std::string("soak set-up: can't mount a tmpfs slot: ") + strerror(errno));
    }
    // Taken after set-up and before the first start, so any later difference comes from the run.
    auto before_project = snapshot(r.project), before_job = snapshot(r.job);

    std::vector<PHASE> phases;
    // The first phase carries the faults and the later ones are plain, which shows whether the job
    // recovers once it is left alone.
    phases.push_back(run_phase(r, 1, false));
    for (;;) {
        // Fetched again on each turn, because adding a phase may move the vector's elements.
        const PHASE& ph = phases.back();
        bool marker = access((r.slot + "/tamso_finish_called").c_str(), F_OK) == 0;
        bool setup_refused = r.plan.kind == FULL_DISK && ph.status == 2;  // the slot too full to copy the job in
        // A status of -1 means that the soak killed the emulator, so there is nothing to judge.
        if (ph.status >= 0 && !setup_refused && (!documented(ph.status, ph.killed_wrapper) || ph.status == 193))
            violation(r, "phase " + std::to_string(phases.size()) + ": exit status " + std::to_string(ph.status) +
                             (ph.status == 124 ? " (the emulator's timeout)" : ph.status == 193 ? " (a crash)" : "") +
                             ", not a documented outcome of this fault");
        // The finish marker ends the run, and so does a kind that isn't expected to complete,
        // after its one phase. Five starts are the most a job gets.
        if (marker || !completes(r.plan.kind) || phases.size() >= 5) break;
        phases.push_back(run_phase(r, static_cast<int>(phases.size()) + 1, true));
    }
    // Nothing of the run may outlive it: the slot's last wrapper has ended.
    double until = now() + 3;
    std::vector<PROC> left;
    // Processes get 3 s to go by themselves. What is left then is reported first and killed
    // afterwards, so that the report can still name it.
    while (!(left = marked_processes(r.mark)).empty() && now() < until) {
        reap_any();
        pause_s(0.05);
    }
    for (const PROC& p : left)
        violation(r, "process " + std::to_string(p.pid) + " (" + p.comm + ", parent " + std::to_string(p.ppid) +
                         ") left running: " + p.cmdline.substr(0, 120));
    kill_marked(r.mark);

    int final_status = phases.back().status;
    bool finished;
    std::string marker_text = read_file(r.slot + "/tamso_finish_called", &finished);
    bool all_done = true;
    bool cuts = r.plan.kind == FULL_DISK;
    // The check stands before the && so that every task's log is read, even after an earlier one
    // was not done.
    for (const TASK_SHAPE& t : r.shape.tasks) all_done = check_task_log(r, t, cuts) && all_done;
    bool archive = access((r.slot + "/results.zip").c_str(), F_OK) == 0;
    if (finished && final_status >= 0 && first_line(marker_text) != std::to_string(final_status))
        violation(r, "tamso_finish_called holds " + first_line(marker_text) + " but the wrapper exited with " +
                         std::to_string(final_status));
    if (finished && first_line(marker_text) == "0") {
        if (!all_done) violation(r, "tamso_finish_called holds 0 but not every task is done");
        if (!archive) violation(r, "tamso_finish_called holds 0 but there is no results.zip");
    }
    if (!finished && all_done && archive && completes(r.plan.kind))
        violation(r, "the job was packed but tamso_finish_called was never written");
    if (completes(r.plan.kind) && !finished) violation(r, "the job did not finish in " + std::to_string(phases.size()) + " starts");
    if (completes(r.plan.kind) && finished && first_line(marker_text) != "0")
        violation(r, "the job finished with " + first_line(marker_text) + ", not 0");
    // 0 is accepted because the job can end well when no running task was found at the chosen
    // moment. Otherwise the status must be 195.
    if (r.plan.kind == KILL_TASK && final_status != 0 && final_status != 195)
        violation(r, "a killed task ended the job with " + std::to_string(final_status) + ", not 195");
    // Checked whenever the archive exists, even if the job did not finish, so a half-written one
    // is reported too.
    if (archive) check_outputs(r);

    if (auto after = snapshot(r.project); after != before_project) violation(r, "the project folder was changed");
    if (auto after = snapshot(r.job); after != before_job) violation(r, "the job folder was changed");
    // Top-level entries are enough: the folder began empty, so anything in it was put there during
    // the run.
    for (const auto& e : fs::directory_iterator(r.canary, ec))
        violation(r, "written outside the slot: " + e.path().string());
    if (mounted) {
        // The small file system goes with the unmount: keep what it held for a look.
        if (!r.violations.empty()) fs::copy(r.slot, r.dir + "/slot-kept", fs::copy_options::recursive, ec);
        umount2(r.slot.c_str(), MNT_DETACH);
    }
}

// ---------------------------------------------------------------------------
// The runs, several at once, each in a process of its own

struct RESULT {
    KIND kind = NONE;
    int injected = 0;
    std::vector<std::string> violations;
};

static std::string base_dir;
// A signal handler may write this type safely in respect of the interrupted code, and volatile
// makes the main loop read it again on each turn.
static volatile sig_atomic_t interrupted;

static void on_interrupt(int) { interrupted = 1; }

static std::string run_dir(uint64_t seed) { return base_dir + "/" + std::to_string(seed); }

static std::string mark_of(uint64_t seed) {
    // The closing dash keeps seed 1's mark from matching inside seed 12's. The process id is the
    // caller's, so main makes the mark and passes it to the child, where getpid would give another
    // number.
    return "soak-" + std::to_string(getpid()) + "-" + std::to_string(seed) + "-";
}

// In a child: the run, then its result as lines of run_dir/result.
static pid_t start_run(uint64_t seed, bool verbose, const std::string& mark) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    // The handlers inherited from main only set a flag that a run does not look at, so the default
    // action is put back.
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    // This setting is not inherited through fork. With it, orphans of the run's programs become
    // children of this process, where run_one reaps them while it waits for the slot to clear.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    RUN r;
    r.seed = seed;
    r.verbose = verbose;
    r.dir = run_dir(seed);
    r.job = r.dir + "/job";
    r.project = r.dir + "/project";
    r.slot = r.dir + "/slot";
    r.canary = r.dir + "/canary";
    r.mark = mark;
    run_one(r);
    // The format read_result expects: the kind's name, the number of faults, then one line for
    // each violation.
    std::string out = std::string(KIND_NAMES[r.plan.kind]) + "\n" + std::to_string(r.injected) + "\n";
    for (const std::string& v : r.violations) out += "violation " + v + "\n";
    write_file(r.dir + "/result", out);
    // _exit skips the flushing that a normal exit does, so pending output is written here.
    fflush(stdout);
    _exit(0);
}

static RESULT read_result(uint64_t seed) {
    RESULT res;
    // Worked out from the seed, so a run that ended without a result is still counted under its
    // kind.
    res.kind = static_cast<KIND>(seed % KINDS);
    bool present;
    std::vector<std::string> lines = split_lines(read_file(run_dir(seed) + "/result", &present));
    if (!present || lines.size() < 2) {
        res.violations.push_back("the run ended without a result");
        return res;
    }
    res.injected = atoi(lines[1].c_str());
    for (size_t i = 2; i < lines.size(); i++)
        if (lines[i].rfind("violation ", 0) == 0) res.violations.push_back(lines[i].substr(10));
    return res;
}

static void usage() {
    fprintf(stderr, "usage: soak [--minutes M] [--seed N] [--jobs N]\n"
                    "  --minutes M  start runs for M minutes (default 1), then wait for the last\n"
                    "  --seed N     run the one run of seed N and tell all about it\n"
                    "  --jobs N     runs at once (default half the processors, at least 2)\n");
}

int main(int argc, char** argv) {
    double minutes = 1;
    long long seed = -1;
    // The processors it may run on (taskset, a container's share), as nproc counts them.
    cpu_set_t usable;
    // CPU_COUNT respects a restricted set of processors; the number online is the fallback when
    // the set can't be read. Eight usable processors give four runs at once.
    long ncpu = sched_getaffinity(0, sizeof usable, &usable) == 0 ? CPU_COUNT(&usable) : sysconf(_SC_NPROCESSORS_ONLN);
    int jobs = std::max<int>(2, static_cast<int>(ncpu / 2));
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        char* end = nullptr;
        // Each option takes a value, so an option at the very end is refused together with the
        // unknown ones.
        if (i + 1 >= argc || (a != "--minutes" && a != "--seed" && a != "--jobs")) {
            usage();
            return 2;
        }
        const char* v = argv[++i];
        if (a == "--minutes") minutes = strtod(v, &end);
        else if (a == "--seed") seed = strtoll(v, &end, 10);
        else jobs = static_cast<int>(strtol(v, &end, 10));
        // end equal to v means no number was read, and a character left at end means text after
        // it, as in "5x".
        if (*end || end == v || minutes <= 0 || jobs < 1 || (a == "--seed" && seed < 0)) {
            fprintf(stderr, "soak: %s %s: not a valid value\n", a.c_str(), v);
            return 2;
        }
    }
    for (const std::string& p : {EMULATOR, WRAPPER, SOAKAPP, CLOCK_SHIM})
        if (access(p.c_str(), R_OK)) {
            fprintf(stderr, "soak: %s is missing; build it first\n", p.c_str());
            return 2;
        }
    // Orphans of the runs come to us, to be reaped.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    signal(SIGINT, on_interrupt);
    signal(SIGTERM, on_interrupt);
    signal(SIGHUP, on_interrupt);
    base_dir = "/tmp/soak-" + std::to_string(getpid());
    fs::create_directories(base_dir);
    can_mount = probe_mount(base_dir);
    // Line buffering holds even when the output goes to a pipe. Text left in the buffer at a fork
    // would otherwise be copied into the child and could appear twice.
    setvbuf(stdout, nullptr, _IOLBF, 0);

    bool one = seed >= 0;
    // Each second starts a block of 1000 seeds, so soaks begun at different moments try different
    // ones: a time ending in 12345 begins at 12345000.
    uint64_t next_seed = one ? static_cast<uint64_t>(seed) : (static_cast<uint64_t>(time(nullptr)) % 100000) * 1000;
    // Limits when runs may start, not when they must end; those under way are waited for.
    double deadline = now() + (one ? 0 : minutes * 60);
    // A run that outlives all its phases and checks is killed.
    const double run_limit = 6 * PHASE_LIMIT;
    struct LIVE {
        uint64_t seed;
        double started;
    };
    std::map<pid_t, LIVE> live;
    std::vector<std::pair<uint64_t, RESULT>> results;
    if (!one) printf("soak: runs for %g minutes, %d at once, from seed %llu; folders in %s\n", minutes, jobs,
                     static_cast<unsigned long long>(next_seed), base_dir.c_str());
    bool started_one = false;
    while (!interrupted) {
        bool more = one ? !started_one : now() < deadline;
        while (more && static_cast<int>(live.size()) < jobs) {
            uint64_t s = next_seed++;
            fs::create_directories(run_dir(s));
            pid_t pid = start_run(s, one, mark_of(s));
            if (pid < 0) break;
            live[pid] = {s, now()};
            started_one = true;
            more = !one && now() < deadline;
        }
        // Nothing is running and nothing more was started, so the soak is over.
        if (live.empty()) break;
        int status;
        pid_t pid = waitpid(-1, &status, WNOHANG);
        // A process id that is not in live belongs to an adopted orphan; collecting it was all it
        // needed.
        if (pid > 0 && live.count(pid)) {
            uint64_t s = live[pid].seed;
            live.erase(pid);
            // Whatever the run left behind is ended before its folder may be removed below.
            kill_marked(mark_of(s));
            RESULT res = read_result(s);
            // A single replayed run prints its violations itself as they occur, so they are not
            // repeated here.
            if (!res.violations.empty() && !one)
                for (const std::string& v : res.violations)
                    printf("seed %llu (%s): %s\n", static_cast<unsigned long long>(s), KIND_NAMES[res.kind], v.c_str());
            results.push_back({s, res});
            if (res.violations.empty()) fs::remove_all(run_dir(s));
            // Looks for the next ended run without the pause, and refills the free place at once.
            continue;
        }
        // The killed run is collected on a later turn and, having written no result, is reported
        // as a violation.
        for (auto& [p, l] : live)
            if (now() - l.started > run_limit) kill(p, SIGKILL);
        pause_s(0.05);
    }
    // Interrupted or done: end every run and everything it started.
    for (auto& [p, l] : live) kill(p, SIGKILL);
    for (auto& [p, l] : live) {
        waitpid(p, nullptr, 0);
        kill_marked(mark_of(l.seed));
    }
    reap_any();
    // A run killed halfway can't unmount its small slot, and the folder can't be removed while
    // something is mounted in it. The slash after base_dir keeps the folder of soak-12 from
    // matching that of soak-123.
    std::string mounts = read_file("/proc/mounts");
    for (const std::string& line : split_lines(mounts)) {
        std::vector<std::string> w = words(line);
        if (w.size() > 1 && w[1].rfind(base_dir + "/", 0) == 0) umount2(w[1].c_str(), MNT_DETACH);
    }

    // The table: per fault kind, runs, faults injected, violations and seeds.
    int runs[KINDS] = {}, faults[KINDS] = {}, bad[KINDS] = {};
    std::vector<uint64_t> seeds[KINDS];
    for (const auto& [s, res] : results) {
        runs[res.kind]++;
        faults[res.kind] += res.injected;
        // Counts runs that had violations, not the violations themselves.
        bad[res.kind] += !res.violations.empty();
        if (!res.violations.empty()) seeds[res.kind].push_back(s);
    }
    printf("\n%-15s %6s %7s %10s  %s\n", "fault", "runs", "faults", "violations", "seeds");
    int total_bad = 0, total_runs = 0;
    for (int k = 0; k < KINDS; k++) {
        std::string list;
        // At most eight seeds are listed for a kind, and dots stand for the rest.
        for (size_t i = 0; i < seeds[k].size() && i < 8; i++) list += (i ? " " : "") + std::to_string(seeds[k][i]);
        if (seeds[k].size() > 8) list += " ...";
        // These two notes explain a row with runs but no faults, which would otherwise look as if
        // the kind had been tested.
        if (k == KILL_KEEPER && runs[k] && !faults[k]) list += "(no keeper process found: skipped)";
        if (k == FULL_DISK && runs[k] && !can_mount) list += "(mount not allowed: skipped)";
        printf("%-15s %6d %7d %10d  %s\n", KIND_NAMES[k], runs[k], faults[k], bad[k], list.c_str());
        total_bad += bad[k];
        total_runs += runs[k];
    }
    printf("%-15s %6d %7s %10d\n", "all", total_runs, "", total_bad);
    if (interrupted) printf("soak: interrupted\n");
    if (total_bad) printf("soak: folders of the runs with violations kept in %s; replay one with --seed N\n", base_dir.c_str());
    else fs::remove_all(base_dir);
    // An interrupted soak also returns 1, since it did not run its course; 2 is kept for bad
    // arguments and missing programs.
    return total_bad || interrupted ? 1 : 0;
}
