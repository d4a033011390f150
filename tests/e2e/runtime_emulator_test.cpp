// A small program on the runtime (tests/apps/runtimeapp) under the client
// emulator: the runtime's own side of the protocol as a real client sees it.
#include <gtest/gtest.h>

#include "tests/e2e/e2e.h"

// Runs one small program in the wrapper's place under the client emulator and checks what a client
// can see of its end. Each table row gives the emulator's options and the program's arguments; the
// parameterized test turns them into one run and compares exit status, finish marker, lock file,
// duration and last status message. A separate test follows a trickle message from the program to
// the emulator's record.
struct RUNTIME_CASE {
    const char* name;
    std::vector<std::string> options;  // the emulator's, besides --wrapper
    std::vector<std::string> app;      // runtimeapp's arguments
    int exit_status;
    const char* finish_marker;  // nullptr: none expected
    // seconds; a lower bound only, so a slow machine does not fail the case
    double min_elapsed;
    bool lock_left = false;  // the forked monitor exits without releasing it
};

static void PrintTo(const RUNTIME_CASE& c, std::ostream* os) { *os << c.name; }

class RuntimeUnderEmulator : public testing::TestWithParam<RUNTIME_CASE> {};

TEST_P(RuntimeUnderEmulator, EndsAsTheClientExpects) {
    const RUNTIME_CASE& c = GetParam();
    E2E_JOB j(job(""));
    std::vector<std::string> options = {"--wrapper", TAMSO_APPS "/runtimeapp"};
    options.insert(options.end(), c.options.begin(), c.options.end());
    E2E_RUN r = run_job(j, options, c.app);
    EXPECT_EQ(r.exit_status, c.exit_status) << r.output << r.stderr_txt();
    if (c.finish_marker) {
        EXPECT_EQ(r.file("tamso_finish_called"), c.finish_marker);
    } else {
        // Exit status 0 alone cannot tell a quit from a finish with 0; the missing marker does.
        EXPECT_FALSE(r.has("tamso_finish_called"));
    }
    EXPECT_EQ(r.has("tamso_lockfile"), c.lock_left);
    EXPECT_GE(r.elapsed(), c.min_elapsed);
    // Stops the test here, since back() below needs at least one message.
    ASSERT_FALSE(r.status.empty()) << r.json;
    // The runtime's own status message, with the C library's %e forms.
    std::string text = r.field("status").back().value("text", "");
    EXPECT_NE(text.find("<current_cpu_time>"), std::string::npos) << text;
    // Zero, or a time from 1 to below 10, prints with e+00; half a second prints with e-01, and
    // that second form is accepted from any number in the message.
    EXPECT_TRUE(text.find("e+00</checkpoint_cpu_time>") != std::string::npos || text.find("e-0") != std::string::npos)
        << text;
}

// In quit_waits_for_critical_section the quit comes at 1 s, inside a section that sleeps 4 s:
// ending at once would miss the 3.5 s bound.
INSTANTIATE_TEST_SUITE_P(
    E2E, RuntimeUnderEmulator,
    testing::Values(
        RUNTIME_CASE{"finish", {}, {"--init", "default", "--sleep", "3", "--finish", "3"}, 3, "3\n", 2},
        RUNTIME_CASE{"finish_mmap", {"--shm", "mmap"}, {"--init", "default", "--sleep", "3", "--finish", "0"}, 0, "0\n", 2},
        RUNTIME_CASE{"quit", {"--at", "2:quit"}, {"--init", "default", "--count", "20"}, 0, nullptr, 1.5},
        RUNTIME_CASE{"abort", {"--at", "2:abort"}, {"--init", "default", "--count", "20"}, 194, nullptr, 1.5},
        RUNTIME_CASE{"quit_waits_for_critical_section",
                     {"--at", "1:quit"},
                     {"--init", "default", "--enter", "--sleep", "4", "--leave", "--count", "20"},
                     0, nullptr, 3.5},
        RUNTIME_CASE{"forked_monitor_quit", {"--at", "2:quit"}, {"--init", "forked", "--count", "20"}, 0, nullptr, 1.5, true}),
    testing::PrintToStringParamName());

TEST(RuntimeUnderEmulator, TrickleReachesTheClient) {
    E2E_JOB j(job(""));
    E2E_RUN r = run_job(j, {"--wrapper", TAMSO_APPS "/runtimeapp"},
                        {"--init", "default", "--trickle-up", "progress", "half way", "--sleep", "2", "--finish", "0"});
    ASSERT_EQ(r.exit_status, 0) << r.output;
    std::vector<E2E_TRICKLE> t = r.trickles();
    ASSERT_EQ(t.size(), 1u) << r.json;
    // The variety comes first in its own element, then the text unchanged, with no newline added
    // at the end.
    EXPECT_EQ(t[0].text, "<variety>progress</variety>\nhalf way");
}
