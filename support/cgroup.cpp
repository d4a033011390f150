#include "support/cgroup.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/procs.h"

// Where the unified (v2) hierarchy is mounted: /sys/fs/cgroup on a pure v2
// host, often /sys/fs/cgroup/unified on a hybrid one; "" when nowhere.
static std::string unified_mount() {
    FILE* f = fopen("/proc/self/mountinfo", "re");
    if (!f) return "";
    char line[4096];
    std::string found;
    while (found.empty() && fgets(line, sizeof line, f)) {
        // id parent major:minor root mount-point options ... - type source ...
        char root[1024], mount_point[1024];
        const char* tail = strstr(line, " - ");
        if (tail && strncmp(tail + 3, "cgroup2 ", 8) == 0 &&
            sscanf(line, "%*d %*d %*s %1023s %1023s", root, mount_point) == 2 && strcmp(root, "/") == 0)
            found = mount_point;
    }
    fclose(f);
    return found;
}

// The calling process's cgroup in the unified hierarchy ("/" for its root),
// from the "0::" line of /proc/self/cgroup; "" when there is none.
static std::string own_cgroup() {
    FILE* f = fopen("/proc/self/cgroup", "re");
    if (!f) return "";
    char line[4096];
    std::string found;
    while (found.empty() && fgets(line, sizeof line, f)) {
        if (strncmp(line, "0::", 3) != 0) continue;
        line[strcspn(line, "\n")] = 0;
        found = line + 3;
    }
    fclose(f);
    return found;
}

static bool write_file(const std::string& path, const char* text) {
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = write(fd, text, strlen(text)) == static_cast<ssize_t>(strlen(text));
    close(fd);
    return ok;
}

static std::string read_small_file(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, n);
    close(fd);
    return text;
}

int make_cgroup(const std::string& dir) {
    return mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST ? 0 : -1;
}

int make_own_sub_cgroup(const std::string& name, std::string& dir, std::string& why) {
    std::string mount = unified_mount();
    if (mount.empty()) {
        why = "no cgroup v2 hierarchy is mounted";
        return -1;
    }
    std::string own = own_cgroup();
    if (own.empty()) {
        why = "the wrapper is in no cgroup v2";
        return -1;
    }
    std::string parent = mount + (own == "/" ? "" : own);
    dir = parent + "/" + name;
    if (make_cgroup(dir) != 0) {
        why = "can't make " + dir + ": " + strerror(errno);
        return -1;
    }
    // A child starts in our cgroup and is moved from there: that needs
    // write access to the procs of both.
    if (access((parent + "/cgroup.procs").c_str(), W_OK) != 0 || access((dir + "/cgroup.procs").c_str(), W_OK) != 0) {
        why = "processes can't be moved into " + dir + ": " + strerror(errno);
        rmdir(dir.c_str());
        return -1;
    }
    if (access((dir + "/cgroup.freeze").c_str(), W_OK) != 0) {
        why = "the kernel can't freeze cgroups";
        rmdir(dir.c_str());
        return -1;
    }
    return 0;
}

void enter_cgroup_now(const char* procs_path) {
    int fd = open(procs_path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    ssize_t ignored = write(fd, "0", 1);  // "0": the writer itself
    (void)ignored;
    close(fd);
}

// dir and every cgroup below it, each before those below it.
static void cgroup_tree(const std::string& dir, std::vector<std::string>& out) {
    out = {dir};
    for (size_t next = 0; next < out.size(); next++) {
        DIR* d = opendir(out[next].c_str());
        if (!d) continue;
        while (struct dirent* e = readdir(d)) {
            if (e->d_type == DT_DIR && e->d_name[0] != '.') out.push_back(out[next] + "/" + e->d_name);
        }
        closedir(d);
    }
}

void list_cgroup_processes(const std::string& dir, std::vector<int>& pids) {
    std::vector<std::string> dirs;
    cgroup_tree(dir, dirs);
    pids.clear();
    for (const std::string& d : dirs) read_numbers((d + "/cgroup.procs").c_str(), pids);
}

void freeze_cgroup(const std::string& dir, bool frozen) {
    write_file(dir + "/cgroup.freeze", frozen ? "1" : "0");
    if (!frozen) return;
    for (double deadline = monotonic_time() + 2; monotonic_time() < deadline; tamso_sleep(0.005)) {
        if (read_small_file(dir + "/cgroup.events").find("frozen 1") != std::string::npos) return;
    }
}

void kill_cgroup_now(const char* kill_path) {
    int fd = open(kill_path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    ssize_t ignored = write(fd, "1", 1);
    (void)ignored;
    close(fd);
}

// Empty when the kernel says so: a process that is still exiting is no
// longer listed, but keeps the cgroup from being removed.
static bool is_populated(const std::string& dir, const std::vector<int>& pids) {
    std::string events = read_small_file(dir + "/cgroup.events");
    if (events.find("populated ") == std::string::npos) return !pids.empty();
    return events.find("populated 1") != std::string::npos;
}

int empty_cgroup(const std::string& dir) {
    std::vector<int> pids;
    list_cgroup_processes(dir, pids);
    int found = static_cast<int>(pids.size());
    bool have_kill = write_file(dir + "/cgroup.kill", "1");
    for (double deadline = monotonic_time() + 2; is_populated(dir, pids) && monotonic_time() < deadline;
         tamso_sleep(0.005)) {
        // A process forked while the list was read is caught next round.
        if (!have_kill) {
            for (int pid : pids) kill(pid, SIGKILL);
        }
        list_cgroup_processes(dir, pids);
    }
    return found;
}

void remove_cgroups(const std::string& dir, bool keep_dir) {
    std::vector<std::string> dirs;
    cgroup_tree(dir, dirs);
    for (size_t i = dirs.size(); i-- > (keep_dir ? 1 : 0);) rmdir(dirs[i].c_str());
}

double cgroup_cpu_time(const std::string& dir) {
    std::string text = read_small_file(dir + "/cpu.stat");
    size_t at = text.find("usage_usec ");
    if (at == std::string::npos) return -1;
    return strtod(text.c_str() + at + 11, nullptr) / 1e6;
}
