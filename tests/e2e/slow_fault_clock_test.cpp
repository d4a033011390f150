// The wall clock of the wrapper stepped back and forward by an hour, as a
// laptop waking or a virtual machine resumed sees it: the status messages
// keep coming, a quit is obeyed at once and the finish does not wait for the
// clock. The emulator keeps the true time.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sys/stat.h>

#include "tests/e2e/e2e.h"

struct CLOCK_CASE {
    const char* name;
    const char* steps;  // the shim's "SECONDS:OFFSET,..."
    const char* task;   // testapp's arguments
    double quit_at;     // 0: the task ends by itself
};

// A script the emulator starts as the wrapper: the real one, with the shim.
// A sanitized wrapper would refuse a library loaded before its runtime.
static std::string shimmed_wrapper(const E2E_JOB& j, const char* steps) {
    std::string path = j.dir + ".wrapper.sh";
    std::string script = std::string("#!/bin/sh\nexport LD_PRELOAD=" TAMSO_APPS "/libclock_shim.so CLOCK_SHIM_STEPS=") +
                         steps +
                         "\nexport ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0\"\n"
                         "exec " TAMSO_BIN "/wrapper/wrapper \"$@\"\n";
    return write_file(path, script, 0755) ? path : "";
}

// The seconds of the day of a log line's "HH:MM:SS" stamp.
static double time_of_day(const std::string& line) {
    int h = 0, m = 0, sec = 0;
    sscanf(line.c_str(), "%d:%d:%d", &h, &m, &sec);
    return h * 3600 + m * 60 + sec;
}

static void PrintTo(const CLOCK_CASE& c, std::ostream* os) { *os << c.name; }

class ClockStep : public testing::TestWithParam<CLOCK_CASE> {};

TEST_P(ClockStep, WaitsFollowTheMonotonicClock) {
    const CLOCK_CASE& c = GetParam();
    E2E_JOB j(job(task(app(c.task))));
    std::string wrapper = shimmed_wrapper(j, c.steps);
    ASSERT_FALSE(wrapper.empty());
    std::vector<std::string> options = {"--wrapper", wrapper, "--kill-at", "60"};
    if (c.quit_at > 0) {
        char at[32];
        snprintf(at, sizeof at, "%.1f:quit", c.quit_at);
        options.insert(options.end(), {"--at", at});
    }
    E2E_RUN r = run_job(j, options);
    ASSERT_EQ(r.exit_status, 0) << r.output << r.stderr_txt();
    if (c.quit_at == 0) {
        // The shim is at work: the finish is stamped an hour before the start.
        std::string log = r.stderr_txt();
        size_t finish = log.find("called tamso_finish(0)");
        ASSERT_NE(finish, std::string::npos) << log;
        double step = time_of_day(log.substr(log.rfind('\n', finish) + 1)) - time_of_day(log);
        EXPECT_NEAR(std::remainder(step, 86400), -3600 + 4, 3) << log;
    }
    double end = c.quit_at > 0 ? c.quit_at : 4.0;  // the task sleeps four seconds
    // A quit takes a second or so on a quiet machine; a wait on the wall
    // clock would ignore it until the kill at 60 s. The slack is for a
    // machine loaded with the rest of the suite.
    double slack = 2.0;
    EXPECT_LT(r.elapsed() - end, (c.quit_at > 0 ? 2.0 : 2.0 + 2.0) + slack)
        << "the quit, or the finish's two seconds";
    EXPECT_EQ(r.has("tamso_finish_called"), c.quit_at == 0);
    // One status a second from the first step until the end.
    int after_step = 0;
    for (const E2E_STATUS& s : r.status) after_step += s.t > 2.5 && s.t < end;
    EXPECT_GE(after_step, static_cast<int>(end - 2.5) - 1) << r.json;
}

INSTANTIATE_TEST_SUITE_P(
    E2E, ClockStep,
    testing::Values(CLOCK_CASE{"back", "2:-3600", "--sleep 300", 5},
                    CLOCK_CASE{"forward", "2:3600", "--sleep 300", 5},
                    CLOCK_CASE{"back_then_forward", "2:-3600,4:3600", "--sleep 300", 6},
                    CLOCK_CASE{"finish_after_a_step_back", "2:-3600", "--sleep 4", 0}),
    testing::PrintToStringParamName());
