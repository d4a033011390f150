// The cgroup way of keeping a job's processes beside the tree walk, over
// the same 20 sleeping children, in one run:
//   per pass:    cgroup_cpu_time of their cgroup, process_tree_cpu_time of ours;
//   per start:   fork, enter the cgroup, exec and wait for /bin/true, against
//                the same without the cgroup (and the cgroup's mkdir/rmdir);
//   per suspend: freeze and thaw the cgroup, suspend_process_tree and
//                resume_process_tree.
// Where no cgroup can be made it says so and measures nothing.
#include <csignal>
#include <cstdio>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "support/cgroup.h"
#include "support/procs.h"

constexpr int CHILDREN = 20;

template <typename F>
static double microseconds_each(int rounds, F f) {
    double start = monotonic_time();
    for (int i = 0; i < rounds; i++) f();
    return (monotonic_time() - start) / rounds * 1e6;
}

static void run_true(const std::string& procs) {
    pid_t pid = fork();
    if (pid == 0) {
        if (!procs.empty()) enter_cgroup_now(procs.c_str());
        execl("/bin/true", "true", static_cast<char*>(nullptr));
        _exit(127);
    }
    waitpid(pid, nullptr, 0);
}

int main() {
    std::string dir, why;
    if (make_own_sub_cgroup("tamso-bench-" + std::to_string(getpid()), dir, why) != 0) {
        printf("no cgroup: %s\n", why.c_str());
        return 0;
    }
    std::string procs = dir + "/cgroup.procs";
    std::vector<pid_t> children;
    for (int i = 0; i < CHILDREN; i++) {
        pid_t pid = fork();
        if (pid == 0) {
            enter_cgroup_now(procs.c_str());
            pause();
            _exit(0);
        }
        children.push_back(pid);
    }
    tamso_sleep(0.2);
    double pass_cgroup = microseconds_each(2000, [&] { cgroup_cpu_time(dir); });
    double pass_tree = microseconds_each(2000, [] { process_tree_cpu_time(getpid()); });
    std::string sub = dir + "/start";
    double start_cgroup = microseconds_each(200, [&] { run_true(procs); });
    double start_plain = microseconds_each(200, [] { run_true(""); });
    double start_mkdir = microseconds_each(200, [&] {
        make_cgroup(sub);
        rmdir(sub.c_str());
    });
    double suspend_cgroup = microseconds_each(200, [&] {
        freeze_cgroup(dir, true);
        freeze_cgroup(dir, false);
    });
    double suspend_tree = microseconds_each(200, [] {
        suspend_process_tree(getpid());
        resume_process_tree(getpid());
    });
    for (pid_t pid : children) kill(pid, SIGKILL);
    for (pid_t pid : children) waitpid(pid, nullptr, 0);
    empty_cgroup(dir);
    remove_cgroups(dir, false);
    printf("per pass: cgroup %.1f us, tree walk %.1f us (%d processes)\n", pass_cgroup, pass_tree, CHILDREN);
    printf("per start: into the cgroup %.1f us, plain %.1f us, mkdir+rmdir %.1f us\n", start_cgroup, start_plain,
           start_mkdir);
    printf("per suspend: freeze+thaw %.1f us, tree signals %.1f us\n", suspend_cgroup, suspend_tree);
    return 0;
}
