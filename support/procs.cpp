#include "support/procs.h"

#include "support/cgroup.h"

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
#include <sys/stat.h>
#include <sys/syscall.h>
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

// The fields of a stat line after the command, which stands in parentheses
// and may itself hold ")" or blanks: they begin after the last ')'. Null
// when there is none.
static const char* fields_after_command(const char* line) {
    const char* close = strrchr(line, ')');
    return close ? close + 1 : nullptr;
}

// One /proc/<pid>/stat line into rec; false when it does not hold all 39 fields.
static bool parse_stat_line(const char* line, PROC_RECORD& rec) {
    const char* open = strchr(line, '(');
    const char* fields = fields_after_command(line);
    if (!open || !fields || fields <= open) return false;
    rec.id = atoi(line);
    size_t len = std::min<size_t>(fields - open - 2, sizeof rec.command - 1);
    memcpy(rec.command, open + 1, len);
    rec.command[len] = 0;
    char state;
    int pgrp, session, tty_nr, tpgid, priority, nice, num_threads, itrealvalue;
    int rss, exit_signal, processor;
    long cutime, cstime;
    unsigned long flags, minflt, cminflt, majflt, cmajflt, utime, stime, starttime, vsize, rsslim;
    unsigned long startcode, endcode, startstack, kstkesp, kstkeip, signal, blocked, sigignore;
    unsigned long sigcatch, wchan, nswap, cnswap;
    int n = sscanf(fields,
                   " %c %d %d %d %d %d %lu %lu %lu %lu %lu %lu %lu %ld %ld %d %d %d %d "
                   "%lu %lu %d %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %d %d",
                   &state, &rec.parent_id, &pgrp, &session, &tty_nr, &tpgid,
                   &flags, &minflt, &cminflt, &majflt, &cmajflt, &utime, &stime, &cutime, &cstime,
                   &priority, &nice, &num_threads, &itrealvalue, &starttime, &vsize, &rss, &rsslim,
                   &startcode, &endcode, &startstack, &kstkesp, &kstkeip, &signal, &blocked,
                   &sigignore, &sigcatch, &wchan, &nswap, &cnswap, &exit_signal, &processor);
    if (n != 37) return false;
    rec.virtual_size = static_cast<double>(vsize);
    rec.working_set_size = static_cast<double>(rss) * getpagesize();
    rec.page_fault_count = static_cast<int>(minflt + majflt);
    // The tick rate is taken as 100 a second, as everywhere in the system.
    rec.user_time = utime / 100.0;
    rec.kernel_time = stime / 100.0;
    rec.ended_children_time = (cutime + cstime) / 100.0;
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

static int left_out_pid = 0;

void leave_out_of_trees(int pid) {
    left_out_pid = pid;
}

bool have_children_lists() {
    if (getenv("TAMSO_NO_CHILDREN_LISTS")) return false;
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%d/children", static_cast<int>(gettid()));
    return access(path, R_OK) == 0;
}

void read_numbers(const char* path, std::vector<int>& out) {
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
    if (left_out_pid) seen.insert(left_out_pid);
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

// The table's walk: each process, then its descendants, children in
// ascending order; each process once. Iterative like walk_children.
static void table_descendants(PROC_TABLE& table, int pid, const std::set<int>& spared, std::vector<int>& out) {
    std::vector<int> pending = {pid};
    while (!pending.empty()) {
        auto it = table.find(pending.back());
        pending.pop_back();
        if (it == table.end() || it->second.scanned) continue;
        it->second.scanned = true;
        if (it->first != pid) out.push_back(it->first);
        const std::vector<int>& children = it->second.children;
        for (auto child = children.rbegin(); child != children.rend(); ++child) {
            if (!spared.count(*child) && *child != left_out_pid) pending.push_back(*child);
        }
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
    table_descendants(table, pid, spared, out);
}

void find_descendants(int pid, std::vector<int>& out) {
    find_descendants_but(pid, {}, out);
}

// A process's own time and that of the children it reaped.
static double record_cpu_time(const PROC_RECORD& rec) {
    return rec.user_time + rec.kernel_time + rec.ended_children_time;
}

static double scanned_tree_cpu_time(int pid) {
    PROC_TABLE table;
    procinfo_setup(table);
    auto it = table.find(pid);
    if (it == table.end()) return 0;
    double sum = record_cpu_time(it->second);
    std::vector<int> descendants;
    table_descendants(table, pid, {}, descendants);
    for (int id : descendants) sum += record_cpu_time(table.at(id));
    return sum;
}

// User plus kernel seconds of one process and of the children it reaped
// (utime, stime, cutime, cstime); false when it is gone.
static bool read_cpu_time(int pid, double& seconds) {
    char line[STAT_LINE_SIZE];
    if (!read_stat_line(pid, line)) return false;
    const char* fields = fields_after_command(line);
    unsigned long utime, stime;
    long cutime, cstime;
    // state, ppid, pgrp, session, tty_nr, tpgid, flags, 4 fault counts, then the four times
    if (!fields || sscanf(fields, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu %ld %ld", &utime,
                          &stime, &cutime, &cstime) != 4)
        return false;
    seconds = (utime + stime + cutime + cstime) / 100.0;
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

// True when the NUL-separated environment block holds an entry that
// begins with prefix.
static bool environment_has(const std::string& block, const std::string& prefix) {
    for (size_t at = 0; at < block.size(); at = block.find('\0', at) + 1) {
        if (block.compare(at, prefix.size(), prefix) == 0) return true;
        if (block.find('\0', at) == std::string::npos) break;
    }
    return false;
}

void find_marked_processes(const std::string& prefix, std::vector<int>& out) {
    out.clear();
    DIR* dir = opendir("/proc");
    if (!dir) return;
    int self = getpid();
    while (struct dirent* entry = readdir(dir)) {
        if (!isdigit(static_cast<unsigned char>(entry->d_name[0]))) continue;
        int pid = atoi(entry->d_name);
        char path[64];
        snprintf(path, sizeof path, "/proc/%d/environ", pid);
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st;
        std::string block;
        if (pid != self && fstat(fd, &st) == 0 && st.st_uid == geteuid()) {
            char buf[4096];
            ssize_t n;
            while ((n = read(fd, buf, sizeof buf)) > 0) block.append(buf, n);
        }
        close(fd);
        if (environment_has(block, prefix)) out.push_back(pid);
    }
    closedir(dir);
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

void wait_until_stopped(const std::vector<int>& pids, double limit) {
    auto stopped = [](int pid) {
        char line[STAT_LINE_SIZE];
        if (!read_stat_line(pid, line)) return true;
        const char* fields = fields_after_command(line);
        return !fields || strchr("TtZX", fields[1]) != nullptr;
    };
    for (double deadline = monotonic_time() + limit; monotonic_time() < deadline; tamso_sleep(0.002)) {
        if (std::all_of(pids.begin(), pids.end(), stopped)) return;
    }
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
    const char* fields = fields_after_command(stat);
    return !fields || fields[0] != ' ' || fields[1] == 'X';
}

static bool all_ended(std::vector<int>& pids) {
    std::erase_if(pids, has_ended);
    return pids.empty();
}

// The processes that list_more gives, the descendants of the calling
// process, then the groups as kill names them.
static void find_targets(const std::vector<int>& groups, void (*list_more)(std::vector<int>&),
                         std::vector<int>& out) {
    out.clear();
    if (list_more) list_more(out);
    std::vector<int> descendants;
    find_descendants(getpid(), descendants);
    out.insert(out.end(), descendants.begin(), descendants.end());
    for (int group : groups) out.push_back(-group);
}

// True once a reading of the targets finds no process at all; the ended
// are dropped from pids and our own reaped. A reading that finds ended
// processes only does not do: it misses the children of a process that
// ended while it was read, which passed to us after our list was read.
static bool none_left(const std::vector<int>& groups, void (*list_more)(std::vector<int>&),
                      std::vector<int>& pids) {
    find_targets(groups, list_more, pids);
    bool none_listed = pids.size() == groups.size();
    return all_ended(pids) && none_listed;
}

void term_then_kill_descendants(double grace, const std::vector<int>& groups, void (*list_more)(std::vector<int>&)) {
    // Listed anew each round, for what one reading misses and for what is
    // forked after it. Each process is told once.
    std::set<int> told;
    std::vector<int> pids;
    for (double deadline = monotonic_time() + grace; monotonic_time() < deadline; tamso_sleep(0.05)) {
        if (none_left(groups, list_more, pids)) return;
        for (int pid : pids) {
            if (!told.insert(pid).second) continue;
            kill(pid, SIGTERM);
            kill(pid, SIGCONT);
        }
    }
    // Whatever ignores SIGTERM must not outlive the wrapper on a machine
    // nobody watches.
    for (int i = 0; i < 100; i++) {
        if (none_left(groups, list_more, pids)) return;
        signal_all(pids, SIGKILL);
        tamso_sleep(0.02);
    }
}

void kill_tree_rest(int root, const std::set<int>& spared, const std::vector<int>& groups) {
    std::vector<int> pids;
    for (int round = 0; round < 100; round++, tamso_sleep(0.02)) {
        find_descendants_but(root, spared, pids);
        for (int group : groups) pids.push_back(-group);
        if (all_ended(pids)) return;
        signal_all(pids, SIGKILL);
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

static char crash_kill_path[1024];
static char crash_marker[256];
static int crash_keeper_pipe = -1, crash_keeper_pid = -1;

void wait_for_keeper_on_crash(int pipe_fd, int pid) {
    crash_keeper_pipe = pipe_fd;
    crash_keeper_pid = pid;
}

// One pass of the kills misses what a process of the job forks meanwhile,
// and those it killed may still be dying: the keeper's rounds end the
// rest, and a crash that exited before them would leave the job running
// behind its exit. Bounded: the keeper's rounds last two seconds.
static void wait_for_keeper() {
    if (crash_keeper_pipe < 0 || crash_keeper_pid <= 0) return;
    close(crash_keeper_pipe);
    struct timespec tick = {0, 10 * 1000 * 1000};
    for (int i = 0; i < 500; i++) {
        int r = waitpid(crash_keeper_pid, nullptr, WNOHANG);
        if (r == crash_keeper_pid || (r < 0 && errno != EINTR)) return;
        nanosleep(&tick, nullptr);
    }
}

void kill_descendants_on_crash_also(const std::string& cgroup_dir, const std::string& marker_prefix) {
    std::string path = cgroup_dir.empty() ? "" : cgroup_dir + "/cgroup.kill";
    if (path.size() < sizeof crash_kill_path) strcpy(crash_kill_path, path.c_str());
    if (marker_prefix.size() < sizeof crash_marker) strcpy(crash_marker, marker_prefix.c_str());
}

// The number that a /proc entry's name is; 0 for any other name.
static int pid_of_name(const char* name) {
    int pid = 0;
    for (; *name; name++) {
        if (*name < '0' || *name > '9') return 0;
        pid = pid * 10 + (*name - '0');
    }
    return pid;
}

// True when the environment of pid, read in pieces, has an entry that
// begins with crash_marker; system calls only.
static bool carries_crash_marker(int pid) {
    static char path[64], block[8192];
    children_path(pid, path);
    strcpy(strstr(path, "/task/"), "/environ");
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    bool found = false;
    if (fstat(fd, &st) == 0 && st.st_uid == geteuid()) {
        size_t len = strlen(crash_marker), matched = 0;
        bool in_prefix = true;  // at an entry's start, or still matching it
        ssize_t n;
        while (!found && (n = read(fd, block, sizeof block)) > 0) {
            for (ssize_t i = 0; i < n && !found; i++) {
                if (block[i] == 0) {
                    matched = 0;
                    in_prefix = true;
                } else if (in_prefix && block[i] == crash_marker[matched]) {
                    found = ++matched == len;
                } else {
                    in_prefix = false;
                }
            }
        }
    }
    close(fd);
    return found;
}

// SIGKILL to the processes that carry crash_marker, wherever they are.
static void kill_marked_on_crash() {
    int dir = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    static char entries[8192];
    long n;
    int self = getpid();
    while ((n = syscall(SYS_getdents64, dir, entries, sizeof entries)) > 0) {
        for (long at = 0; at < n;) {
            struct dirent64* e = reinterpret_cast<struct dirent64*>(entries + at);
            at += e->d_reclen;
            int pid = pid_of_name(e->d_name);
            if (pid > 0 && pid != self && pid != left_out_pid && carries_crash_marker(pid)) kill(pid, SIGKILL);
        }
    }
    close(dir);
}

void kill_descendants_on_crash() {
    // Static: a crash may come with little stack left.
    constexpr int MAX_PIDS = 65536;
    static int pids[MAX_PIDS];
    static char list[8192];
    int count = 0;
    auto add = [&count](int child) {
        if (count >= MAX_PIDS || child == left_out_pid) return;
        kill(child, SIGSTOP);  // so that it forks nothing behind the walk
        pids[count++] = child;
    };
    pids[count++] = getpid();
    for (int next = 0; next < count; next++) {
        char path[64];
        children_path(pids[next], path);
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        // The kernel gives a page of the list per read: read to its end,
        // a number cut between two reads carried over.
        int child = -1;
        ssize_t len;
        while ((len = read(fd, list, sizeof list)) > 0) {
            for (ssize_t i = 0; i < len; i++) {
                char c = list[i];
                if (c >= '0' && c <= '9') {
                    child = (child < 0 ? 0 : child * 10) + (c - '0');
                } else if (child >= 0) {
                    add(child);
                    child = -1;
                }
            }
        }
        if (child >= 0) add(child);
        close(fd);
    }
    for (int i = 1; i < count; i++) kill(pids[i], SIGKILL);
    if (crash_kill_path[0]) kill_cgroup_now(crash_kill_path);
    if (crash_marker[0]) kill_marked_on_crash();
    wait_for_keeper();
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
