// The wrapper under the client emulator over longer runs: a silent client,
// suspend and resume, a host that loses power mid-job.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <thread>

#include "tests/e2e/e2e.h"

static int count_lines(const std::string& text) { return std::count(text.begin(), text.end(), '\n'); }

// The states (R, S, T, ...) of the processes whose command line has tag.
static std::string states(const std::string& tag) {
    std::string out;
    for (int pid : processes_mentioning(tag)) {
        if (char state = proc_state(pid)) out += state;
    }
    return out;
}

TEST(SilentClient, TasksAndDaemonsKilledAfterThirtySeconds) {
    std::string tag = unique_tag();
    E2E_JOB j(job(task(app("--sleep 120 " + tag) + "<daemon/>") + task(app("--sleep 120 " + tag))));
    E2E_RUN r = run_job(j, {"--no-heartbeat"});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_NE(r.stderr_txt().find("No heartbeat from client for 30 sec - exiting"), std::string::npos);
    EXPECT_FALSE(r.has("tamso_finish_called"));
    EXPECT_EQ(r.field("leftover_processes"), nlohmann::json::array()) << r.json;
    EXPECT_TRUE(processes_mentioning(tag).empty());
}

TEST(Suspend, MultiProcessTreeStopsAndRunTimeStandsStill) {
    std::string tag = unique_tag();
    // Work enough to outlast the suspension by far, however loaded the machine is.
    E2E_JOB j(job(task(app("--children 2 --burn 8 " + tag) + "<multi_process/>")));
    std::string seen_suspended;
    std::thread watcher([&] {
        std::this_thread::sleep_for(std::chrono::seconds(6));
        seen_suspended = states(tag);
    });
    E2E_RUN r = run_job(j, {"--at", "3:suspend", "--at", "9:resume"}, {"--trickle", "1"});
    watcher.join();
    ASSERT_EQ(r.exit_status, 0) << r.stderr_txt();
    EXPECT_EQ(seen_suspended.size(), 3u);
    EXPECT_EQ(seen_suspended.find_first_not_of('T'), std::string::npos) << seen_suspended;

    int during = 0;
    for (const E2E_STATUS& s : r.status) during += s.t > 4.5 && s.t < 8.5;
    EXPECT_GE(during, 2) << "status messages go on while suspended";

    // The trickles count unsuspended seconds only: none while suspended,
    // and their values never pass the run time.
    double run_time = 0;
    sscanf(r.file("wrapper_checkpoint.txt").c_str(), "%*d %*f %lf", &run_time);
    EXPECT_LE(run_time, r.status.back().t - 4.5);
    std::vector<E2E_TRICKLE> t = r.trickles();
    ASSERT_FALSE(t.empty());
    for (const E2E_TRICKLE& x : t) {
        // The emulator collects a trickle a little after the wrapper wrote
        // it, later still on a loaded machine.
        EXPECT_FALSE(x.t > 5.5 && x.t < 8.5) << "a trickle while suspended at " << x.t;
        double value = 0;
        sscanf(x.text.c_str() + x.text.find("<cpu_time>") + 10, "%lf", &value);
        EXPECT_LE(value, run_time);
    }
}

TEST(PowerLoss, RestartResumesWithTheUnfinishedTask) {
    E2E_JOB j(job(task(app("--fraction ran0.txt 1 --sleep 1")) +
                  task(app("--fraction ran1.txt 1 --checkpoint ck.txt 1 --sleep 8") +
                       "<checkpoint_filename>ck.txt</checkpoint_filename>") +
                  task(app("--fraction ran2.txt 1 --sleep 1"))));
    E2E_RUN r = run_job(j, {"--kill-at", "6", "--restart"});
    ASSERT_EQ(r.exit_status, 0) << r.stderr_txt();
    EXPECT_EQ(r.field("starts"), 2) << r.json;
    EXPECT_EQ(count_lines(r.file("ran0.txt")), 1) << "the finished task is not redone";
    EXPECT_EQ(count_lines(r.file("ran1.txt")), 2);
    EXPECT_EQ(count_lines(r.file("ran2.txt")), 1);
    EXPECT_EQ(r.file("wrapper_checkpoint.txt").substr(0, 2), "3 ");
    EXPECT_FALSE(r.has("wrapper_checkpoint.tmp"));
}
