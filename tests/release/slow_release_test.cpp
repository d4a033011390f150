// The files of dist/ (./run release) as volunteers' hosts run them: each
// under this build's client emulator, natively or under qemu-user, the
// x86_64 one also inside a minimal Debian 11 root, whose C library is older
// than the one it was linked with. The demo's tasks are shell scripts, which
// run natively either way. A test whose file or tool is missing is skipped.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/version.h"
#include "tests/e2e/e2e.h"

namespace {

struct PLATFORM {
    const char* name;
    const char* runner;  // the qemu-user program that runs it here; "" for natively
};

void PrintTo(const PLATFORM& p, std::ostream* out) { *out << p.name; }

const PLATFORM platforms[] = {
    {"x86_64", ""},
    {"i686", "/usr/bin/qemu-i386-static"},
    {"aarch64", "/usr/bin/qemu-aarch64-static"},
    {"armhf", "/usr/bin/qemu-arm-static"},
};

const std::string debian11_root = TAMSO_TOP "/build-release/debian11";

std::string release_file(const PLATFORM& p) {
    return TAMSO_TOP "/dist/wrapper-" + std::string(TAMSO_VERSION) + "-" + p.name;
}

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Why the platform's file cannot be run here, or "".
std::string missing(const PLATFORM& p) {
    if (!exists(release_file(p))) return "no " + release_file(p) + " (./run release makes it)";
    if (*p.runner && !exists(p.runner)) return std::string("no ") + p.runner + " (package qemu-user-static)";
    return "";
}

void write_script(const std::string& path, const std::string& body) {
    if (!write_file(path, "#!/bin/sh\n" + body + "\n", 0755)) abort();
}

// What the emulator starts as its wrapper: the release file itself, or a
// script in dir that runs it under qemu-user as the same process.
std::string wrapper_for(const PLATFORM& p, const std::string& dir) {
    if (!*p.runner) return release_file(p);
    std::string script = dir + "/wrapper.sh";
    write_script(script, "exec " + std::string(p.runner) + " " + release_file(p) + " \"$@\"");
    return script;
}

// The demo job as the build prepared it, its input archive packed.
E2E_JOB demo_job() {
    E2E_JOB job("");
    job.dir = TAMSO_BIN "/examples/demo";
    return job;
}

// The processes working in the slot (the wrapper, its tasks).
std::vector<int> slot_processes(const std::string& slot) {
    std::vector<int> pids;
    for (int pid : processes_mentioning("")) {
        char cwd[4096];
        ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/cwd").c_str(), cwd, sizeof cwd - 1);
        if (n > 0 && std::string(cwd, n) == slot) pids.push_back(pid);
    }
    return pids;
}

// The state letter (R, S, T, ...) of each process of the slot named comm.
std::string states_of(const std::string& comm, const std::string& slot) {
    std::string states;
    for (int pid : slot_processes(slot)) {
        std::string proc = "/proc/" + std::to_string(pid);
        if (read_file(proc + "/comm") != comm + "\n") continue;
        std::string stat = read_file(proc + "/stat");
        size_t at = stat.rfind(')');
        if (at != std::string::npos && at + 2 < stat.size()) states += stat[at + 2];
    }
    return states;
}

// The demo under a suspend from 4 s to 9 s: it ends with 0 and its results,
// its task stopped and its progress standing still in between.
void expect_demo_through_a_suspend(const std::string& wrapper, const std::string& shm, const std::string& slot) {
    std::string suspended;
    std::thread watcher([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(6500));
        suspended = states_of("crunch.sh", slot);
    });
    E2E_RUN r = run_job(demo_job(), {"--wrapper", wrapper, "--shm", shm, "--at", "4:suspend", "--at", "9:resume"},
                        {}, slot);
    watcher.join();
    ASSERT_EQ(r.exit_status, 0) << r.stderr_txt() << r.output;
    EXPECT_NE(r.file("result.txt").find("words: 28\ndistinct words: 19\n"), std::string::npos) << r.file("result.txt");
    EXPECT_TRUE(r.has("results.zip"));
    EXPECT_EQ(suspended, "T") << "crunch.sh while the job is suspended";
    std::vector<double> still;
    for (const E2E_STATUS& s : r.status)
        if (s.t > 5.5 && s.t < 9) still.push_back(s.fraction_done);
    ASSERT_GE(still.size(), 2u) << "status messages go on while suspended";
    for (double f : still) EXPECT_EQ(f, still[0]) << "progress while suspended";
    EXPECT_GT(still[0], 0.1) << "suspended in the second task";
    EXPECT_EQ(r.fractions().back(), 1.0);
    EXPECT_EQ(r.stderr_txt().find("pthread_attr_setstacksize"), std::string::npos) << r.stderr_txt();
}

// A platform's file with one way of handing the shared block over.
struct RUN_CASE {
    PLATFORM platform;
    const char* shm;
};

void PrintTo(const RUN_CASE& c, std::ostream* out) { *out << c.platform.name << "_" << c.shm; }

std::vector<RUN_CASE> run_cases() {
    std::vector<RUN_CASE> cases;
    for (const PLATFORM& p : platforms)
        for (const char* shm : {"sysv", "mmap"}) cases.push_back({p, shm});
    return cases;
}

class ReleaseFile : public testing::TestWithParam<RUN_CASE> {
protected:
    PLATFORM platform = GetParam().platform;
    std::string shm = GetParam().shm;
    std::string dir;
    void SetUp() override {
        std::string why = missing(platform);
        if (!why.empty()) GTEST_SKIP() << why;
        dir = TEMP_DIR("release").path;
    }
};

TEST_P(ReleaseFile, RunsTheDemoThroughASuspend) {
    expect_demo_through_a_suspend(wrapper_for(platform, dir), shm, dir + "/slot");
}

TEST_P(ReleaseFile, QuitEndsTheJobAndItsTasks) {
    E2E_RUN r = run_job(demo_job(), {"--wrapper", wrapper_for(platform, dir), "--shm", shm, "--at", "6:quit"});
    EXPECT_EQ(r.exit_status, 0) << r.stderr_txt() << r.output;
    EXPECT_FALSE(r.has("results.zip"));
    EXPECT_FALSE(r.has("tamso_finish_called"));
    EXPECT_EQ(r.field("leftover_processes"), nlohmann::json::array()) << r.json;
    ASSERT_FALSE(r.status.empty());
    EXPECT_LT(r.status.back().fraction_done, 1.0) << "quit before the end";
}

INSTANTIATE_TEST_SUITE_P(Platforms, ReleaseFile,
                         testing::ValuesIn(run_cases()), testing::PrintToStringParamName());

class ReleasePlatform : public testing::TestWithParam<PLATFORM> {
protected:
    std::string dir;
    void SetUp() override {
        std::string why = missing(GetParam());
        if (!why.empty()) GTEST_SKIP() << why;
        dir = TEMP_DIR("release").path;
    }
};

// A SIGSEGV while a task runs: the crash handler writes its stack trace
// into stderr.txt and ends the wrapper with 193.
TEST_P(ReleasePlatform, CrashWritesAStackTraceAndEnds193) {
    std::string slot = dir + "/slot", file = release_file(GetParam());
    std::thread crasher([&] {
        std::this_thread::sleep_for(std::chrono::seconds(5));
        for (int pid : slot_processes(slot)) {
            // To the main thread, where a crash would be: qemu-user runs
            // threads of its own, and a signal sent to the whole process
            // that lands on one of them never reaches the program's handler.
            if (read_file("/proc/" + std::to_string(pid) + "/cmdline").find(file) != std::string::npos)
                syscall(SYS_tgkill, pid, pid, SIGSEGV);
        }
    });
    E2E_RUN r = run_job(demo_job(), {"--wrapper", wrapper_for(GetParam(), dir)}, {}, slot);
    crasher.join();
    EXPECT_EQ(r.exit_status, 193) << r.stderr_txt() << r.output;
    std::string log = r.stderr_txt();
    size_t trace = log.find("Stack trace (");
    ASSERT_NE(trace, std::string::npos) << log;
    EXPECT_NE(log.find("SIGSEGV: segmentation violation"), std::string::npos) << log;
    // a line per frame after the head, each with its address
    EXPECT_NE(log.find("[0x", trace), std::string::npos) << log.substr(trace);
}

// A worker that the task started and orphaned ends with the quit too, also
// where the kernel refuses to make the wrapper a child subreaper, as
// qemu-user does.
TEST_P(ReleasePlatform, QuitEndsAWorkerTheTaskOrphaned) {
    std::string tag = unique_tag(), testapp = TAMSO_APPS "/testapp --sleep 100 " + tag;
    E2E_JOB job(::job(task("<application>sh</application><command_line>-c \"(" + testapp + " &amp;); exec " +
                           testapp + "\"</command_line><multi_process/>")));
    job.write("sh", "<soft_link>/bin/sh</soft_link>\n");
    E2E_RUN r = run_job(job, {"--wrapper", wrapper_for(GetParam(), dir), "--at", "4:quit"});
    EXPECT_EQ(r.exit_status, 0) << r.stderr_txt() << r.output;
    EXPECT_EQ(r.field("leftover_processes"), nlohmann::json::array()) << r.json;
    std::vector<int> left = processes_mentioning(tag);
    EXPECT_TRUE(left.empty()) << left.size() << " processes left\n" << r.stderr_txt();
    for (int pid : left) kill(pid, SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(Platforms, ReleasePlatform, testing::ValuesIn(platforms), testing::PrintToStringParamName());

// The x86_64 file in the Debian 11 root, started with the root as its /
// (and /proc mounted there for it alone); the emulator stays outside, the
// slot is inside the root.
TEST(ReleaseInDebian11, RunsTheDemoThroughASuspend) {
    std::string why = missing(platforms[0]);
    if (!why.empty()) GTEST_SKIP() << why;
    if (!exists(debian11_root + "/bin/sh")) GTEST_SKIP() << "no " << debian11_root << " (./run release makes it)";
    if (geteuid() != 0) GTEST_SKIP() << "starting a program in another root needs root";
    ASSERT_EQ(read_file(debian11_root + "/etc/debian_version").substr(0, 3), "11.");
    std::string dir = TEMP_DIR("release", debian11_root + "/tmp").path, inside = dir.substr(debian11_root.size());
    ASSERT_TRUE(write_file(dir + "/wrapper", read_file(release_file(platforms[0])), 0755));
    write_script(dir + "/wrapper.sh", "exec unshare --mount-proc --root=" + debian11_root + " --wd=\"${PWD#" +
                                          debian11_root + "}\" " + inside + "/wrapper \"$@\"");
    expect_demo_through_a_suspend(dir + "/wrapper.sh", "sysv", dir + "/slot");
}

}  // namespace
