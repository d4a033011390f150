// The runtime as the client sees it: the fixture application runs in a
// temporary slot, the test plays the client on the shared block.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <regex>

#include "tests/runtime/client.h"

using testing::HasSubstr;
using testing::Not;

namespace {

// One digit, six decimals and a two-digit exponent, without a sign, which is enough for the CPU
// times seen here.
const std::string E = "[0-9]\\.[0-9]{6}e[+-][0-9]{2}";  // a %e conversion

TEST(TimerStatus, EverySecondWithTheFractionMappedIntoTheRun) {
    // The application reports 0.5 of its own work, and the run covers 0.2 to 0.6 of the whole job,
    // so the client must see 0.2 + 0.5 * (0.6 - 0.2) = 0.4. The 100 seconds of earlier CPU time
    // are also the starting checkpoint time.
    FakeClient c(BLOCK::sysv, {.wu_cpu_time = 100, .fraction_done_start = 0.2,
                               .fraction_done_end = 0.6});
    c.start({"--init", "send_status", "--fraction", "0.5", "--spin", "4"});
    std::regex form("<current_cpu_time>" + E + "</current_cpu_time>\n"
                    "<checkpoint_cpu_time>1\\.000000e\\+02</checkpoint_cpu_time>\n"
                    "<fraction_done>4\\.000000e-01</fraction_done>\n");
    std::vector<double> at, cpu;
    for (int i = 0; i < 3; i++) {
        std::string msg = c.next_status(3);
        // The whole message has to match, so an extra, missing or reordered element fails the
        // test.
        ASSERT_TRUE(std::regex_match(msg, form)) << msg;
        // The time is taken as soon as a message is received, because the gaps between these times
        // are what is compared with one second below.
        at.push_back(wall_clock_time());
        // atof starts behind the opening tag and stops at the bracket of the closing one.
        cpu.push_back(atof(msg.c_str() + strlen("<current_cpu_time>")));
    }
    for (int i = 1; i < 3; i++) {
        EXPECT_NEAR(at[i] - at[i - 1], 1.0, 0.4);
        EXPECT_GT(cpu[i], cpu[i - 1]);  // the job's CPU time on top of earlier runs'
    }
    EXPECT_GT(cpu[0], 100.0);
}

TEST(TimerStatus, NoFractionElementBeforeTheApplicationSetsOne) {
    FakeClient c;
    c.start({"--init", "send_status", "--sleep", "3"});
    std::string msg = c.next_status(3);
    // The pattern ends after the checkpoint time, so a fraction element, even one of zero, would
    // make the match fail.
    EXPECT_TRUE(std::regex_match(msg, std::regex("<current_cpu_time>" + E +
                                                 "</current_cpu_time>\n<checkpoint_cpu_time>" + E +
                                                 "</checkpoint_cpu_time>\n")))
        << msg;
}

TEST(TimerStatus, TheBlockCanComeAsAMappedFile) {
    FakeClient c(BLOCK::mmap);
    c.start({"--init", "send_status", "--standalone", "--sleep", "3"});
    EXPECT_THAT(c.next_status(3), HasSubstr("<current_cpu_time>"));
    // Finding the mapped block must also keep the application out of standalone mode.
    EXPECT_TRUE(c.wait_output("standalone 0", 1));
}

// The fraction 0.25 must arrive as it is; mapped into 0.2 to 0.6 it would read 0.3. The options
// leave out send_status, so that periodic timer messages do not mix with the reports on the
// channel.
TEST(AppStatus, GoesOutUnmappedAndAFullChannelRefusesTheNext) {
    FakeClient c(BLOCK::sysv, {.fraction_done_start = 0.2, .fraction_done_end = 0.6});
    c.start({"--init", "watch_heartbeat,obey_control", "--report", "1.5", "0.5", "0.25",
             "--report", "2", "2", "2", "--sleep", "1", "--report-full", "1", "2", "0.5", "4321",
             "10", "20"});
    // Taking this message empties the channel. It has to happen while the application sleeps for
    // its one second, or the third report would be refused like the second.
    EXPECT_EQ(c.next_status(3),
              "<current_cpu_time>1.500000e+00</current_cpu_time>\n"
              "<checkpoint_cpu_time>5.000000e-01</checkpoint_cpu_time>\n"
              "<fraction_done>2.500000e-01</fraction_done>\n");
    EXPECT_EQ(c.next_status(3),
              "<current_cpu_time>1.000000e+00</current_cpu_time>\n"
              "<checkpoint_cpu_time>2.000000e+00</checkpoint_cpu_time>\n"
              "<fraction_done>5.000000e-01</fraction_done>\n"
              "<other_pid>4321</other_pid>\n"
              "<bytes_sent>10.000000</bytes_sent>\n"
              "<bytes_received>20.000000</bytes_received>\n");
    EXPECT_EQ(c.exit_code(3), 0);
    // The second report follows the first at once, finds the channel still full and gets -103. Its
    // values are dropped and not sent later, as the second message received above carries those of
    // the third report.
    EXPECT_EQ(c.read("app.out"), "init 0\nreport 0\nreport -103\nreport 0\n");
}

// Without enforce_control the runtime only records what the client asks.
TEST(Control, RequestsAreRecordedForTheApplication) {
    FakeClient c;
    c.start({"--init", "obey_control", "--wait-status", "suspended", "3", "--wait-status",
             "reread", "3", "--sleep", "0.5", "--status"});
    // Each request is sent only after the effect of the one before has shown in the output, so two
    // requests never compete for the channel.
    c.post_control("<suspend/>");
    ASSERT_TRUE(c.wait_output("suspended=1", 3));
    c.post_control("<reread_app_info/>");
    ASSERT_TRUE(c.wait_output("reread=1", 3));
    // Both requests in one message must end with the suspension off. The reread flag set earlier
    // is not touched by them.
    c.post_control("<suspend/><resume/>");
    EXPECT_EQ(c.exit_code(3), 0);
    std::string out = c.read("app.out");
    // Searching from the end picks the final status line, not the ones printed while waiting.
    EXPECT_THAT(out.substr(out.rfind("status")), HasSubstr("suspended=0 quit=0 reread=1"));
}

TEST(Control, SuspendAndResumeInOneMessageLeaveItRunning) {
    FakeClient c;
    c.start({"--init", "default", "--count", "3"});
    ASSERT_TRUE(c.wait_output("count 1", 2));
    c.post_control("<suspend/><resume/>");
    // A status message must still come, whereas a suspended application sends none, as the next
    // test shows.
    EXPECT_FALSE(c.next_status(1.5).empty());
    EXPECT_EQ(c.exit_code(3), 0);
    // The full run of counting must have taken place, which a suspension left in force would
    // prevent.
    EXPECT_GE(c.count_lines("app.out", "count"), 12);
}

TEST(Control, EnforcedSuspendHoldsTheApplicationAndItsStatus) {
    FakeClient c;
    c.start({"--init", "default", "--count", "5"});
    ASSERT_TRUE(c.wait_output("count 1", 2));
    c.post_control("<suspend/>");
    // Gives the request time to be taken and enforced before the lines are counted.
    usleep(500000);
    c.next_status(0);  // one may have left before the request
    int held = c.count_lines("app.out", "count");
    // Status normally goes out once a second, so 1.5 seconds of silence shows that the timer holds
    // it back too.
    EXPECT_EQ(c.next_status(1.5), "");
    EXPECT_EQ(c.count_lines("app.out", "count"), held);
    c.post_control("<resume/>");
    EXPECT_FALSE(c.next_status(1.5).empty());
    // Counting starts at 0, so with held lines printed the next one carries the number held: after
    // count 0 to count 6 there are seven lines, and count 7 proves that the work continued where
    // it stopped.
    EXPECT_TRUE(c.wait_output("count " + std::to_string(held), 2));
}

// A request that ends the process, with the exit status the client must then see.
struct ENDING {
    const char* request;
    int status;
};
const ENDING endings[] = {{"<quit/>", 0}, {"<abort/>", 194}};

// The application would count for much longer, so an end within two seconds is due to the request.
// The lock file must exist beforehand and be gone afterwards, which shows that this way out cleans
// up as well.
TEST(Control, EnforcedQuitAndAbortEndTheProcessAtOnce) {
    for (const ENDING& e : endings) {
        FakeClient c;
        c.start({"--init", "default", "--count", "10"});
        ASSERT_TRUE(c.wait_output("count 0", 2));
        EXPECT_TRUE(c.exists("tamso_lockfile"));
        double sent = wall_clock_time();
        c.post_control(e.request);
        EXPECT_EQ(c.exit_code(2), e.status) << e.request;
        EXPECT_LT(wall_clock_time() - sent, 2.0) << e.request;
        EXPECT_FALSE(c.exists("tamso_lockfile")) << e.request;
    }
}

// The request arrives while the application sleeps two seconds inside a critical section. One
// second later it must still be alive, and it must not end before about two seconds have passed
// since the start.
TEST(Control, EnforcedQuitAndAbortWaitForTheCriticalSection) {
    for (const ENDING& e : endings) {
        FakeClient c;
        c.start({"--init", "default", "--enter", "--print-pid", "--sleep", "2", "--leave",
                 "--count", "5"});
        ASSERT_TRUE(c.wait_output("pid", 2));
        c.post_control(e.request);
        usleep(1000000);
        EXPECT_TRUE(c.alive()) << e.request;
        EXPECT_EQ(c.exit_code(3), e.status) << e.request;
        EXPECT_GE(wall_clock_time() - c.started, 1.9) << e.request;
        // The text "left" is printed after the section has been left, so its absence shows that
        // the process ended before the call to leave came back.
        EXPECT_THAT(c.read("app.out"), Not(HasSubstr("left"))) << e.request;
    }
}

// Without enforcement the request is only noted. The application sees the flag, goes on counting,
// and is ended when it enters and leaves a critical section later on.
TEST(Control, UnenforcedQuitAndAbortEndTheProcessWhenACriticalSectionIsLeft) {
    for (const ENDING& e : endings) {
        FakeClient c;
        // A nonzero expected status marks the abort row, so this picks the flag that the
        // application waits for.
        std::string field = e.status ? "abort" : "quit";
        c.start({"--init", "obey_control", "--wait-status", field, "3", "--count", "0.5", "--enter",
                 "--leave"});
        c.post_control(e.request);
        EXPECT_EQ(c.exit_code(5), e.status) << e.request;
        std::string out = c.read("app.out");
        EXPECT_THAT(out, HasSubstr(field + "=1")) << e.request;
        // Counting starts after the flag was seen, so this line proves that the request alone did
        // not stop the process.
        EXPECT_THAT(out, HasSubstr("count 1")) << e.request;
        EXPECT_THAT(out, Not(HasSubstr("left"))) << e.request;
    }
}

TEST(Heartbeat, CarriesTheWorkingSetAndTheNetworkFlag) {
    FakeClient c;
    c.start({"--init", "watch_heartbeat", "--wait-status", "network_suspended", "3", "--sleep",
             "1", "--status"});
    c.post_heartbeat("<heartbeat/><wss>1.5e9</wss><max_wss>2e9</max_wss>"
                     "<suspend_network>1</suspend_network>");
    // The first heartbeat must have been taken before the second is posted. The application then
    // sleeps a second, which leaves time for the second to arrive before the final status line.
    ASSERT_TRUE(c.wait_output("wss=1.5e+09 max_wss=2e+09 network_suspended=1", 3));
    // Numbers that do not convert keep the earlier values; no flag clears it.
    c.post_heartbeat("<heartbeat/><wss>nan</wss><max_wss>x</max_wss>");
    EXPECT_EQ(c.exit_code(3), 0);
    std::string out = c.read("app.out");
    EXPECT_THAT(out.substr(out.rfind("status")),
                HasSubstr("wss=1.5e+09 max_wss=2e+09 network_suspended=0"));
}

// Either lack is enough for standalone mode: a record without a usable block, or a block without a
// record. Start-up and the report still return 0, so an application needs no special handling.
TEST(Startup, WithoutABlockOrInitDataTheJobRunsStandalone) {
    struct Case {
        BLOCK block;
        bool init;
        const char* message;
    } cases[] = {
        {BLOCK::none, true, "Can't set up shared mem: -1. Will run in standalone mode.\n"},
        {BLOCK::sysv, false, "Can't open init data file - running in standalone mode\n"},
    };
    for (const Case& k : cases) {
        FakeClient c(k.block, {}, k.init);
        c.start({"--init", "default", "--standalone", "--report", "1", "1", "1"});
        EXPECT_EQ(c.exit_code(3), 0);
        EXPECT_EQ(c.read("app.out"), "init 0\nstandalone 1\nreport 0\n");
        EXPECT_THAT(c.read("stderr.txt"), HasSubstr(k.message));
    }
}

// A timer that cannot start fails the start-up with the failing call's
// result, after a line of its own that names the call.
TEST(Startup, ATimerThatCannotStartIsToldOnALineOfItsOwn) {
    struct Case {
        const char* call;
        // The first line the application prints. pthread_create returns its error number directly,
        // here 11, while the other two calls return -1 and leave the reason in errno, which shows
        // up as text in the message.
        const char* result;
        const char* line;
    } cases[] = {
        {"pthread_create", "init 11\n", "): start_timer_thread(): pthread_create(): 11\n"},
        {"sigaction", "init -1\n", "\ntamso start_timer_thread() sigaction: Invalid argument\n"},
        {"setitimer", "init -1\n", "\ntamso start_timer_thread() setitimer: Invalid argument\n"},
    };
    // Options already set for the sanitizer are kept and the link-order setting is added behind
    // them, after a colon.
    const char* asan = getenv("ASAN_OPTIONS");
    for (const Case& k : cases) {
        FakeClient c;
        c.start({"--init", "watch_heartbeat,obey_control"},
                {"LD_PRELOAD=" TAMSO_APPS "/libfail_shim.so", std::string("FAIL_SHIM_CALLS=") + k.call,
                 // the shim comes before the sanitizer's own library
                 std::string("ASAN_OPTIONS=") + (asan ? asan + std::string(":") : "") + "verify_asan_link_order=0"});
        EXPECT_EQ(c.exit_code(5), 2) << k.call;
        EXPECT_EQ(c.read("app.out"), k.result) << k.call;
        // The added newline lets a pattern that starts with one match even when the message is the
        // first line of the file.
        EXPECT_THAT("\n" + c.read("stderr.txt"), HasSubstr(k.line)) << k.call;
    }
}

TEST(Finish, WritesTheMarkerAndRemovesTheLockAboutTwoSecondsLater) {
    FakeClient c;
    c.start({"--init", "default", "--fraction", "0.3", "--print-pid", "--finish", "3"});
    ASSERT_TRUE(c.wait_output("pid", 2));
    EXPECT_TRUE(c.exists("tamso_lockfile"));
    // The pid line is printed just before the finish call, so the time of seeing it stands in for
    // the time of the call.
    double called = wall_clock_time();
    std::string last;
    // Keeps emptying the channel until the process has ended and nothing is left, so that the
    // final status finds room and ends up in last.
    for (std::string msg; !(msg = c.next_status(0.5)).empty() || c.alive();) {
        if (!msg.empty()) last = msg;
    }
    EXPECT_EQ(c.exit_code(1), 3);
    EXPECT_NEAR(wall_clock_time() - called, 2.0, 0.7);
    EXPECT_EQ(c.read("tamso_finish_called"), "3\n");
    EXPECT_FALSE(c.exists("tamso_lockfile"));
    // The final status says 1 although the application last set 0.3.
    EXPECT_THAT(last, HasSubstr("<fraction_done>1.000000e+00</fraction_done>"));
    EXPECT_THAT(c.read("stderr.txt"), HasSubstr("): called tamso_finish(3)\n"));
}

// With send_status as the only option, finishing still exits normally but leaves the slot's files
// alone.
TEST(Finish, WithoutSlotOwnerNoMarkerAndNoLock) {
    FakeClient c;
    c.start({"--init", "send_status", "--finish", "0"});
    EXPECT_EQ(c.exit_code(4), 0);
    EXPECT_FALSE(c.exists("tamso_finish_called"));
    EXPECT_FALSE(c.exists("tamso_lockfile"));
}

// A finish with a message writes status, message and notice line. The third line is there even
// when it is empty, unlike the marker of a plain finish, which holds the status alone.
TEST(Finish, MessageMarkerHasAThirdLineEmptyOrNotice) {
    struct Case {
        const char* notice;
        const char* marker;
    } cases[] = {{"notice", "0\nM\nnotice\n"}, {"plain", "0\nM\n\n"}};
    for (const Case& k : cases) {
        FakeClient c;
        c.start({"--init", "default", "--finish-message", "0", "M", k.notice});
        EXPECT_EQ(c.exit_code(4), 0);
        EXPECT_EQ(c.read("tamso_finish_called"), k.marker);
    }
}

// The delay comes first, then the reason, then the notice word. In the row with "-" there is no
// reason line, and the notice is left out along with it although it was asked for.
TEST(TemporaryExit, MarkerHasTheNoticeLineOnlyWhenItApplies) {
    struct Case {
        const char* reason;
        const char* notice;
        const char* marker;
    } cases[] = {
        {"R", "plain", "60\nR\n"}, {"R", "notice", "60\nR\nnotice\n"}, {"-", "notice", "60\n"}};
    for (const Case& k : cases) {
        FakeClient c;
        c.start({"--init", "default", "--temporary-exit", "60", k.reason, k.notice});
        EXPECT_EQ(c.exit_code(2), 0);
        EXPECT_EQ(c.read("tamso_temporary_exit"), k.marker);
        EXPECT_FALSE(c.exists("tamso_lockfile"));
        // No line follows the one from start-up, so a successful temporary exit did not return to
        // the application.
        EXPECT_EQ(c.read("app.out"), "init 0\n");
    }
}

TEST(TemporaryExit, AMarkerThatCannotBeWrittenIsReportedAndTheJobGoesOn) {
    FakeClient c;
    // Made before the application starts, so that the name is already taken when it tries to write
    // the marker.
    mkdir(c.path("tamso_temporary_exit").c_str(), 0755);  // a directory: fopen fails
    c.start({"--init", "default", "--temporary-exit", "60", "R", "plain"});
    EXPECT_EQ(c.exit_code(2), 0);
    // Here the call returns, with -108, and the application goes on to a normal end.
    EXPECT_EQ(c.read("app.out"), "init 0\ntemporary -108\n");
}

// The application process becomes the monitor and the counting is done in a child. The quit
// request must end both, well before the count of 20 is through.
TEST(ForkedMonitor, QuitKillsTheChildAndEndsTheMonitor) {
    FakeClient c;
    c.start({"--init", "forked", "--print-pid", "--count", "20"});
    ASSERT_TRUE(c.wait_output("count 1", 3));
    std::string out = c.read("app.out");
    // Reads the number behind "pid ", which the child printed about itself.
    pid_t child = atoi(out.c_str() + out.find("pid ") + 4);
    EXPECT_NE(child, c.app);  // the application runs in the child
    EXPECT_THAT(c.next_status(2), HasSubstr("<current_cpu_time>"));  // sent by the child
    c.post_control("<quit/>");
    EXPECT_EQ(c.exit_code(2), 0);
    EXPECT_TRUE(wait_state(child, 0, 2));
    // Being told to quit is not finishing, so no finish marker may appear.
    EXPECT_FALSE(c.exists("tamso_finish_called"));
}

TEST(Program, CarriesTheApiVersionText) {
    std::string bytes = read_file(TAMSO_APPS "/runtimeapp");
    // The zero byte is part of the search, so the version must stand in the program as the end of
    // a string and not as the start of a longer one.
    EXPECT_NE(bytes.find(std::string("API_VERSION_7.5.0") + '\0'), std::string::npos);
}

}  // namespace
