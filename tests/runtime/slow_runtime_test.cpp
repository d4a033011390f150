// The runtime's real waits: the 30 s heartbeat, the 10 s look for the
// client's process, the 35 s slot lock and the checkpoint period.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/files.h"
#include "tests/runtime/client.h"

using testing::HasSubstr;

namespace {

double since(double t) {
    return wall_clock_time() - t;
}

TEST(SlowHeartbeat, ASilentClientIsReportedAndFlaggedAfterThirtySeconds) {
    FakeClient c;
    c.start({"--init", "watch_heartbeat,obey_control", "--wait-status", "no_heartbeat", "45"});
    ASSERT_TRUE(c.wait_output("no_heartbeat=1", 45));
    // The window runs from 28 to 33 seconds: the 30 second limit plus room for start-up and the
    // timer's steps.
    EXPECT_NEAR(since(c.started), 30.5, 2.5);
    std::string log = c.read("stderr.txt");
    size_t silent = log.find(" No heartbeat from client for 30 sec - exiting\n");
    ASSERT_NE(silent, std::string::npos) << log;
    // The searched text ends in a newline, so this lands on the start of the following log line,
    // which must be the timer handler's. EndsWith leaves that line's beginning open.
    size_t next = log.find('\n', silent) + 1;
    EXPECT_THAT(log.substr(next, log.find('\n', next) - next),
                testing::EndsWith(" timer handler: client dead, exiting"));
    EXPECT_EQ(c.exit_code(3), 0);
}

TEST(SlowHeartbeat, WithEnforcementASilentClientEndsTheJob) {
    FakeClient c;
    c.start({"--init", "default", "--count", "45"});
    EXPECT_EQ(c.exit_code(45), 0);
    // The exit status is 0 here, so the elapsed time is what shows that the silence ended the job
    // rather than its own count of 45.
    EXPECT_NEAR(since(c.started), 30.5, 2.5);
    EXPECT_FALSE(c.exists("tamso_lockfile"));
}

TEST(SlowHeartbeat, AHeartbeatEveryTwentyFiveSecondsKeepsTheJobAlive) {
    FakeClient c;
    c.start({"--init", "default", "--count", "120"});
    c.start_heartbeats(25);
    // Ninety seconds is three times the heartbeat limit, while each gap of 25 seconds stays below
    // it.
    usleep(90 * 1000000);
    EXPECT_TRUE(c.alive());
}

TEST(SlowHeartbeat, AStandaloneJobNeverTimesOut) {
    FakeClient c(BLOCK::none);
    c.start({"--init", "default", "--sleep", "35", "--standalone"});
    EXPECT_EQ(c.exit_code(40), 0);
    EXPECT_EQ(c.read("app.out"), "init 0\nstandalone 1\n");
}

// With a client_pid only that process counts; heartbeats play no part.
TEST(SlowClientPid, AClientProcessThatEndsIsNoticedWithinTenSeconds) {
    // A child that does nothing but wait stands in for the client, so its end can be timed
    // exactly.
    pid_t client = fork();
    if (client == 0) {
        pause();
        _exit(0);
    }
    FakeClient c(BLOCK::sysv, {.client_pid = client});
    c.start({"--init", "default", "--count", "60"});
    // No heartbeats are sent, and 33 seconds is past their 30 second limit, so a job still alive
    // here is going by the process alone.
    usleep(33 * 1000000);
    EXPECT_TRUE(c.alive());
    kill(client, SIGKILL);
    // Until it is reaped, a killed child remains as a zombie that still holds its process id.
    waitpid(client, nullptr, 0);
    double died = wall_clock_time();
    EXPECT_EQ(c.exit_code(15), 0);
    EXPECT_LT(since(died), 11.5);
    EXPECT_THAT(c.read("stderr.txt"), HasSubstr(" TAMSO client no longer exists - exiting\n"));
}

TEST(SlowSlotLock, ALockHeldElsewhereMeansATemporaryExitAfterThirtyFiveSeconds) {
    FakeClient c;
    FILE_LOCKER other;
    // The test holds the lock through to its end, so the job can't get it however long it waits.
    // The file must still exist afterwards, unlike when a job ends holding its own lock.
    ASSERT_EQ(other.lock(c.path("tamso_lockfile").c_str()), 0);
    c.start({"--init", "default", "--count", "50"});
    EXPECT_EQ(c.exit_code(45), 0);
    EXPECT_NEAR(since(c.started), 35.5, 2.5);
    EXPECT_EQ(c.read("tamso_temporary_exit"), "600\nWaiting to acquire lock\n");
    EXPECT_TRUE(c.exists("tamso_lockfile"));
    EXPECT_EQ(c.read("app.out"), "");  // start-up never returned
    std::string log = c.read("stderr.txt");
    EXPECT_THAT(log, HasSubstr(" Can't acquire lockfile (-154) - waiting 35s\n"));
    EXPECT_THAT(log, HasSubstr(" Can't acquire lockfile (-154) - exiting\n"));
}

TEST(SlowForkedMonitor, FinishesWithTheChildsExitCode) {
    FakeClient c;
    c.start({"--init", "forked", "--finish", "3"});
    EXPECT_EQ(c.exit_code(10), 3);
    EXPECT_EQ(c.read("tamso_finish_called"), "3\n");
    EXPECT_FALSE(c.exists("tamso_lockfile"));
}

// Picks the number after each word "checkpoint" out of the application's output and passes over
// all other words.
std::vector<double> checkpoint_times(const FakeClient& c) {
    std::istringstream in(c.read("app.out"));
    std::vector<double> times;
    for (std::string word; in >> word;) {
        if (word == "checkpoint") {
            in >> word;
            times.push_back(atof(word.c_str()));
        }
    }
    return times;
}

TEST(SlowCheckpoint, ThePeriodIsTheInitDataPeriodCutToWholeSeconds) {
    FakeClient c(BLOCK::sysv, {.checkpoint_period = 59.9});
    c.start({"--init", "obey_control", "--checkpoints", "62"});
    ASSERT_EQ(c.exit_code(70), 0);
    std::vector<double> times = checkpoint_times(c);
    // With a period of 59 a second checkpoint would be due at 118, far beyond the 62 asked for.
    ASSERT_EQ(times.size(), 1u);
    EXPECT_NEAR(times[0], 59.0, 1.2);
}

// 2.9 is cut to 2, giving 2, 4, 6 and 8 within 9 seconds, and a minimum of 4 leaves 4 and 8. An
// uncut 2.9 would miss the first due time by 0.9, more than the 0.7 allowed.
TEST(SlowCheckpoint, TheApplicationsMinimumLengthensThePeriod) {
    struct Case {
        const char* min_period;
        std::vector<double> due;
    } cases[] = {{"0", {2, 4, 6, 8}}, {"4", {4, 8}}};
    for (const Case& k : cases) {
        FakeClient c(BLOCK::sysv, {.checkpoint_period = 2.9});
        c.start({"--init", "obey_control", "--min-period", k.min_period, "--checkpoints", "9"});
        ASSERT_EQ(c.exit_code(15), 0);
        std::vector<double> times = checkpoint_times(c);
        // Stops the test on a wrong count, since the loop below indexes due by the size of times.
        ASSERT_EQ(times.size(), k.due.size()) << k.min_period;
        for (size_t i = 0; i < times.size(); i++)
            EXPECT_NEAR(times[i], k.due[i], 0.7) << k.min_period;
    }
}

}  // namespace
