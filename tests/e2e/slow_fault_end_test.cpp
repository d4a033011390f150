// The client ends a job whose task runs a tree of processes beside a
// daemon: by quit, by abort, by falling silent, by dying; or a signal ends
// its wrapper. Each way is tried ten times side by side; afterwards no
// process of the job is left, ever.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "tests/e2e/e2e.h"

enum class CLIENT_END { QUIT, ABORT, SUSPENDED_ABORT, SILENCE, DEATH };

struct END_CASE {
    const char* name;
    CLIENT_END how;
    bool stubborn;        // the grandchildren ignore SIGTERM
    const char* message;  // what stderr.txt says of it, if anything
};

// Two tasks, each forking three children with two children each, beside a
// daemon with two. The first task checkpoints every second and ends after
// two seconds, so a request at a random moment may meet its checkpoint or
// its end.
static std::string tree_job(const std::string& tag, bool stubborn) {
    std::string tree = std::string("--children 3 ") + (stubborn ? "--ignore-term " : "") + "--children 2 ";
    return "<job_desc>\n"
           "<task>\n<application>testapp</application>\n<command_line>--children 2 --sleep 300 " + tag +
           "</command_line>\n<daemon/>\n</task>\n"
           "<task>\n<application>testapp</application>\n<command_line>" + tree + "--checkpoint ck.txt 1 --sleep 2 " +
           tag + "</command_line>\n<checkpoint_filename>ck.txt</checkpoint_filename>\n<multi_process/>\n</task>\n"
           "<task>\n<application>testapp</application>\n<command_line>" + tree + "--sleep 300 " + tag +
           "</command_line>\n<multi_process/>\n</task>\n</job_desc>\n";
}

// A stand-in for the client's process, whose pid goes into init_data.xml.
static pid_t start_stand_in() {
    pid_t pid = fork();
    if (pid == 0) {
        for (;;) pause();
    }
    return pid;
}

struct END_TRIAL {
    bool left_process = false, wrong_end = false;
    std::string why;
};

static END_TRIAL end_trial(const END_CASE& c, unsigned seed) {
    END_TRIAL t;
    std::mt19937 rng(seed);
    char at[32];
    snprintf(at, sizeof at, "%.2f", std::uniform_real_distribution<double>(1.5, 5.5)(rng));
    std::string tag = "--tag-end-" + std::to_string(getpid()) + "-" + std::to_string(seed);
    E2E_JOB j(tree_job(tag, c.stubborn));
    std::vector<std::string> options;
    pid_t stand_in = 0;
    std::thread killer;
    switch (c.how) {
    case CLIENT_END::QUIT: options = {"--at", at + std::string(":quit")}; break;
    case CLIENT_END::ABORT: options = {"--at", at + std::string(":abort")}; break;
    case CLIENT_END::SUSPENDED_ABORT: options = {"--at", "1.2:suspend", "--at", at + std::string(":abort")}; break;
    case CLIENT_END::SILENCE: options = {"--no-heartbeat"}; break;
    case CLIENT_END::DEATH: break;
    }
    // The whole tree is up before the fault, however slow the build: the
    // count is polled, and the client's death waits for it.
    std::atomic<size_t> tree{0};
    std::atomic<bool> tree_up{false}, ended{false};
    std::thread counter([&] {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (; !ended && tree < 13 && std::chrono::steady_clock::now() < until; usleep(50000))
            tree = std::max(tree.load(), processes_mentioning(tag).size());
        tree_up = true;
    });
    if (c.how == CLIENT_END::DEATH) {
        stand_in = start_stand_in();
        options = {"--init", "client_pid=" + std::to_string(stand_in)};
        killer = std::thread([stand_in, &tree_up] {
            while (!tree_up) usleep(20000);
            std::this_thread::sleep_for(std::chrono::seconds(1));
            kill(stand_in, SIGKILL);
            waitpid(stand_in, nullptr, 0);
        });
    }
    E2E_RUN r = run_job(j, options);
    ended = true;
    counter.join();
    std::vector<int> alive = processes_mentioning(tag);
    if (killer.joinable()) killer.join();
    if (!r.json_numbers("leftover_processes").empty()) {
        t.left_process = true;
        t.why += "leftover processes in the record\n";
    }
    if (!alive.empty()) {
        t.left_process = true;
        t.why += std::to_string(alive.size()) + " processes with the job's word alive\n";
        for (int pid : alive) kill(pid, SIGKILL);
    }
    // The whole tree ran before the end: 1 + 3 + 6 for the task, 1 + 2 for
    // the daemon; a look as the next task starts may see some of its own.
    if (tree < 13) t.why += "before the end only " + std::to_string(tree) + " processes of the job ran, not 13\n";
    // An abort that the runtime carries out as the checkpoint's critical
    // section is left ends the process with 194.
    bool status_ok = r.exit_status == 0 || (r.exit_status == 194 && c.how != CLIENT_END::QUIT &&
                                            c.how != CLIENT_END::SILENCE && c.how != CLIENT_END::DEATH);
    if (!status_ok || r.has("tamso_finish_called") ||
        (c.message && r.stderr_txt().find(c.message) == std::string::npos)) {
        t.wrong_end = true;
        t.why += "exit status " + std::to_string(r.exit_status) + "\n" + r.stderr_txt();
    }
    if (!t.why.empty()) t.why = std::string(c.name) + " at " + at + " in " + r.slot + ":\n" + t.why + r.json;
    return t;
}

static void PrintTo(const END_CASE& c, std::ostream* os) { *os << c.name; }

class FaultClientEnd : public testing::TestWithParam<END_CASE> {};

// Ten trials, five side by side, each with its own seed from one random
// base; every failed trial says why. label names the case in the summary
// line. Five jobs of sixteen processes at once leave a small machine time
// to start each tree before its fault.
static void run_trials(const std::string& label, const std::function<END_TRIAL(unsigned)>& trial) {
    const int repetitions = 10;
    std::vector<END_TRIAL> trials(repetitions);
    std::random_device rd;
    unsigned base = rd();
    std::vector<std::thread> pool;
    for (int wave = 0; wave < 2; wave++) {
        for (int i = wave * repetitions / 2; i < (wave + 1) * repetitions / 2; i++)
            pool.emplace_back([&, i] { trials[i] = trial(base + i); });
        for (std::thread& th : pool) th.join();
        pool.clear();
    }

    int left = 0, wrong = 0;
    for (const END_TRIAL& t : trials) {
        left += t.left_process;
        wrong += t.wrong_end;
        EXPECT_TRUE(t.why.empty()) << t.why;
    }
    testing::Test::RecordProperty("trials", repetitions);
    testing::Test::RecordProperty("left_process", left);
    testing::Test::RecordProperty("wrong_end", wrong);
    printf("%s (seed %u): %d trials; left a process %d, wrong exit status or finish marker %d\n", label.c_str(), base,
           repetitions, left, wrong);
}

TEST_P(FaultClientEnd, NoProcessOfTheJobIsLeft) {
    const END_CASE& c = GetParam();
    run_trials(c.name, [&](unsigned seed) { return end_trial(c, seed); });
}

INSTANTIATE_TEST_SUITE_P(
    E2E, FaultClientEnd,
    testing::Values(END_CASE{"quit", CLIENT_END::QUIT, false, nullptr},
                    END_CASE{"abort", CLIENT_END::ABORT, false, nullptr},
                    END_CASE{"abort_while_suspended", CLIENT_END::SUSPENDED_ABORT, false, nullptr},
                    END_CASE{"quit_with_stubborn_children", CLIENT_END::QUIT, true, nullptr},
                    END_CASE{"silence", CLIENT_END::SILENCE, false, "No heartbeat from client for 30 sec - exiting"},
                    END_CASE{"death", CLIENT_END::DEATH, false, "TAMSO client no longer exists - exiting"}),
    testing::PrintToStringParamName());

// A quit that comes while a task ends is still pending when the driver
// checkpoints the task's end, and the runtime ends the wrapper there, as the
// critical section is left: the daemon ends with it all the same.
TEST(QuitAsATaskEnds, TheDaemonEndsWithTheWrapper) {
    std::random_device rd;
    std::string tag = "--tag-task-end-" + std::to_string(getpid()) + "-" + std::to_string(rd());
    E2E_JOB j("<job_desc>\n"
              "<task>\n<application>testapp</application>\n<command_line>--sleep 300 " + tag +
              "</command_line>\n<daemon/>\n</task>\n"
              "<task>\n<application>testapp</application>\n<command_line>--sleep 2.5</command_line>\n</task>\n"
              "<task>\n<application>testapp</application>\n<command_line>--sleep 300 " + tag +
              "</command_line>\n</task>\n</job_desc>\n");
    E2E_RUN r = run_job(j, {"--at", "2.8:quit"});
    EXPECT_EQ(r.exit_status, 0) << r.stderr_txt();
    EXPECT_EQ(r.file("wrapper_checkpoint.txt").substr(0, 2), "1 ") << "the quit met the task's end";
    EXPECT_EQ(r.field("leftover_processes"), nlohmann::json::array()) << r.json;
    EXPECT_TRUE(processes_mentioning(tag).empty());
}

// The wrapper that was given word as an argument (the emulator that starts
// it has the word in its command line too), waited for up to ten seconds.
static pid_t find_wrapper(const std::string& word) {
    for (int i = 0; i < 200; i++) {
        for (int pid : processes_mentioning(word)) {
            char exe[4096];
            ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof exe - 1);
            if (n > 0 && std::string(exe, n) == TAMSO_BIN "/wrapper/wrapper") return pid;
        }
        usleep(50000);
    }
    return 0;
}

// Sends sig to the wrapper at the given second of its run, from a thread of
// its own; delivered tells whether it found the wrapper alive.
static std::thread signal_wrapper_at(const std::string& word, double at, int sig, bool& delivered) {
    return std::thread([word, at, sig, &delivered] {
        auto start = std::chrono::steady_clock::now();
        pid_t pid = find_wrapper(word);
        std::this_thread::sleep_until(start + std::chrono::duration<double>(at));
        delivered = pid > 0 && kill(pid, sig) == 0;
    });
}

// What is left of the job a second or two after its wrapper died.
static std::vector<int> survivors(const std::string& tag) {
    std::vector<int> alive;
    for (int i = 0; i < 40; i++) {
        alive = processes_mentioning(tag);
        if (alive.empty()) break;
        usleep(50000);
    }
    for (int pid : alive) kill(pid, SIGKILL);
    return alive;
}

static END_TRIAL signal_trial(int sig, unsigned seed) {
    END_TRIAL t;
    std::mt19937 rng(seed);
    double at = std::uniform_real_distribution<double>(1.0, 5.5)(rng);
    bool stubborn = seed % 2;
    std::string tag = "--tag-signal-" + std::to_string(getpid()) + "-" + std::to_string(seed);
    std::string word = "--wrapper-signal-" + std::to_string(getpid()) + "-" + std::to_string(seed);
    E2E_JOB j(tree_job(tag, stubborn));
    bool delivered = false;
    std::thread sender = signal_wrapper_at(word, at, sig, delivered);
    E2E_RUN r = run_job(j, {}, {word});
    sender.join();
    std::vector<int> alive = survivors(tag);
    if (!delivered) t.why += "the signal found no wrapper\n";
    if (!r.json_numbers("leftover_processes").empty() || !alive.empty()) {
        t.left_process = true;
        t.why += "leftover processes in the record, or " + std::to_string(alive.size()) + " alive\n";
    }
    // A signal that meets the checkpoint's write does not cut it (before
    // the first task's checkpoint there is none).
    std::string checkpoint = r.file("wrapper_checkpoint.txt");
    int n;
    double cpu, run;
    if (r.has("wrapper_checkpoint.txt") &&
        (sscanf(checkpoint.c_str(), "%d %lf %lf", &n, &cpu, &run) != 3 || checkpoint.back() != '\n'))
        t.why += "checkpoint \"" + checkpoint + "\"\n";
    std::string line = std::string("wrapper: got SIG") + sigabbrev_np(sig) + "; ending the job's processes";
    if (r.exit_status != 128 + sig || r.has("tamso_finish_called") || r.stderr_txt().find(line) == std::string::npos) {
        t.wrong_end = true;
        t.why += "exit status " + std::to_string(r.exit_status) + "\n" + r.stderr_txt();
    }
    if (!t.why.empty()) {
        char head[128];
        snprintf(head, sizeof head, "SIG%s at %.2f%s in ", sigabbrev_np(sig), at, stubborn ? " (stubborn)" : "");
        t.why = head + r.slot + ":\n" + t.why + r.json;
    }
    return t;
}

class FaultSignal : public testing::TestWithParam<int> {};

// SIGTERM, SIGINT or SIGHUP sent to the wrapper at a random moment of a
// job like the client-end trial's: the job's processes end, the log says
// why, and the wrapper ends by the signal, ten times side by side.
TEST_P(FaultSignal, EndsTheJobsProcessesAndThenTheWrapper) {
    int sig = GetParam();
    run_trials(std::string("SIG") + sigabbrev_np(sig), [&](unsigned seed) { return signal_trial(sig, seed); });
}

INSTANTIATE_TEST_SUITE_P(E2E, FaultSignal, testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const testing::TestParamInfo<int>& i) { return std::string("SIG") + sigabbrev_np(i.param); });

// A wrapper killed outright cannot end anything: its task and daemon end by
// the parent-death signal they were started with. (Their own children are
// out of its reach.) No client here, so no subreaper collects them.
TEST(FaultWrapperKilled, TheTaskAndTheDaemonDieWithIt) {
    std::string tag = "--tag-killed-" + std::to_string(getpid());
    std::string word = "--wrapper-killed-" + std::to_string(getpid());
    E2E_JOB j(job(task(app("--sleep 300 " + tag) + "<daemon/>") + task(app("--sleep 300 " + tag))));
    bool delivered = false;
    std::thread sender = signal_wrapper_at(word, 2.0, SIGKILL, delivered);
    E2E_RUN r = run_standalone(j, {word});
    sender.join();
    EXPECT_TRUE(delivered);
    EXPECT_EQ(r.exit_status, 128 + SIGKILL);
    EXPECT_TRUE(survivors(tag).empty());
}

// A crash of the wrapper (a SIGSEGV sent to it stands in for one) kills the
// whole tree of the job before the crash status, 193.
TEST(FaultWrapperCrash, KillsTheJobsProcessesBeforeItEnds) {
    std::string tag = "--tag-crash-" + std::to_string(getpid());
    std::string word = "--wrapper-crash-" + std::to_string(getpid());
    E2E_JOB j(tree_job(tag, true));
    bool delivered = false;
    std::thread sender = signal_wrapper_at(word, 2.0, SIGSEGV, delivered);
    E2E_RUN r = run_standalone(j, {word});
    sender.join();
    EXPECT_TRUE(delivered);
    EXPECT_EQ(r.exit_status, 193) << r.file("stderr.txt");
    EXPECT_NE(r.file("stderr.txt").find("SIGSEGV: segmentation violation"), std::string::npos) << r.file("stderr.txt");
    EXPECT_TRUE(survivors(tag).empty());
}
