// What the wrapper says in stderr.txt when a program of the job ends or
// cannot start, and what the emulator makes of it: a daemon that ends
// before the job, a script that exec cannot run, and the wrapper's own
// --help and --version, which must not touch the folder they run in.
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

#include "tests/e2e/e2e.h"

static size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    return n;
}

static void write_script(const E2E_JOB& j, const std::string& name, const std::string& text) {
    j.write(name, text);
    ASSERT_EQ(chmod((j.dir + "/" + name).c_str(), 0755), 0);
}

struct DAEMON_CASE {
    const char* name;
    std::string script;  // the end of logger.sh, after one line of output
    std::string how;     // its end in words, "" when it lives to the job's end
};
static void PrintTo(const DAEMON_CASE& c, std::ostream* os) { *os << c.name; }

class DaemonEnd : public testing::TestWithParam<DAEMON_CASE> {};

// The job goes on without it; the log, the summary and the record say how
// it ended, once.
TEST_P(DaemonEnd, IsToldOnceAndTheJobGoesOn) {
    const DAEMON_CASE& c = GetParam();
    E2E_JOB j(job("<task>\n<application>logger.sh</application>\n<daemon/>\n</task>\n" +
                  task(app("--sleep 3"))));
    write_script(j, "logger.sh", "#!/bin/sh\necho cannot open socket >&2\n" + c.script);
    E2E_RUN r = run_job(j);
    EXPECT_EQ(r.exit_status, 0) << r.output << r.stderr_txt();
    std::string line = "daemon 1 (logger.sh) " + c.how + "\n";
    nlohmann::json daemons = r.field("daemons");
    ASSERT_EQ(daemons.size(), 1u) << r.json;
    EXPECT_EQ(daemons[0]["application"], "logger.sh");
    if (c.how.empty()) {
        EXPECT_EQ(r.stderr_txt().find("daemon 1 (logger.sh)"), std::string::npos) << r.stderr_txt();
        EXPECT_EQ(r.output.find("ended before the job"), std::string::npos) << r.output;
        EXPECT_EQ(daemons[0]["died"], false) << r.json;
        return;
    }
    EXPECT_EQ(count(r.stderr_txt(), "): " + line), 1u) << r.stderr_txt();
    EXPECT_NE(r.output.find("\ndaemon 1 (logger.sh) ended before the job: " + c.how + " (at "), std::string::npos)
        << r.output;
    EXPECT_EQ(daemons[0]["died"], true) << r.json;
    EXPECT_EQ(daemons[0]["how"], c.how) << r.json;
    // Seen at the next pass of the wrapper, long before the task ended.
    EXPECT_LT(daemons[0]["ended"].get<double>(), 2.9) << r.json;
}

INSTANTIATE_TEST_SUITE_P(
    Wrapper, DaemonEnd,
    testing::Values(DAEMON_CASE{"ExitsWithThree", "exit 3\n", "exited with status 3"},
                    DAEMON_CASE{"ExitsWithZero", "exit 0\n", "exited with status 0"},
                    DAEMON_CASE{"KilledBySignal", "kill -9 $$\n", "was killed by signal 9 (SIGKILL)"},
                    DAEMON_CASE{"ServesToTheEnd", "exec sleep 60\n", ""}),
    testing::PrintToStringParamName());

struct SCRIPT_CASE {
    const char* name;
    std::string content;
    std::string words;    // what the wrapper says of task 1
    std::string summary;  // what the emulator's summary says of it
};
static void PrintTo(const SCRIPT_CASE& c, std::ostream* os) { *os << c.name; }

class BadScript : public testing::TestWithParam<SCRIPT_CASE> {};

TEST_P(BadScript, IsNamedForWhatItIs) {
    const SCRIPT_CASE& c = GetParam();
    E2E_JOB j(job(task("<application>run.sh</application>")));
    write_script(j, "run.sh", c.content);
    E2E_RUN r = run_job(j);
    EXPECT_EQ(r.exit_status, 195) << r.output;
    EXPECT_NE(r.stderr_txt().find("): task 1 (run.sh) " + c.words + "\n"), std::string::npos) << r.stderr_txt();
    EXPECT_NE(r.output.find("\nfailed: task 1 of 1 (run.sh) " + c.summary + "\n"), std::string::npos) << r.output;
}

static const std::string CR_LINE =
    "(its interpreter line ends with a carriage return: the file has Windows line endings)";

INSTANTIATE_TEST_SUITE_P(
    Wrapper, BadScript,
    testing::Values(
        SCRIPT_CASE{"WindowsLineEndings", "#!/bin/sh\r\necho hello\r\n",
                    "could not be started: No such file or directory " + CR_LINE,
                    "could not be started: No such file or directory " + CR_LINE},
        // env starts, and then finds no "sh\r".
        SCRIPT_CASE{"WindowsLineEndingsThroughEnv", "#!/usr/bin/env sh\r\necho hello\r\n",
                    "exited with status 127 " + CR_LINE, "exited with code 127 " + CR_LINE},
        SCRIPT_CASE{"MissingInterpreter", "#!/nonexistent/python3\nprint(1)\n",
                    "could not be started: No such file or directory (it is a script whose interpreter "
                    "/nonexistent/python3 is missing)",
                    "could not be started: No such file or directory (it is a script whose interpreter "
                    "/nonexistent/python3 is missing)"},
        SCRIPT_CASE{"NoInterpreterLine", "import sys\nprint(sys.argv)\n",
                    "could not be started: Exec format error (it is a text file without a #! line naming its "
                    "interpreter)",
                    "could not be started: Exec format error (it is a text file without a #! line naming its "
                    "interpreter)"},
        SCRIPT_CASE{"NotText", std::string("\x01\x02\x00\x03 binary", 10),
                    "could not be started: Exec format error (the program is neither a program for this machine "
                    "nor a script that begins with #!)",
                    "could not be started: Exec format error"}),
    testing::PrintToStringParamName());

// The client never passes them; a person trying the wrapper out does, in
// whatever folder they stand in.
TEST(Wrapper, HelpAndVersionPrintAndTouchNothing) {
    for (const char* option : {"--help", "--version"}) {
        std::string dir = TEMP_DIR("wrapper-help").path;
        ASSERT_TRUE(write_file(dir + "/job.xml", job(task(app("--sleep 30")))));
        std::string output;
        std::string command = "cd '" + dir + "' && exec " TAMSO_BIN "/wrapper/wrapper " + option;
        EXPECT_EQ(run_command({"/bin/sh", "-c", command}, output), 0) << option << ": " << output;
        if (std::string(option) == "--version") EXPECT_EQ(output.rfind("wrapper 7.", 0), 0u) << output;
        else EXPECT_EQ(output.rfind("usage: wrapper ", 0), 0u) << output;
        std::vector<std::string> left;
        for (const auto& e : std::filesystem::directory_iterator(dir)) left.push_back(e.path().filename());
        EXPECT_EQ(left, std::vector<std::string>{"job.xml"}) << option;
    }
}
