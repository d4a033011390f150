// Every process of a job is kept, counted and ended, whichever way holds
// them: the job's cgroup, or the environment marker (with the subreaper, and
// without it as on qemu-user), even when the wrapper itself is killed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "tests/e2e/e2e.h"

struct WAY {
    const char* name;
    std::vector<const char*> settings;
};
static void PrintTo(const WAY& w, std::ostream* os) { *os << w.name; }

static const WAY CGROUP = {"cgroup", {}};
static const WAY WAYS[] = {CGROUP, {"marker", {"TAMSO_NO_CGROUP"}},
                           {"marker_without_subreaper", {"TAMSO_NO_CGROUP", "TAMSO_NO_SUBREAPER"}}};

static const char* CGROUP_LINE = "processes are kept in cgroup ";

// The way's settings for the life of one test.
class KeptProcesses : public testing::TestWithParam<WAY> {
protected:
    void SetUp() override {
        for (const char* name : GetParam().settings) setenv(name, "1", 1);
    }
    void TearDown() override {
        for (const char* name : GetParam().settings) unsetenv(name);
    }
    bool cgroup_way() const { return GetParam().settings.empty(); }
    // The log said the way this test is for; a host without cgroups skips.
    void expect_way(const E2E_RUN& r) {
        bool in_cgroup = r.stderr_txt().find(CGROUP_LINE) != std::string::npos;
        if (cgroup_way() && !in_cgroup) GTEST_SKIP() << "no cgroup here: " << r.stderr_txt();
        EXPECT_EQ(in_cgroup, cgroup_way()) << r.stderr_txt();
    }
};

static double seconds_since(double start) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9 - start;
}
static double now() { return seconds_since(0); }

// Waits up to limit seconds for count processes mentioning tag.
// Each look reads every process's command line: with thousands of them
// it costs the machine, so a count in the thousands is looked for less often.
static bool wait_for_processes(const std::string& tag, size_t count, double limit) {
    useconds_t pause = count > 100 ? 500000 : 50000;
    for (double until = now() + limit; now() < until; usleep(pause))
        if (processes_mentioning(tag).size() >= count) return true;
    return false;
}

// The number in a slot file once it is there, up to limit seconds; 0 if not.
static int wait_for_number(const std::string& path, double limit) {
    for (double until = now() + limit; now() < until; usleep(50000)) {
        int n = atoi(read_file(path).c_str());
        if (n > 0) return n;
    }
    return 0;
}

// A shell task that tells its parent's pid, the wrapper's, in wrapper.pid,
// then becomes testapp with args; once the slot has a file "again", it
// only exits.
static std::string wrapper_telling_task(const std::string& args) {
    return task("<application>sh</application><command_line>-c \"echo $PPID &gt; wrapper.pid; test -e again "
                "&amp;&amp; exit 0; exec " TAMSO_APPS "/testapp " + args + "\"</command_line>");
}

static E2E_JOB shell_job(const std::string& body) {
    E2E_JOB j(job(body));
    j.write("sh", "<soft_link>/bin/sh</soft_link>\n");
    return j;
}

static std::string new_slot(const E2E_JOB& j) {
    std::string slot = j.dir + ".slot";
    if (mkdir(slot.c_str(), 0777) != 0) abort();
    return slot;
}

TEST_P(KeptProcesses, KilledWrapperLeavesNothingOfItsJob) {
    std::string tag = unique_tag();
    E2E_JOB j = shell_job(wrapper_telling_task("--detach --sleep 100 " + tag));
    std::string slot = new_slot(j);
    double killed_at = 0;
    std::thread killer([&] {
        int wrapper = wait_for_number(slot + "/wrapper.pid", 20);
        // the task and its worker, in a session of its own
        bool both = wait_for_processes(tag, 2, 10);
        if (wrapper > 0) kill(wrapper, SIGKILL);
        killed_at = now();
        EXPECT_TRUE(both);
    });
    E2E_RUN r = run_job(j, {"--timeout", "60"}, {}, slot);
    killer.join();
    expect_way(r);
    EXPECT_EQ(r.field("leftover_processes"), nlohmann::json::array()) << r.json;
    while (now() < killed_at + 2) usleep(50000);
    EXPECT_TRUE(processes_mentioning(tag).empty());
    EXPECT_NE(r.stderr_txt().find("keeper: the wrapper died; ended "), std::string::npos) << r.stderr_txt();
}

// The keeper's own pid: the wrapper's child that is a wrapper too.
static int keeper_of(int wrapper) {
    std::string children = read_file("/proc/" + std::to_string(wrapper) + "/task/" + std::to_string(wrapper) +
                                     "/children");
    for (const char* p = children.c_str(); *p;) {
        char* end;
        long pid = strtol(p, &end, 10);
        if (end == p) break;
        p = end;
        if (read_file("/proc/" + std::to_string(pid) + "/cmdline").find("wrapper") != std::string::npos) return pid;
    }
    return 0;
}

// The first start runs without a client, as the test's own child, so that
// what it leaves is nobody's descendant; wrapper and keeper are killed at
// once. The second start, under the client, ends the leftovers first.
TEST_P(KeptProcesses, StartEndsWhatAnEarlierStartLeft) {
    std::string tag = unique_tag();
    E2E_JOB j = shell_job(wrapper_telling_task("--detach --sleep 100 " + tag) + task(app("--sleep 0.5")));
    std::string slot = new_slot(j);
    ASSERT_EQ(system(("cp -a '" + j.dir + "/.' '" + slot + "/'").c_str()), 0);
    pid_t first = fork();
    if (first == 0) {
        if (chdir(slot.c_str()) != 0) _exit(127);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        execl(TAMSO_BIN "/wrapper/wrapper", "wrapper", static_cast<char*>(nullptr));
        _exit(127);
    }
    int wrapper = wait_for_number(slot + "/wrapper.pid", 20);
    ASSERT_TRUE(wait_for_processes(tag, 2, 10));
    int keeper = keeper_of(wrapper);
    ASSERT_GT(keeper, 0);
    kill(keeper, SIGKILL);
    kill(first, SIGKILL);
    waitpid(first, nullptr, 0);
    usleep(300000);
    size_t left = processes_mentioning(tag).size();
    ASSERT_GE(left, 1u);  // the worker at least, an orphan of init now
    write_file(slot + "/again", "");

    E2E_RUN r = run_job(j, {"--timeout", "60"}, {}, slot);
    expect_way(r);
    std::string log = r.stderr_txt();
    std::string line = "ended " + std::to_string(left) + " processes left by an earlier start of this job\n";
    size_t said = log.find(line), second_start = log.rfind("wrapper (");
    ASSERT_NE(said, std::string::npos) << log;
    EXPECT_LT(second_start, said);
    EXPECT_LT(said, log.find("wrapper: running", second_start)) << log;
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_TRUE(processes_mentioning(tag).empty());
}

TEST_P(KeptProcesses, PidHoppingChainEndsWithTheJob) {
    std::string tag = unique_tag();
    E2E_JOB j(job(task(app("--hop 20 " + tag))));
    E2E_RUN r = run_job(j, {"--timeout", "60"});
    expect_way(r);
    EXPECT_EQ(r.exit_status, 0) << r.stderr_txt();
    EXPECT_EQ(r.field("leftover_processes"), nlohmann::json::array()) << r.json;
    EXPECT_TRUE(processes_mentioning(tag).empty());
    EXPECT_LT(r.elapsed(), 20);
}

TEST_P(KeptProcesses, TaskIgnoringTermIsGoneAfterTheGrace) {
    std::string tag = unique_tag();
    // The second task looks for the first one's processes; "[-]" keeps the
    // pattern from matching the shell's own command line.
    std::string pattern = tag;
    pattern.replace(0, 1, "[-]");
    E2E_JOB j = shell_job(task(app("--ignore-term --detach --sleep 100 " + tag) + "<time_limit>2</time_limit>") +
                          task("<application>sh</application><command_line>-c \"pgrep -f -- '" + pattern +
                               "' &gt; others.txt; true\"</command_line>"));
    E2E_RUN r = run_job(j, {"--timeout", "60"});
    expect_way(r);
    EXPECT_EQ(r.exit_status, 0) << r.stderr_txt();
    EXPECT_TRUE(r.has("others.txt"));
    EXPECT_EQ(r.file("others.txt"), "");
    EXPECT_TRUE(processes_mentioning(tag).empty());
}

TEST_P(KeptProcesses, CrashWithTwoThousandChildrenLeavesNone) {
    // Thousands of processes load the machine, and every look at the
    // process table (the wrapper's, the emulator's, this test's) reads them
    // all: the cases take turns, so that two do not starve a third.
    int turn = open("/tmp/tamso-e2e-two-thousand.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    ASSERT_GE(turn, 0);
    ASSERT_EQ(flock(turn, LOCK_EX), 0);
    std::string tag = unique_tag();
    E2E_JOB j = shell_job(wrapper_telling_task("--children 2000 --sleep 100 " + tag));
    std::string slot = new_slot(j);
    double crashed_at = 0;
    std::thread crasher([&] {
        int wrapper = wait_for_number(slot + "/wrapper.pid", 20);
        // Two thousand forks take a while on a small machine, under the
        // sanitizers most of all.
        bool all = wait_for_processes(tag, 2001, 60);
        if (wrapper > 0) kill(wrapper, SIGSEGV);
        crashed_at = now();
        EXPECT_TRUE(all);
    });
    E2E_RUN r = run_job(j, {"--timeout", "120"}, {}, slot);
    crasher.join();
    expect_way(r);
    EXPECT_EQ(r.field("leftover_processes"), nlohmann::json::array()) << r.json.substr(0, 2000);
    while (now() < crashed_at + 2) usleep(50000);
    EXPECT_TRUE(processes_mentioning(tag).empty());
    close(turn);
}

// The job's CPU figure as its last checkpoint keeps it.
static double checkpoint_cpu(const E2E_RUN& r) {
    double cpu = -1;
    sscanf(r.file("wrapper_checkpoint.txt").c_str(), "%*d %lf", &cpu);
    return cpu;
}

// The sum of the "cpu:" lines a task's processes printed.
static double printed_cpu(const std::string& out) {
    double sum = 0;
    for (size_t at = out.find("cpu:"); at != std::string::npos; at = out.find("cpu:", at + 1))
        sum += atof(out.c_str() + at + 4);
    return sum;
}

TEST_P(KeptProcesses, BusyLoopAtItsTimeLimitIsCreditedWhatItUsed) {
    E2E_JOB j(job(task(app("--cpu-on-term used.txt --burn 100") + "<time_limit>3</time_limit>")));
    E2E_RUN r = run_job(j, {"--timeout", "60"});
    expect_way(r);
    ASSERT_EQ(r.exit_status, 0) << r.stderr_txt();
    // On a busy machine the loop gets only a share of its three seconds;
    // whatever it got must be credited (a lost figure reads 0).
    double used = atof(r.file("used.txt").c_str());
    EXPECT_GT(used, 0.15);
    EXPECT_NEAR(checkpoint_cpu(r), used, 0.1) << r.stderr_txt();
}

TEST_P(KeptProcesses, EndedChildrenCountAtTheCheckpoints) {
    E2E_JOB j = shell_job(task("<application>sh</application><command_line>-c \"" TAMSO_APPS
                               "/testapp --burn 1 --print-cpu; " TAMSO_APPS "/testapp --burn 1 --print-cpu; " TAMSO_APPS
                               "/testapp --write ck 1 --sleep 3\"</command_line><stdout_filename>out.txt"
                               "</stdout_filename><checkpoint_filename>ck</checkpoint_filename>"));
    E2E_RUN r = run_job(j, {"--timeout", "60"});
    expect_way(r);
    ASSERT_EQ(r.exit_status, 0) << r.stderr_txt();
    double children = printed_cpu(r.file("out.txt"));
    EXPECT_GT(children, 1.9);
    // The checkpoint the task made before its end: the first non-zero figure.
    double at_checkpoint = 0;
    for (const E2E_STATUS& s : r.status) {
        if (s.checkpoint_cpu_time > 0) {
            at_checkpoint = s.checkpoint_cpu_time;
            break;
        }
    }
    EXPECT_GE(at_checkpoint, children - 0.05);
    EXPECT_LT(at_checkpoint, children + 0.3);
}

TEST_P(KeptProcesses, TaskEndCountsUserAndSystemTime) {
    E2E_JOB j(job(task(app("--burn-system 1.5 --print-cpu") + "<stdout_filename>out.txt</stdout_filename>")));
    E2E_RUN r = run_job(j, {"--timeout", "60"});
    expect_way(r);
    ASSERT_EQ(r.exit_status, 0) << r.stderr_txt();
    double used = printed_cpu(r.file("out.txt"));
    EXPECT_GT(used, 1.4);
    EXPECT_GE(checkpoint_cpu(r), used - 0.02);
    EXPECT_LT(checkpoint_cpu(r), used + 0.2);
}

TEST_P(KeptProcesses, CheckpointFileMadeAfterTheStartIsTheFirstCheckpoint) {
    E2E_JOB j(job(task(app("--burn 0.5 --write ck 1 --sleep 3") + "<checkpoint_filename>ck</checkpoint_filename>")));
    E2E_RUN r = run_job(j, {"--timeout", "60"});
    expect_way(r);
    ASSERT_EQ(r.exit_status, 0) << r.stderr_txt();
    ASSERT_FALSE(r.status.empty());
    double end = r.status.back().t;
    bool seen = std::any_of(r.status.begin(), r.status.end(), [&](const E2E_STATUS& s) {
        return s.t < end - 1.5 && s.checkpoint_cpu_time >= 0.45;
    });
    EXPECT_TRUE(seen);
}

INSTANTIATE_TEST_SUITE_P(E2E, KeptProcesses, testing::ValuesIn(WAYS), testing::PrintToStringParamName());

// With the cgroup: frozen as one, so that a task forking all the time
// cannot slip a process out between rounds of signals, multi_process or not.
class FrozenJob : public testing::TestWithParam<bool> {};

// CPU seconds of each process mentioning tag.
static std::map<int, double> cpu_of(const std::string& tag) {
    std::map<int, double> out;
    for (int pid : processes_mentioning(tag)) {
        std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
        size_t close = stat.rfind(')');
        unsigned long utime = 0, stime = 0;
        if (close != std::string::npos &&
            sscanf(stat.c_str() + close + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime,
                   &stime) == 2)
            out[pid] = (utime + stime) / 100.0;
    }
    return out;
}

TEST_P(FrozenJob, ForkingTaskGainsNoCpuWhileSuspended) {
    std::string tag = unique_tag();
    E2E_JOB j(job(task(app("--fork-loop 6 " + tag) + (GetParam() ? "<multi_process/>" : ""))));
    std::map<int, double> early, late;
    double start = now();
    std::thread watcher([&] {
        while (seconds_since(start) < 3.5) usleep(20000);
        early = cpu_of(tag);
        while (seconds_since(start) < 5.5) usleep(20000);
        late = cpu_of(tag);
    });
    E2E_RUN r = run_job(j, {"--timeout", "60", "--at", "2.5:suspend", "--at", "6:resume"});
    watcher.join();
    if (r.stderr_txt().find(CGROUP_LINE) == std::string::npos) GTEST_SKIP() << "no cgroup here";
    EXPECT_EQ(r.exit_status, 0) << r.stderr_txt();
    ASSERT_GT(early.size(), 1u);
    EXPECT_EQ(late.size(), early.size());
    for (auto [pid, cpu] : early) EXPECT_EQ(late[pid], cpu) << pid;
    EXPECT_TRUE(processes_mentioning(tag).empty());
}

INSTANTIATE_TEST_SUITE_P(E2E, FrozenJob, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& p) { return p.param ? "multi_process" : "single"; });

// The job's CPU figure is its cgroup's count: a second task reads the
// first one's cpu.stat from its own cgroup's neighbour.
TEST(CgroupCpu, TaskFigureIsItsCgroupsUsage) {
    E2E_JOB j = shell_job(task(app("--burn 2")) +
                          task("<application>sh</application><command_line>-c \"m=$(grep ' - cgroup2 ' "
                               "/proc/self/mountinfo | cut -d' ' -f5); c=$(sed -n 's/^0:://p' /proc/self/cgroup); "
                               "cat $m$(dirname $c)/1/cpu.stat &gt; usage.txt\"</command_line>"));
    E2E_RUN r = run_job(j, {"--timeout", "60"});
    if (r.stderr_txt().find(CGROUP_LINE) == std::string::npos) GTEST_SKIP() << "no cgroup here";
    ASSERT_EQ(r.exit_status, 0) << r.stderr_txt();
    std::string usage = r.file("usage.txt");
    size_t at = usage.find("usage_usec ");
    ASSERT_NE(at, std::string::npos) << usage;
    double cgroup = atof(usage.c_str() + at + 11) / 1e6;
    EXPECT_GT(cgroup, 1.9);
    EXPECT_NEAR(checkpoint_cpu(r), cgroup, cgroup * 0.02);
}
