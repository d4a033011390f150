// The client ends a job whose task runs a tree of processes beside a
// daemon: by quit, by abort, by falling silent, by dying. Each way is tried
// ten times side by side; afterwards no process of the job is left, ever.
#include <gtest/gtest.h>

#include <csignal>
#include <random>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "tests/e2e/e2e.h"

enum class CLIENT_END { QUIT, ABORT, SILENCE, DEATH };

struct END_CASE {
    const char* name;
    CLIENT_END how;
    const char* message;  // what stderr.txt says of it, if anything
};

// The task forks three children with two children each; the daemon has two.
static std::string tree_job(const std::string& tag) {
    return "<job_desc>\n"
           "<task>\n<application>testapp</application>\n<command_line>--children 2 --sleep 300 " + tag +
           "</command_line>\n<daemon/>\n</task>\n"
           "<task>\n<application>testapp</application>\n<command_line>--children 3 --children 2 --sleep 300 " +
           tag + "</command_line>\n</task>\n</job_desc>\n";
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

static END_TRIAL end_trial(const END_CASE& c, int serial) {
    END_TRIAL t;
    std::random_device rd;
    std::string tag = "--tag-end-" + std::to_string(getpid()) + "-" + std::to_string(serial) + "-" + std::to_string(rd());
    E2E_JOB j(tree_job(tag));
    std::vector<std::string> options;
    pid_t stand_in = 0;
    std::thread killer;
    switch (c.how) {
    case CLIENT_END::QUIT: options = {"--at", "4:quit"}; break;
    case CLIENT_END::ABORT: options = {"--at", "4:abort"}; break;
    case CLIENT_END::SILENCE: options = {"--no-heartbeat"}; break;
    case CLIENT_END::DEATH:
        stand_in = start_stand_in();
        options = {"--init", "client_pid=" + std::to_string(stand_in)};
        killer = std::thread([stand_in] {
            std::this_thread::sleep_for(std::chrono::seconds(4));
            kill(stand_in, SIGKILL);
            waitpid(stand_in, nullptr, 0);
        });
        break;
    }
    size_t tree = 0;
    std::thread counter([&] {
        std::this_thread::sleep_for(std::chrono::seconds(3));
        tree = processes_mentioning(tag).size();
    });
    E2E_RUN r = run_job(j, options);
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
    // The whole tree ran before the end: 1 + 3 + 6 for the task, 1 + 2 for the daemon.
    if (tree != 13) t.why += "before the end " + std::to_string(tree) + " processes of the job ran, not 13\n";
    if (r.exit_status != 0 || r.has("tamso_finish_called") ||
        (c.message && r.stderr_txt().find(c.message) == std::string::npos)) {
        t.wrong_end = true;
        t.why += "exit status " + std::to_string(r.exit_status) + "\n" + r.stderr_txt();
    }
    if (!t.why.empty()) t.why = std::string(c.name) + " in " + r.slot + ":\n" + t.why + r.json;
    return t;
}

class FaultClientEnd : public testing::TestWithParam<END_CASE> {};

TEST_P(FaultClientEnd, NoProcessOfTheJobIsLeft) {
    const END_CASE& c = GetParam();
    const int repetitions = 10;
    std::vector<END_TRIAL> trials(repetitions);
    std::vector<std::thread> pool;
    for (int i = 0; i < repetitions; i++) pool.emplace_back([&, i] { trials[i] = end_trial(c, i); });
    for (std::thread& th : pool) th.join();

    int left = 0, wrong = 0;
    for (const END_TRIAL& t : trials) {
        left += t.left_process;
        wrong += t.wrong_end;
        EXPECT_TRUE(t.why.empty()) << t.why;
    }
    RecordProperty("trials", repetitions);
    RecordProperty("left_process", left);
    RecordProperty("wrong_end", wrong);
    printf("%s: %d trials; left a process %d, wrong exit status or finish marker %d\n", c.name, repetitions, left,
           wrong);
}

INSTANTIATE_TEST_SUITE_P(
    E2E, FaultClientEnd,
    testing::Values(END_CASE{"quit", CLIENT_END::QUIT, nullptr}, END_CASE{"abort", CLIENT_END::ABORT, nullptr},
                    END_CASE{"silence", CLIENT_END::SILENCE, "No heartbeat from client for 30 sec - exiting"},
                    END_CASE{"death", CLIENT_END::DEATH, "TAMSO client no longer exists - exiting"}),
    [](const testing::TestParamInfo<END_CASE>& i) { return i.param.name; });
