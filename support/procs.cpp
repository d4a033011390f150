#include "support/procs.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/prctl.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

double wall_clock_time() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return tv.tv_sec + tv.tv_usec / 1000000.0;
}

double monotonic_time() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

void tamso_sleep(double seconds) {
    if (!(seconds > 0)) return;
    // An absolute target on the monotonic clock: a signal that cuts the
    // sleep short only makes another round, and a step of the wall clock
    // (a laptop waking, a virtual machine resumed) changes nothing.
    struct timespec target;
    clock_gettime(CLOCK_MONOTONIC, &target);
    double whole;
    double fraction = modf(seconds, &whole);
    target.tv_sec += static_cast<time_t>(whole);
    target.tv_nsec += static_cast<long>(fraction * 1e9);
    if (target.tv_nsec >= 1000000000L) {
        target.tv_sec++;
        target.tv_nsec -= 1000000000L;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &target, nullptr) == EINTR) {
    }
}

bool is_finite_number(double x) {
    return std::isfinite(x);
}

// One /proc/<pid>/stat line into rec; false when it does not hold all 39 fields.
static bool parse_stat_line(const char* line, PROC_RECORD& rec) {
    char state;
    int pgrp, session, tty_nr, tpgid, cutime, cstime, priority, nice, num_threads, itrealvalue;
    int rss, exit_signal, processor;
    unsigned long flags, minflt, cminflt, majflt, cmajflt, utime, stime, starttime, vsize, rsslim;
    unsigned long startcode, endcode, startstack, kstkesp, kstkeip, signal, blocked, sigignore;
    unsigned long sigcatch, wchan, nswap, cnswap;
    int n = sscanf(line,
                   "%d (%255[^)]) %c %d %d %d %d %d %lu %lu %lu %lu %lu %lu %lu %d %d %d %d %d %d "
                   "%lu %lu %d %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %d %d",
                   &rec.id, rec.command, &state, &rec.parent_id, &pgrp, &session, &tty_nr, &tpgid,
                   &flags, &minflt, &cminflt, &majflt, &cmajflt, &utime, &stime, &cutime, &cstime,
                   &priority, &nice, &num_threads, &itrealvalue, &starttime, &vsize, &rss, &rsslim,
                   &startcode, &endcode, &startstack, &kstkesp, &kstkeip, &signal, &blocked,
                   &sigignore, &sigcatch, &wchan, &nswap, &cnswap, &exit_signal, &processor);
    if (n != 39) return false;
    rec.virtual_size = static_cast<double>(vsize);
    rec.working_set_size = static_cast<double>(rss) * getpagesize();
    rec.page_fault_count = static_cast<int>(minflt + majflt);
    // The tick rate is taken as 100 a second, as everywhere in the system.
    rec.user_time = utime / 100.0;
    rec.kernel_time = stime / 100.0;
    rec.is_low_priority = priority == 39;
    return true;
}

static bool names_client(const char* command) {
    return strcasestr(command, "tamso") != nullptr;
}

// Reads one stat file; false when it is gone or cannot be parsed.
constexpr size_t STAT_LINE_SIZE = 1024;

// The stat line of a process, at most 1023 bytes, without its newline;
// false when the process is gone.
static bool read_stat_line(int pid, char (&line)[STAT_LINE_SIZE]) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t n = read(fd, line, sizeof line - 1);
    close(fd);
    if (n <= 0) return false;
    line[n] = 0;
    if (char* nl = strchr(line, '\n')) *nl = 0;
    return true;
}

static bool read_proc_record(const char* entry, PROC_RECORD& rec) {
    char line[STAT_LINE_SIZE];
    return read_stat_line(atoi(entry), line) && parse_stat_line(line, rec);
}

int procinfo_setup(PROC_TABLE& table) {
    int self = getpid();
    DIR* dir = opendir("/proc");
    if (!dir) {
        fprintf(stderr, "procinfo_setup(): can't open /proc\n");
        return 0;
    }
    while (struct dirent* entry = readdir(dir)) {
        if (!isdigit(static_cast<unsigned char>(entry->d_name[0]))) continue;
        PROC_RECORD rec;
        if (!read_proc_record(entry->d_name, rec)) continue;
        rec.is_client_process = rec.id == self || names_client(rec.command);
        rec.scanned = false;
        rec.page_fault_rate = 0;
        table.emplace(rec.id, std::move(rec));
    }
    closedir(dir);
    for (auto& [id, rec] : table) {
        auto parent = table.find(rec.parent_id);
        if (parent != table.end()) parent->second.children.push_back(id);
    }
    return 0;
}

bool have_children_lists() {
    if (getenv("TAMSO_NO_CHILDREN_LISTS")) return false;
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%d/children", static_cast<int>(gettid()));
    return access(path, R_OK) == 0;
}

// Appends the numbers of a children file to out; none when it is gone.
static void read_numbers(const char* path, std::vector<int>& out) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, n);
    close(fd);
    const char* p = text.c_str();
    for (;;) {
        char* end;
        long id = strtol(p, &end, 10);
        if (end == p) return;
        out.push_back(static_cast<int>(id));
        p = end;
    }
}

// The children of process pid in ascending order. A child is listed by the
// thread that started it, so every thread's list is read.
static void read_children(int pid, std::vector<int>& out) {
    out.clear();
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/task", pid);
    DIR* dir = opendir(path);
    if (!dir) return;
    while (struct dirent* entry = readdir(dir)) {
        if (!isdigit(static_cast<unsigned char>(entry->d_name[0]))) continue;
        char file[320];
        snprintf(file, sizeof file, "/proc/%d/task/%s/children", pid, entry->d_name);
        read_numbers(file, out);
    }
    closedir(dir);
    std::sort(out.begin(), out.end());
}

// The same order as the table's walk: each process, then its descendants,
// children in ascending order. Without recursion, so that a deep tree does
// not overflow the small stack of the runtime's timer thread; each process
// once, however the lists change while they are read. The processes in
// spared are left out with their descendants.
static void walk_children(int root, std::vector<int>& out, const std::set<int>& spared = {}) {
    std::vector<int> pending = {root}, children;
    std::set<int> seen = spared;
    seen.insert(root);
    while (!pending.empty()) {
        int pid = pending.back();
        pending.pop_back();
        if (pid != root) out.push_back(pid);
        read_children(pid, children);
        for (auto it = children.rbegin(); it != children.rend(); ++it) {
            if (seen.insert(*it).second) pending.push_back(*it);
        }
    }
}

static void visit_descendants(PROC_TABLE& table, int pid, const std::set<int>& spared, std::vector<int>& out) {
    auto it = table.find(pid);
    if (it == table.end() || it->second.scanned) return;
    it->second.scanned = true;
    for (int child : it->second.children) {
        if (spared.count(child)) continue;
        out.push_back(child);
        visit_descendants(table, child, spared, out);
    }
}

// The descendants of pid without the processes in spared and theirs.
static void find_descendants_but(int pid, const std::set<int>& spared, std::vector<int>& out) {
    out.clear();
    if (have_children_lists()) {
        walk_children(pid, out, spared);
        return;
    }
    PROC_TABLE table;
    procinfo_setup(table);
    visit_descendants(table, pid, spared, out);
}

void find_descendants(int pid, std::vector<int>& out) {
    find_descendants_but(pid, {}, out);
}

static double children_cpu_time(PROC_TABLE& table, const PROC_RECORD& rec) {
    double sum = 0;
    for (int id : rec.children) {
        PROC_RECORD& child = table.at(id);
        if (child.scanned) break;
        child.scanned = true;
        sum += child.user_time + child.kernel_time + children_cpu_time(table, child);
    }
    return sum;
}

static double scanned_tree_cpu_time(int pid) {
    PROC_TABLE table;
    procinfo_setup(table);
    auto it = table.find(pid);
    if (it == table.end()) return 0;
    it->second.scanned = true;
    return it->second.user_time + it->second.kernel_time + children_cpu_time(table, it->second);
}

// User plus kernel seconds of one process from its stat line, read after
// the last ')' so that any command name serves; false when it is gone.
static bool read_cpu_time(int pid, double& seconds) {
    char line[STAT_LINE_SIZE];
    if (!read_stat_line(pid, line)) return false;
    const char* fields = strrchr(line, ')');
    unsigned long utime, stime;
    // state, ppid, pgrp, session, tty_nr, tpgid, flags, 4 fault counts, utime, stime
    if (!fields || sscanf(fields + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime,
                          &stime) != 2)
        return false;
    seconds = utime / 100.0 + stime / 100.0;
    return true;
}

double process_tree_cpu_time(int pid) {
    if (!have_children_lists()) return scanned_tree_cpu_time(pid);
    double sum = 0, own;
    if (!read_cpu_time(pid, sum)) return 0;
    std::vector<int> descendants;
    walk_children(pid, descendants);
    for (int id : descendants) {
        if (read_cpu_time(id, own)) sum += own;
    }
    return sum;
}

int stop_or_continue_process(int pid, bool resume) {
    return kill(pid, resume ? SIGCONT : SIGSTOP);
}

static void signal_all(const std::vector<int>& pids, int sig) {
    for (int pid : pids) kill(pid, sig);
}

static void signal_process_tree(int root, bool resume) {
    std::vector<int> descendants;
    find_descendants(root, descendants);
    signal_all(descendants, resume ? SIGCONT : SIGSTOP);
}

void suspend_process_tree(int root) {
    signal_process_tree(root, false);
}

void resume_process_tree(int root) {
    signal_process_tree(root, true);
}

// waitpid only answers for our own children, so this watches the direct
// children among pids (reaping those that ended); the others count as gone.
static bool any_left(const std::vector<int>& pids) {
    for (int pid : pids) {
        if (waitpid(pid, nullptr, WNOHANG) == 0) return true;
    }
    return false;
}

// A child of the calling process, ended or not; nothing is reaped.
static bool is_child(int pid) {
    siginfo_t info = {};
    return waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

void kill_process_tree(int root, int child_pid, const std::set<int>& spared) {
    std::vector<int> descendants;
    find_descendants_but(root, spared, descendants);
    if (child_pid == 0) {
        signal_all(descendants, SIGTERM);
        return;
    }
    kill(child_pid, SIGTERM);
    std::set<int> told = {child_pid};
    for (int i = 0; i < 100; i++) {
        // Our other children are orphans we adopted, before the call or as
        // their parent ended: with no parent left to pass the signal on,
        // they get it from us, once.
        for (int pid : descendants) {
            if (is_child(pid) && told.insert(pid).second) kill(pid, SIGTERM);
        }
        if (!any_left(descendants)) {
            // The task is gone, but what it started and left behind is not.
            signal_all(descendants, SIGTERM);
            return;
        }
        tamso_sleep(0.1);  // the runtime's alarm signal must not cut this short
    }
    signal_all(descendants, SIGTERM);
    find_descendants_but(root, spared, descendants);
    signal_all(descendants, SIGTERM);
}

// Gone; a direct child that ended is reaped here. The zombie of another's
// child is not gone yet: should its parent end first, it comes to us, and
// must be reaped before we end. A negative id names a process group, as
// for kill: ended when no member is left.
static bool has_ended(int pid) {
    if (pid < 0) return kill(pid, 0) != 0 && errno == ESRCH;
    waitpid(pid, nullptr, WNOHANG);
    char stat[STAT_LINE_SIZE];
    if (!read_stat_line(pid, stat)) return true;
    const char* end = strrchr(stat, ')');
    return !end || end[1] != ' ' || end[2] == 'X';
}

static bool all_ended(std::vector<int>& pids) {
    std::erase_if(pids, has_ended);
    return pids.empty();
}

// The descendants of the calling process, then the groups as kill names them.
static void find_targets(const std::vector<int>& groups, std::vector<int>& out) {
    find_descendants(getpid(), out);
    for (int group : groups) out.push_back(-group);
}

// True once a reading of the targets finds no process at all; the ended
// are dropped from pids and our own reaped. A reading that finds ended
// processes only does not do: it misses the children of a process that
// ended while it was read, which passed to us after our list was read.
static bool none_left(const std::vector<int>& groups, std::vector<int>& pids) {
    find_targets(groups, pids);
    bool none_listed = pids.size() == groups.size();
    return all_ended(pids) && none_listed;
}

void end_descendants(double grace, const std::vector<int>& groups) {
    // Listed anew each round, for what one reading misses and for what is
    // forked after it. Each process is told once.
    std::set<int> told;
    std::vector<int> pids;
    for (double deadline = monotonic_time() + grace; monotonic_time() < deadline; tamso_sleep(0.05)) {
        if (none_left(groups, pids)) return;
        for (int pid : pids) {
            if (!told.insert(pid).second) continue;
            kill(pid, SIGTERM);
            kill(pid, SIGCONT);
        }
    }
    // Whatever ignores SIGTERM must not outlive the wrapper on a machine
    // nobody watches.
    for (int i = 0; i < 100; i++) {
        if (none_left(groups, pids)) return;
        signal_all(pids, SIGKILL);
        tamso_sleep(0.02);
    }
}

int make_child_subreaper() {
    if (getenv("TAMSO_NO_SUBREAPER")) return EINVAL;
    return prctl(PR_SET_CHILD_SUBREAPER, 1) == 0 ? 0 : errno;
}

// "/proc/<pid>/task/<pid>/children" into path, by hand: snprintf is not
// safe in a signal handler.
static void children_path(int pid, char* path) {
    char digits[16];
    int len = 0;
    do {
        digits[len++] = static_cast<char>('0' + pid % 10);
        pid /= 10;
    } while (pid > 0);
    char* p = path;
    auto put = [&p](const char* text) {
        while (*text) *p++ = *text++;
    };
    auto put_number = [&] {
        for (int i = len - 1; i >= 0; i--) *p++ = digits[i];
    };
    put("/proc/");
    put_number();
    put("/task/");
    put_number();
    put("/children");
    *p = 0;
}

void kill_descendants_now() {
    // Static: a crash may come with little stack left.
    static int pids[4096];
    static char list[8192];
    int count = 0;
    pids[count++] = getpid();
    for (int next = 0; next < count; next++) {
        char path[64];
        children_path(pids[next], path);
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        ssize_t len = read(fd, list, sizeof list - 1);
        close(fd);
        if (len <= 0) continue;
        list[len] = 0;
        for (const char* p = list; *p && count < 4096;) {
            int child = 0;
            while (*p == ' ' || *p == '\n') p++;
            if (*p < '0' || *p > '9') break;
            while (*p >= '0' && *p <= '9') child = child * 10 + (*p++ - '0');
            kill(child, SIGSTOP);  // so that it forks nothing behind the walk
            pids[count++] = child;
        }
    }
    for (int i = 1; i < count; i++) kill(pids[i], SIGKILL);
}

int nice_value_for_priority(int priority_class) {
    switch (priority_class) {
    case 1: return 19;
    case 2: return 10;
    case 4: return -10;
    case 5: return -16;
    default: return 0;
    }
}
