// The wrapper under the client emulator: progress as the client reads it,
// the exit statuses and what each end leaves behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sys/stat.h>
#include <thread>

#include "tests/e2e/e2e.h"

// Fractions reach the tests through a JSON record, and 2/3 has no exact binary form, so they are
// compared within 1e-6 instead of for equality.
static bool near(double a, double b) { return std::abs(a - b) < 1e-6; }

// The expected values come from the weights 1, 2 and 1, where a task without a weight element
// counts as 1. With the first task done and the second reporting 0.5, the job stands at (1 + 0.5 *
// 2) / 4 = 0.5; when the second ends it stands at (1 + 2) / 4 = 0.75. Changing a weight or the
// number of tasks changes both numbers.
TEST(Progress, WeightedFractionDone) {
    E2E_JOB j(job(task(app("--sleep 1")) +
                  task(app("--fraction frac.txt 0.5 --sleep 3") +
                       "<weight>2</weight><fraction_done_filename>frac.txt</fraction_done_filename>") +
                  task(app("--sleep 1"))));
    E2E_RUN r = run_job(j);
    ASSERT_EQ(r.exit_status, 0) << r.output << r.stderr_txt();
    std::vector<double> f = r.fractions();
    ASSERT_FALSE(f.empty());
    // Equal neighbours pass, as several reports may carry the same fraction; only a step backwards
    // fails.
    EXPECT_TRUE(std::is_sorted(f.begin(), f.end()));
    EXPECT_TRUE(std::any_of(f.begin(), f.end(), [](double x) { return near(x, 0.5); }));
    EXPECT_TRUE(std::any_of(f.begin(), f.end(), [](double x) { return near(x, 0.75); }));
    EXPECT_TRUE(near(f.back(), 1.0));
    // The finish file holds the exit code and a line break. It shows that the wrapper ended
    // through its finish call and did not merely exit with 0.
    EXPECT_EQ(r.file("tamso_finish_called"), "0\n");
    EXPECT_NE(r.stderr_txt().find("wrapper (7.5.26012): starting"), std::string::npos);
}

// The threshold of 3 s is more than the 2 s that one process is asked to burn, so the time of a
// single process is not enough to pass. The largest report is taken, as early ones come before
// much time has been used.
TEST(Progress, CpuTimeOfChildrenShows) {
    E2E_JOB j(job(task(app("--children 2 --burn 2") + "<multi_process/>")));
    E2E_RUN r = run_job(j);
    ASSERT_EQ(r.exit_status, 0) << r.stderr_txt();
    double most = 0;
    for (const E2E_STATUS& s : r.status) most = std::max(most, s.current_cpu_time);
    EXPECT_GE(most, 3.0);
}

struct RESTART_CASE {
    const char* name;
    int tasks;
    int exit_status;
    // Null where no message is expected; the test then skips the search.
    const char* message;
};

// PrintToStringParamName builds the test names from what this prints, so each name must be unique
// within its suite and made of letters, digits and underscores. Without this overload gtest would
// print the bytes of the struct, which make no valid name.
static void PrintTo(const RESTART_CASE& c, std::ostream* os) { *os << c.name; }

class RestartFromCheckpoint : public testing::TestWithParam<RESTART_CASE> {};

// The slot is prepared with a checkpoint before the wrapper starts, as if an earlier run had
// finished two tasks. Each task leaves a file with its own number, so the files show which tasks
// ran in this run: ran2.txt alone with three tasks, none with two, and none with one, where the
// count exceeds the job.
TEST_P(RestartFromCheckpoint, ResumesAfterTheFinishedTasks) {
    RESTART_CASE c = GetParam();
    std::string body;
    // The fraction file serves only as a mark that the task ran. The job names no
    // fraction_done_filename, so the wrapper does not take progress from it.
    for (int i = 0; i < c.tasks; i++) body += task(app("--fraction ran" + std::to_string(i) + ".txt 1 --sleep 1"));
    E2E_JOB j(job(body));
    std::string slot = j.dir + ".slot";
    // The folder has to be new: a slot left by another run could already hold ranN.txt files and
    // spoil the checks below.
    ASSERT_EQ(mkdir(slot.c_str(), 0777), 0);
    // The numbers are the count of completed tasks, the CPU time and the run time.
    write_file(slot + "/wrapper_checkpoint.txt", "2 100.000000 300.000000\n");
    E2E_RUN r = run_job(j, {}, {}, slot);
    EXPECT_EQ(r.exit_status, c.exit_status) << r.stderr_txt();
    EXPECT_FALSE(r.has("ran0.txt"));
    EXPECT_FALSE(r.has("ran1.txt"));
    EXPECT_EQ(r.has("ran2.txt"), c.tasks == 3);
    // The count of 2 is too large for the job with one task, but the file itself is well formed,
    // so that case too must not be reported as damage.
    EXPECT_EQ((r.output + r.stderr_txt()).find("is damaged"), std::string::npos);
    if (c.message) {
        EXPECT_NE(r.stderr_txt().find(c.message), std::string::npos) << r.stderr_txt();
    }
    if (c.tasks == 3) {
        ASSERT_FALSE(r.status.empty());
        // The CPU time of the earlier run is carried on: already the first report starts from the
        // 100 s in the checkpoint, not from zero.
        EXPECT_GE(r.status.front().current_cpu_time, 100.0);
        // Two of three tasks of equal weight are done before anything runs, so the first report is
        // 2/3 and not 0.
        EXPECT_TRUE(near(r.status.front().fraction_done, 2.0 / 3));
        EXPECT_EQ(r.file("wrapper_checkpoint.txt").substr(0, 2), "3 ");
    }
}

INSTANTIATE_TEST_SUITE_P(
    E2E, RestartFromCheckpoint,
    testing::Values(RESTART_CASE{"one_task_left", 3, 0, nullptr}, RESTART_CASE{"none_left", 2, 0, nullptr},
                    RESTART_CASE{"more_done_than_the_job_has", 1, 1,
                                 "Checkpoint file: ntasks_completed too large: 2 > 1"}),
    testing::PrintToStringParamName());

struct DAMAGED_CHECKPOINT {
    const char* name;
    const char* text;
    // 0 where the count itself cannot be used, so that the first task runs again; 1 where only the
    // times are bad.
    int completed;  // what the wrapper resumes after
};

static void PrintTo(const DAMAGED_CHECKPOINT& c, std::ostream* os) { *os << c.name; }

class DamagedCheckpoint : public testing::TestWithParam<DAMAGED_CHECKPOINT> {};

// A checkpoint with impossible values is reported and only its sound count
// is kept: no "nan" or negative time reaches the client, and a count that is
// no plain integer skips no task.
TEST_P(DamagedCheckpoint, KeepsOnlyTheSoundCountAndSaysSo) {
    // The job always has two tasks, and the damaged file claims at most one as done, so ran1.txt
    // must appear in each case while ran0.txt appears only when the count was rejected.
    const DAMAGED_CHECKPOINT& c = GetParam();
    E2E_JOB j(job(task(app("--fraction ran0.txt 1 --sleep 1")) + task(app("--fraction ran1.txt 1 --burn 0.5"))));
    std::string slot = j.dir + ".slot";
    ASSERT_EQ(mkdir(slot.c_str(), 0777), 0);
    write_file(slot + "/wrapper_checkpoint.txt", c.text);
    // A trickle period of 1 s makes the wrapper send its times while the tasks run, so a bad value
    // from the file would show in the trickle texts as well as in the status reports.
    E2E_RUN r = run_job(j, {}, {"--trickle", "1"}, slot);
    ASSERT_EQ(r.exit_status, 0) << r.output << r.stderr_txt();
    EXPECT_EQ(r.has("ran0.txt"), c.completed == 0);
    EXPECT_TRUE(r.has("ran1.txt"));
    std::string line = "Checkpoint file wrapper_checkpoint.txt is damaged; resuming after " +
                       std::to_string(c.completed) + " completed tasks, with no CPU or run time";
    EXPECT_NE((r.output + r.stderr_txt()).find(line), std::string::npos) << r.output << r.stderr_txt();
    ASSERT_FALSE(r.status.empty());
    for (const E2E_STATUS& s : r.status) {
        EXPECT_TRUE(std::isfinite(s.current_cpu_time) && s.current_cpu_time >= 0) << s.current_cpu_time;
        EXPECT_TRUE(std::isfinite(s.checkpoint_cpu_time) && s.checkpoint_cpu_time >= 0) << s.checkpoint_cpu_time;
        // The job itself burns about half a second, while most of the damaged files carry times of
        // 200 or more. A report of 100 or above could therefore only come from the file.
        EXPECT_LT(s.current_cpu_time, 100) << "no time of the damaged file is kept";
    }
    for (const E2E_TRICKLE& t : r.trickles()) {
        EXPECT_EQ(t.text.find("nan"), std::string::npos) << t.text;
        EXPECT_EQ(t.text.find("inf"), std::string::npos) << t.text;
    }
    std::string saved = r.file("wrapper_checkpoint.txt");
    // The damaged file is replaced by a sound one in the course of the run: both tasks count as
    // completed at the end, whether one or two of them ran here.
    EXPECT_EQ(saved.substr(0, 2), "2 ") << saved;
    EXPECT_EQ(saved.find("nan"), std::string::npos) << saved;
}

// Values that a lenient number parser would accept are here on purpose: 1e3 is finite but not in
// the plain form of a checkpoint, and 1.9 must give 0 completed tasks, not 1 by truncation. A
// missing or a surplus number spoils the times but leaves the count of 1 in use.
INSTANTIATE_TEST_SUITE_P(
    E2E, DamagedCheckpoint,
    testing::Values(DAMAGED_CHECKPOINT{"nan_times", "1 nan nan\n", 1},
                    DAMAGED_CHECKPOINT{"infinite_time", "1 inf 200.000000\n", 1},
                    DAMAGED_CHECKPOINT{"negative_time", "1 -500.000000 200.000000\n", 1},
                    DAMAGED_CHECKPOINT{"exponent", "1 1e3 2e2\n", 1},
                    DAMAGED_CHECKPOINT{"fourth_number", "1 200.000000 300.000000 4\n", 1},
                    DAMAGED_CHECKPOINT{"fractional_count", "1.9 2 2\n", 0},
                    DAMAGED_CHECKPOINT{"negative_count", "-1 200.000000 300.000000\n", 0},
                    DAMAGED_CHECKPOINT{"two_numbers", "1 200.000000\n", 1},
                    DAMAGED_CHECKPOINT{"empty", "", 0}),
    testing::PrintToStringParamName());

// The checkpoint must say 1: the daemon is not counted as a completed task, and neither is the
// task that failed. Only the sleeping task between them counts.
TEST(ExitStatus, FailingTaskStopsDaemonsAndKeepsItsCheckpoint) {
    std::string tag = unique_tag();
    E2E_JOB j(job(task(app("--sleep 60 " + tag) + "<daemon/>") + task(app("--sleep 0")) + task(app("--exit 3"))));
    E2E_RUN r = run_job(j);
    EXPECT_EQ(r.exit_status, 195) << r.stderr_txt();
    // The log shows the raw wait status, which has the exit code in its second byte: exit code 3
    // gives 3 * 256 = 0x300.
    EXPECT_NE(r.stderr_txt().find("app exit status: 0x300"), std::string::npos);
    EXPECT_EQ(r.file("wrapper_checkpoint.txt").substr(0, 2), "1 ");
    // A failing task is still an orderly end, so the finish file is written, with the code of the
    // failure.
    EXPECT_EQ(r.file("tamso_finish_called"), "195\n");
    EXPECT_TRUE(processes_mentioning(tag).empty());
}

TEST(ExitStatus, TaskKilledBySignal) {
    // The shell kills itself: $$ is its own process id. It replaces no other program, so the
    // wrapper sees the signal directly and not an exit code that a parent shell made of it.
    E2E_JOB j(job(task("<application>sh</application><command_line>-c \"kill -9 $$\"</command_line>")));
    // The job folder holds a small link file in place of the program, as it does for testapp, so
    // the application name sh leads to /bin/sh.
    j.write("sh", "<soft_link>/bin/sh</soft_link>\n");
    E2E_RUN r = run_job(j);
    EXPECT_EQ(r.exit_status, 195) << r.stderr_txt();
    // For a death by signal the wait status has the signal number in its low bits, so signal 9
    // gives 0x9. The line break in the search keeps a longer number such as 0x90 from matching.
    EXPECT_NE(r.stderr_txt().find("app exit status: 0x9\n"), std::string::npos) << r.stderr_txt();
}

// The shell starts testapp in the background and exits with 0 at once, so the task is over while
// its worker would sleep on for 100 s. The ampersand is written as an entity because the command
// line stands in XML. The worker carries the tag, which lets the process table be searched for it
// after the run.
TEST(ExitStatus, WorkerLeftBehindEndsWithTheJob) {
    std::string tag = unique_tag();
    E2E_JOB j(job(task("<application>sh</application><command_line>-c \"" TAMSO_APPS "/testapp --sleep 100 " +
                       tag + " &amp; exit 0\"</command_line>")));
    j.write("sh", "<soft_link>/bin/sh</soft_link>\n");
    E2E_RUN r = run_job(j);
    EXPECT_EQ(r.exit_status, 0) << r.stderr_txt();
    // Two independent views must agree: the emulator's own record of what was left, and a search
    // of the process table from the test.
    EXPECT_EQ(r.field("leftover_processes"), nlohmann::json::array()) << r.json;
    EXPECT_TRUE(processes_mentioning(tag).empty());
}

// A task stopped at its time limit takes only its own processes along: the
// daemon serves the next task too (which fails unless it finds the daemon
// running, not a zombie), and ends with the job.
TEST(ExitStatus, TimeLimitLeavesTheDaemonRunning) {
    // The third task is the real check. Its grep finds the daemon's state letter in /proc after
    // the second task was stopped at 2 s; R, S and D pass, while Z or a missing process makes grep
    // fail, and with it the task and the job. The dot in the pattern stands for the tab after the
    // colon. The sleep before it gives a daemon stopped by mistake time to disappear.
    std::string tag = unique_tag();
    E2E_JOB j(job(task(app("--pid-file daemon.pid --sleep 120 " + tag) + "<daemon/>") +
                  task(app("--sleep 120 " + tag) + "<time_limit>2</time_limit>") +
                  task("<application>sh</application><command_line>-c \"sleep 1; grep -q '^State:.[RSD]' "
                       "/proc/$(cat daemon.pid)/status\"</command_line>")));
    j.write("sh", "<soft_link>/bin/sh</soft_link>\n");
    E2E_RUN r = run_job(j);
    // Reaching the time limit does not count as a failure: the job goes on to the next task and
    // can still end with 0.
    EXPECT_EQ(r.exit_status, 0) << r.stderr_txt();
    EXPECT_NE(r.stderr_txt().find("reached time limit 2"), std::string::npos) << r.stderr_txt();
    EXPECT_EQ(r.field("leftover_processes"), nlohmann::json::array()) << r.json;
    EXPECT_TRUE(processes_mentioning(tag).empty());
}

TEST(ExitStatus, JobWithoutTasksFinishes) {
    E2E_RUN r = run_job(E2E_JOB(job("")));
    EXPECT_EQ(r.exit_status, 0) << r.stderr_txt();
    EXPECT_EQ(r.file("tamso_finish_called"), "0\n");
}

struct BAD_JOB_CASE {
    const char* name;
    const char* job_xml;
    // A process can pass on only the low eight bits of its exit code, so a negative code arrives
    // as 256 minus its size: -108 as 148 and -112 as 144.
    int exit_status;  // the code modulo 256
    const char* message;
};

static void PrintTo(const BAD_JOB_CASE& c, std::ostream* os) { *os << c.name; }

class BadJobDescription : public testing::TestWithParam<BAD_JOB_CASE> {};

TEST_P(BadJobDescription, FinishesWithTheCode) {
    BAD_JOB_CASE c = GetParam();
    E2E_JOB j(c.job_xml);
    E2E_RUN r = run_job(j);
    EXPECT_EQ(r.exit_status, c.exit_status);
    // The message is looked for in the captured output of the run, not in stderr.txt in the slot.
    EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
}

INSTANTIATE_TEST_SUITE_P(E2E, BadJobDescription,
                         testing::Values(BAD_JOB_CASE{"missing_file", "<soft_link>/nonexistent/job.xml</soft_link>\n",
                                                      148, "can't parse job file: -108"},
                                         BAD_JOB_CASE{"cut_short", "<job_desc>\n<task>\n", 144,
                                                      "can't parse job file: -112"}),
                         testing::PrintToStringParamName());

struct SET_UP_FAILURE {
    const char* name;
    std::string job_xml;
    // Given without its line breaks; the test adds one on each side, so the whole line has to
    // match.
    const char* line;     // in stderr.txt
    bool first_task_ran;  // the failure comes when its task is reached
};

static void PrintTo(const SET_UP_FAILURE& c, std::ostream* os) { *os << c.name; }

class SetUpFailure : public testing::TestWithParam<SET_UP_FAILURE> {};

// A task or daemon that names no program, or one that cannot run, ends the
// wrapper with status 1, no finish, and nothing of the job left running.
TEST_P(SetUpFailure, EndsWithStatusOne) {
    const SET_UP_FAILURE& c = GetParam();
    E2E_JOB j(c.job_xml);
    E2E_RUN r = run_job(j);
    EXPECT_EQ(r.exit_status, 1) << r.stderr_txt();
    EXPECT_NE(r.stderr_txt().find(std::string("\n") + c.line + "\n"), std::string::npos) << r.stderr_txt();
    // The first task writes the file named ran, so its presence tells whether the failure came
    // before or after that task.
    EXPECT_EQ(r.has("ran"), c.first_task_ran);
    EXPECT_FALSE(r.has("tamso_finish_called"));
    EXPECT_EQ(r.field("leftover_processes"), nlohmann::json::array()) << r.json;
}

// Tasks and daemons are numbered separately, each from 1. In second_task_without_application the
// faulty entry is the third in the job but is reported as task 2, since the daemon ahead of it is
// not counted.
static std::vector<SET_UP_FAILURE> set_up_failures() {
    const std::string daemon = task(app("--sleep 60") + "<daemon/>");
    const std::string first = task(app("--write ran yes"));
    std::string words;
    // 255 words is one more than the 254 that the expected message allows, so this sits just past
    // the limit.
    for (int i = 0; i < 255; i++) words += " w";
    return {
        {"second_task_missing", job(first + task("<application>nothere</application>")), "application nothere missing",
         true},
        {"second_task_without_application", job(daemon + first + task("<command_line>x</command_line>")),
         "task 2 has no application", true},
        {"daemon_missing", job(daemon + task("<application>nothere</application><daemon/>") + first),
         "application nothere missing", false},
        {"daemon_without_application", job(daemon + task("<daemon/>") + first), "daemon 2 has no application", false},
        {"too_many_words", job(first + task(app(words))), "task testapp: command line has more than 254 words", true},
    };
}

INSTANTIATE_TEST_SUITE_P(E2E, SetUpFailure, testing::ValuesIn(set_up_failures()), testing::PrintToStringParamName());

struct CLIENT_END_CASE {
    const char* name;
    std::vector<std::string> options;
};

static void PrintTo(const CLIENT_END_CASE& c, std::ostream* os) { *os << c.name; }

class ClientEndsTheJob : public testing::TestWithParam<CLIENT_END_CASE> {};

// Beside the daemon, the task has a tree of its own and a worker it orphaned
// at once; none of them is waited for long: the request, at 3 s, is obeyed
// within about a second, where it once took over ten.
TEST_P(ClientEndsTheJob, EveryProcessGoesPromptlyAndNoFinish) {
    // The subshell in parentheses starts a testapp in the background and ends, which orphans that
    // worker at once. The exec then turns the shell into the testapp with two children, so no
    // shell remains between the wrapper and the task's own tree.
    std::string tag = unique_tag();
    E2E_JOB j(job(task(app("--sleep 120 " + tag) + "<daemon/>") +
                  task("<application>sh</application><command_line>-c \"(" TAMSO_APPS "/testapp --sleep 120 " +
                       tag + " &amp;); exec " TAMSO_APPS "/testapp --children 2 --sleep 120 " + tag +
                       "\"</command_line><multi_process/>")));
    j.write("sh", "<soft_link>/bin/sh</soft_link>\n");
    E2E_RUN r = run_job(j, GetParam().options);
    EXPECT_EQ(r.exit_status, 0) << r.stderr_txt();
    // The request comes at 3 s and 5 s more are allowed for a busy machine. The processes would
    // sleep for 120 s, so the bound cannot be met by their ending on their own.
    EXPECT_LT(r.elapsed(), 3 + 5);
    // The client ended the job, the job did not end itself, so no result may be declared finished.
    EXPECT_FALSE(r.has("tamso_finish_called"));
    EXPECT_EQ(r.field("leftover_processes"), nlohmann::json::array()) << r.json;
    EXPECT_TRUE(processes_mentioning(tag).empty());
}

INSTANTIATE_TEST_SUITE_P(E2E, ClientEndsTheJob,
                         testing::Values(CLIENT_END_CASE{"quit", {"--at", "3:quit"}},
                                         CLIENT_END_CASE{"abort", {"--at", "3:abort"}}),
                         testing::PrintToStringParamName());

// On kernels that refuse a child subreaper (kernels before 3.4, qemu-user)
// or keep no children lists, imitated through the environment: a worker
// that its multi_process task orphaned is suspended, resumed and, at the
// quit, ended with it, and the log says which way holds the processes.
struct KERNEL_CASE {
    const char* name;
    // Names of environment variables, each set to 1 for the run; empty for the kernel as it is.
    std::vector<const char*> settings;
    std::vector<const char*> lines;
};
static void PrintTo(const KERNEL_CASE& c, std::ostream* os) { *os << c.name; }

class OlderKernel : public testing::TestWithParam<KERNEL_CASE> {};

TEST_P(OlderKernel, OrphanedWorkerEndsWithTheQuit) {
    // The variables are set in the test process because the emulator is started with execv, which
    // hands on the current environment. They must be set before run_job.
    for (const char* name : GetParam().settings) setenv(name, "1", 1);
    std::string tag = unique_tag();
    E2E_JOB j(job(task("<application>sh</application><command_line>-c \"(" TAMSO_APPS "/testapp --sleep 100 " +
                       tag + " &amp;); exec " TAMSO_APPS "/testapp --sleep 100 " + tag +
                       "\"</command_line><multi_process/>")));
    j.write("sh", "<soft_link>/bin/sh</soft_link>\n");
    // The worker is stopped and continued before the quit. Had the resume missed it, or the quit,
    // it would still be found below: the search leaves out only zombies, not stopped processes.
    E2E_RUN r = run_job(j, {"--at", "2:suspend", "--at", "3:resume", "--at", "5:quit"});
    // Cleared before any check, so that later tests in the same process start the wrapper without
    // them.
    for (const char* name : GetParam().settings) unsetenv(name);
    EXPECT_EQ(r.exit_status, 0) << r.stderr_txt();
    EXPECT_EQ(r.field("leftover_processes"), nlohmann::json::array()) << r.json;
    EXPECT_TRUE(processes_mentioning(tag).empty());
    for (const char* line : GetParam().lines)
        EXPECT_NE(r.stderr_txt().find(line), std::string::npos) << line << "\n" << r.stderr_txt();
}

static const char* REFUSED = "the kernel refused to make the wrapper a child subreaper (Invalid argument): "
                             "each task runs in a process group of its own, ended as a group\n";
static const char* LISTS = "process trees are read from the kernel's children lists\n";
static const char* NO_LISTS = "the kernel has no children lists: process trees are read from the whole "
                              "process table\n";

INSTANTIATE_TEST_SUITE_P(
    E2E, OlderKernel,
    testing::Values(KERNEL_CASE{"today", {}, {LISTS}},
                    KERNEL_CASE{"no_subreaper", {"TAMSO_NO_SUBREAPER"}, {REFUSED, LISTS}},
                    KERNEL_CASE{"neither", {"TAMSO_NO_SUBREAPER", "TAMSO_NO_CHILDREN_LISTS"}, {REFUSED, NO_LISTS}}),
    testing::PrintToStringParamName());

// With a period of 5 s a task of 12 s gives trickles at 5 and 10 s, and the next would be due at
// 15 s, after the end. The element is called cpu_time but carries run time here: the task only
// sleeps, so its CPU time could not reach 5 s.
TEST(Trickle, RunTimeTrickleEveryPeriod) {
    E2E_JOB j(job(task(app("--sleep 12"))));
    E2E_RUN r = run_job(j, {}, {"--trickle", "5"});
    ASSERT_EQ(r.exit_status, 0) << r.stderr_txt();
    std::vector<E2E_TRICKLE> t = r.trickles();
    ASSERT_EQ(t.size(), 2u) << r.json;
    EXPECT_NE(t[0].text.find("<variety>cpu_time</variety>"), std::string::npos);
    EXPECT_NE(t[0].text.find("<cpu_time>5.000000</cpu_time>"), std::string::npos) << t[0].text;
    EXPECT_NE(t[1].text.find("<cpu_time>10.000000</cpu_time>"), std::string::npos) << t[1].text;
}

struct STANDALONE_CASE {
    const char* name;
    std::string job_xml;
    int exit_status;
};

static void PrintTo(const STANDALONE_CASE& c, std::ostream* os) { *os << c.name; }

class Standalone : public testing::TestWithParam<STANDALONE_CASE> {};

// Without init_data.xml there is no client: the job runs to the same end.
TEST_P(Standalone, RunsTheJobToTheSameEnd) {
    E2E_RUN r = run_standalone(E2E_JOB(GetParam().job_xml));
    EXPECT_EQ(r.exit_status, GetParam().exit_status) << r.output << r.stderr_txt();
    // The finish file is written without a client too, with the same code that the process exits
    // with.
    EXPECT_EQ(r.file("tamso_finish_called"), std::to_string(GetParam().exit_status) + "\n");
    // Guards the premise of the test: with this file in the folder the run would not be
    // standalone.
    EXPECT_FALSE(r.has("init_data.xml"));
}

INSTANTIATE_TEST_SUITE_P(
    E2E, Standalone,
    testing::Values(STANDALONE_CASE{"two_tasks", job(task(app("--write a.txt yes")) + task(app("--sleep 1"))), 0},
                    STANDALONE_CASE{"failing_task", job(task(app("--exit 3"))), 195},
                    STANDALONE_CASE{"no_tasks", job(""), 0}),
    testing::PrintToStringParamName());
