// The client emulator as its user meets it: the errors it names before it
// starts anything, its help, and the summary that closes a run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

#include "support/version.h"
#include "tests/e2e/e2e.h"

static const std::string EMULATOR = TAMSO_BIN "/tools/client-emulator/client-emulator";

struct USAGE_CASE {
    const char* name;
    // Job folder files: "name" for a plain file, "name->target" for a link,
    // "name|" for a FIFO.
    std::vector<std::string> files;
    std::vector<std::string> args;  // "{job}" stands for the job folder
    std::string message;            // "{job}" as above
};

static void make_file(const std::string& dir, const std::string& spec) {
    size_t arrow = spec.find("->");
    if (arrow != std::string::npos) {
        ASSERT_EQ(symlink(spec.substr(arrow + 2).c_str(), (dir + "/" + spec.substr(0, arrow)).c_str()), 0);
    } else if (spec.back() == '|') {
        ASSERT_EQ(mkfifo((dir + "/" + spec.substr(0, spec.size() - 1)).c_str(), 0644), 0);
    } else {
        ASSERT_TRUE(write_file(dir + "/" + spec, "<job_desc></job_desc>\n"));
    }
}

static std::string with_job(std::string text, const std::string& dir) {
    for (size_t at; (at = text.find("{job}")) != std::string::npos;) text.replace(at, 5, dir);
    return text;
}

static void PrintTo(const USAGE_CASE& c, std::ostream* os) { *os << c.name; }

class UsageError : public testing::TestWithParam<USAGE_CASE> {};

TEST_P(UsageError, NamesTheProblemAndExitsWithTwo) {
    const USAGE_CASE& c = GetParam();
    std::string dir = TEMP_DIR("emulator").path;
    for (const std::string& f : c.files) make_file(dir, f);
    std::vector<std::string> words = {EMULATOR};
    for (const std::string& a : c.args) words.push_back(with_job(a, dir));
    std::string output;
    EXPECT_EQ(run_command(words, output), 2) << output;
    EXPECT_NE(output.find("client-emulator: " + with_job(c.message, dir)), std::string::npos) << output;
    EXPECT_EQ(output.find("slot:"), std::string::npos) << "nothing may start: " << output;
}

INSTANTIATE_TEST_SUITE_P(
    Emulator, UsageError,
    testing::Values(
        USAGE_CASE{"NoJobXml", {"input.dat"}, {"{job}"}, "no job.xml in the job folder {job}"},
        USAGE_CASE{"MissingJobFolder", {}, {"{job}/nothing"}, "job folder {job}/nothing not found"},
        USAGE_CASE{"DanglingLink", {"job.xml", "input.dat->/nonexistent/input"}, {"{job}"},
                   "can't read {job}/input.dat in the job folder: No such file or directory"},
        USAGE_CASE{"Fifo", {"job.xml", "pipe|"}, {"{job}"}, "{job}/pipe in the job folder is not a regular file"},
        USAGE_CASE{"MissingWrapper", {"job.xml"}, {"--wrapper", "/nonexistent/wrapper", "{job}"},
                   "can't start the wrapper /nonexistent/wrapper: No such file or directory"},
        USAGE_CASE{"WrapperIsAFolder", {"job.xml"}, {"--wrapper", "/tmp", "{job}"},
                   "can't start the wrapper /tmp: not an executable file"},
        // The job folder is what the user is trying out: its problem comes first.
        USAGE_CASE{"JobFolderBeforeWrapper", {}, {"--wrapper", "/nonexistent/wrapper", "{job}"},
                   "no job.xml in the job folder {job}"},
        USAGE_CASE{"UnknownOption", {"job.xml"}, {"--frobnicate", "{job}"}, "unknown option --frobnicate"},
        USAGE_CASE{"MistypedOption", {"job.xml"}, {"--kil-at", "20", "{job}"},
                   "unknown option --kil-at; did you mean --kill-at?"},
        USAGE_CASE{"MistypedFlag", {"job.xml"}, {"--restrat", "{job}"}, "unknown option --restrat; did you mean --restart?"},
        USAGE_CASE{"ValueMissingAtTheEnd", {"job.xml"}, {"{job}", "--slot"}, "option --slot needs a value"},
        USAGE_CASE{"ValueMissingBeforeAnOption", {"job.xml"}, {"--at", "--link", "{job}"},
                   "option --at needs a value"},
        USAGE_CASE{"BadRequest", {"job.xml"}, {"--at", "5:explode", "{job}"}, "--at takes SECONDS:REQUEST"},
        USAGE_CASE{"NoJobFolder", {}, {"--link"}, "no JOB_DIR given"}),
    testing::PrintToStringParamName());

// Without --wrapper the emulator looks beside itself and in the build tree,
// and says where.
TEST(Emulator, MissingDefaultWrapperNamesWhereItLooked) {
    std::string dir = TEMP_DIR("emulator").path, job_dir = dir + "/job";
    ASSERT_EQ(mkdir(job_dir.c_str(), 0755), 0);
    make_file(job_dir, "job.xml");
    std::string copy = dir + "/client-emulator", output;
    ASSERT_EQ(run_command({"/bin/cp", EMULATOR, copy}, output), 0) << output;
    EXPECT_EQ(run_command({copy, job_dir}, output), 2);
    EXPECT_NE(output.find("no executable wrapper at " + dir + "/wrapper " + dir + "/../../wrapper/wrapper"),
              std::string::npos)
        << output;
}

TEST(Emulator, HelpExplainsEveryOptionWithAnExample) {
    std::string output;
    ASSERT_EQ(run_command({EMULATOR, "--help"}, output), 0);
    for (const char* option : {"--slot", "--link", "--wrapper", "--shm", "--init", "--client-pid", "--no-heartbeat",
                               "--at", "--kill-at", "--restart", "--timeout", "--json"})
        EXPECT_NE(output.find(std::string("e.g. ") + option), std::string::npos) << option;
    EXPECT_NE(output.find("examples:\n  client-emulator "), std::string::npos) << output;
}

static std::string summary_line(const E2E_RUN& r, const std::string& head) {
    size_t at = r.output.find("\n" + head);
    return at == std::string::npos ? "" : r.output.substr(at + 1, r.output.find('\n', at + 1) - at - 1);
}

struct ENDING_CASE {
    const char* name;
    std::string job_xml;
    std::vector<std::string> options;
    int exit_status;
    std::string meaning;
};

static void PrintTo(const ENDING_CASE& c, std::ostream* os) { *os << c.name; }

class Ending : public testing::TestWithParam<ENDING_CASE> {};

TEST_P(Ending, SummaryAndRecordSayWhatTheStatusMeans) {
    const ENDING_CASE& c = GetParam();
    E2E_RUN r = run_job(E2E_JOB(c.job_xml), c.options);
    EXPECT_EQ(r.exit_status, c.exit_status) << r.output;
    EXPECT_EQ(summary_line(r, "exit status:"),
              "exit status: " + std::to_string(c.exit_status) + " (" + c.meaning + ")")
        << r.output;
    EXPECT_EQ(r.field("meaning"), c.meaning) << r.json;
}

INSTANTIATE_TEST_SUITE_P(
    Emulator, Ending,
    testing::Values(
        ENDING_CASE{"Finished", job(task(app("--sleep 0.5"))), {}, 0, "finished"},
        ENDING_CASE{"TaskFailed", job(task(app("--exit 3"))), {}, 195, "a task failed"},
        ENDING_CASE{"Quit", job(task(app("--sleep 30"))), {"--at", "1:quit"}, 0, "quit"},
        ENDING_CASE{"Aborted", job(task(app("--sleep 30"))), {"--at", "1:abort"}, 0, "aborted"},
        ENDING_CASE{"BadJobDescription", "<job_desc>\n<task>\n", {}, 144,
                    "-112 (unexpected XML tag or syntax): the job description could not be read"},
        ENDING_CASE{"SetUpFailure", job(task("<application>no_such_program</application>")), {}, 1,
                    "set-up failure (see stderr.txt)"},
        ENDING_CASE{"KilledByTheEmulator", job(task(app("--sleep 30"))), {"--kill-at", "1"}, 137,
                    "killed by the emulator (--kill-at)"}),
    testing::PrintToStringParamName());

static double json_number(const E2E_RUN& r, const std::string& key) {
    nlohmann::json v = r.field(key);
    return v.is_number() ? v.get<double>() : -1;
}

// The tasks' CPU time is not the wrapper's: wait4 would report them
// together, the summary keeps them apart.
TEST(Emulator, SummarySeparatesTheWrapperFromItsTasks) {
    E2E_JOB j(job(task(app("--burn 1.5 --write made.txt hello"))));
    E2E_RUN r = run_job(j);
    ASSERT_EQ(r.exit_status, 0) << r.output;
    double own = json_number(r, "wrapper_cpu_time"), tasks = json_number(r, "tasks_cpu_time");
    EXPECT_GE(tasks, 1.4) << r.json;
    EXPECT_LT(own, 0.5 * tasks) << r.json;
    EXPECT_GE(json_number(r, "wrapper_and_tasks_cpu_time"), tasks - 0.1) << r.json;
    EXPECT_GT(json_number(r, "wrapper_peak_memory_kb"), 100) << r.json;

    // The job's files were there before the start; what it wrote was not.
    std::string files = summary_line(r, "files created in the slot");
    EXPECT_NE(files.find(" made.txt"), std::string::npos) << files;
    EXPECT_NE(files.find(" stderr.txt"), std::string::npos) << files;
    EXPECT_EQ(files.find("job.xml"), std::string::npos) << files;
    EXPECT_EQ(files.find("init_data.xml"), std::string::npos) << files;
    std::vector<std::string> created = r.field("created_files");
    EXPECT_NE(std::find(created.begin(), created.end(), "made.txt"), created.end()) << r.json;
}

// The wrapper starts in the slot; a path given from here must still find it.
TEST(Emulator, RelativeWrapperPathWorks) {
    std::string relative = std::filesystem::relative(TAMSO_BIN "/wrapper/wrapper").string();
    ASSERT_NE(relative.front(), '/') << relative;
    E2E_RUN r = run_job(E2E_JOB(job(task(app("--sleep 0.2")))), {"--wrapper", relative});
    EXPECT_EQ(r.exit_status, 0) << r.output;
}

// A listing of every entry of a folder with the checksum of each file, to
// show it byte for byte unchanged.
static std::string fingerprint(const std::string& dir) {
    std::string output;
    run_command({"/bin/sh", "-c",
                 "cd '" + dir + "' && find . -printf '%y %p %s\\n' | sort && find . -type f -exec sha256sum {} + | sort"},
                output);
    return output;
}

struct SAFETY_CASE {
    const char* name;
    std::string slot;  // {job} for the job folder, {top} for the folder that holds it
    std::string message;
    // The slot as a client left it for another job.
    bool other_job = false;
};

static void PrintTo(const SAFETY_CASE& c, std::ostream* os) { *os << c.name; }

class SlotSafety : public testing::TestWithParam<SAFETY_CASE> {};

static std::string with_top(std::string text, const std::string& job, const std::string& top) {
    for (size_t at; (at = text.find("{top}")) != std::string::npos;) text.replace(at, 5, top);
    return with_job(text, job);
}

// Each slot that would harm the job folder, or mix two jobs, is refused
// before anything is written, and the job folder stays as it was.
TEST_P(SlotSafety, RefusedAndTheJobFolderUnchanged) {
    const SAFETY_CASE& c = GetParam();
    std::string top = TEMP_DIR("emulator").path, job_dir = top + "/job";
    ASSERT_EQ(mkdir(job_dir.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((job_dir + "/data").c_str(), 0755), 0);
    E2E_JOB j(job(task(app("--sleep 0.1"))));
    std::string output;
    ASSERT_EQ(run_command({"/bin/sh", "-c", "cp -a '" + j.dir + "/.' '" + job_dir + "/' && echo input >'" + job_dir +
                                                "/data/input.txt'"},
                          output),
              0)
        << output;
    std::string slot = with_top(c.slot, job_dir, top);
    if (c.other_job) {
        ASSERT_EQ(mkdir(slot.c_str(), 0755), 0);
        make_file(slot, "job.xml");
        make_file(slot, "init_data.xml");
    }
    std::string before = fingerprint(job_dir);
    EXPECT_EQ(run_command({EMULATOR, "--slot", slot, job_dir}, output), 2) << output;
    EXPECT_NE(output.find("client-emulator: " + with_top(c.message, job_dir, top)), std::string::npos) << output;
    EXPECT_EQ(output.find("slot:"), std::string::npos) << "nothing may start: " << output;
    EXPECT_EQ(fingerprint(job_dir), before);
}

INSTANTIATE_TEST_SUITE_P(
    Emulator, SlotSafety,
    testing::Values(
        SAFETY_CASE{"JobFolderAsSlot", "{job}", "the slot {job} is the job folder itself"},
        SAFETY_CASE{"SlotInsideTheJobFolder", "{job}/data/slot",
                    "the slot {job}/data/slot lies inside the job folder {job}, which would be copied into itself"},
        SAFETY_CASE{"JobFolderInsideTheSlot", "{top}",
                    "the slot {top} contains the job folder {job}, whose files the job would overwrite"},
        SAFETY_CASE{"SlotOfAnotherJob", "{top}/slot",
                    "the slot {top}/slot holds another job: its job.xml differs from {job}/job.xml; give a new "
                    "--slot, or add --fresh to empty this one first",
                    true}),
    testing::PrintToStringParamName());

// Emptying a slot is for slots only: --fresh refuses a folder with other
// files; a slot of another job it empties, and the job runs.
TEST(Emulator, FreshEmptiesASlotButNoOtherFolder) {
    std::string dir = TEMP_DIR("emulator").path, output;
    E2E_JOB j(job(task(app("--sleep 0.1"))));
    make_file(dir, "precious.txt");
    EXPECT_EQ(run_command({EMULATOR, "--fresh", "--slot", dir, j.dir}, output), 2) << output;
    EXPECT_NE(output.find("the slot " + dir + " holds files but no job; --fresh empties only a slot that a run filled"),
              std::string::npos)
        << output;
    EXPECT_EQ(read_file(dir + "/precious.txt"), "<job_desc></job_desc>\n");

    unlink((dir + "/precious.txt").c_str());
    make_file(dir, "job.xml");
    make_file(dir, "wrapper_checkpoint.txt");
    EXPECT_EQ(run_command({EMULATOR, "--fresh", "--slot", dir, j.dir}, output), 0) << output;
    EXPECT_EQ(read_file(dir + "/job.xml"), read_file(j.dir + "/job.xml"));
}

// A linked folder that leads back up would make the copy endless.
TEST(Emulator, JobFolderWithALinkBackUpIsRefused) {
    E2E_JOB j(job(task(app("--sleep 0.1"))));
    ASSERT_EQ(mkdir((j.dir + "/sub").c_str(), 0755), 0);
    ASSERT_EQ(symlink("..", (j.dir + "/sub/up").c_str()), 0);
    std::string output;
    EXPECT_EQ(run_command({EMULATOR, j.dir}, output), 2) << output;
    EXPECT_NE(output.find(j.dir + "/sub/up in the job folder leads back to a folder above it"), std::string::npos)
        << output;
}

// The folder after "slot: " in the output.
static std::string slot_of(const std::string& output) {
    size_t at = output.find("slot: ");
    return at == std::string::npos ? "" : output.substr(at + 6, output.find('\n', at) - at - 6);
}

// A temporary slot is the emulator's own: gone after a finished job, kept
// with --keep or after a failure, and then named.
TEST(Emulator, TemporarySlotRemovedWhenTheJobFinished) {
    std::string output;
    E2E_JOB finishing(job(task(app("--sleep 0.1")))), failing(job(task(app("--exit 3"))));
    EXPECT_EQ(run_command({EMULATOR, finishing.dir}, output), 0) << output;
    std::string slot = slot_of(output);
    ASSERT_FALSE(slot.empty()) << output;
    EXPECT_FALSE(std::filesystem::exists(slot)) << output;
    EXPECT_NE(output.find("slot removed (--keep keeps it)"), std::string::npos) << output;

    for (auto [j, options, status] : {std::tuple{&finishing, std::string("--keep"), 0},
                                      std::tuple{&failing, std::string("--link"), 195}}) {
        EXPECT_EQ(run_command({EMULATOR, options, j->dir}, output), status) << output;
        slot = slot_of(output);
        EXPECT_TRUE(std::filesystem::exists(slot + "/stderr.txt")) << output;
        EXPECT_NE(output.find("slot kept: " + slot), std::string::npos) << output;
        std::filesystem::remove_all(slot);
    }
}

// A wrapper that cannot be executed is an error of the emulator's, at once.
TEST(Emulator, WrapperThatCannotStartIsAnError) {
    std::string dir = TEMP_DIR("emulator").path, fake = dir + "/wrapper", output;
    make_file(dir, "wrapper");
    ASSERT_EQ(chmod(fake.c_str(), 0755), 0);
    E2E_JOB j(job(task(app("--sleep 0.1"))));
    EXPECT_EQ(run_command({EMULATOR, "--wrapper", fake, j.dir}, output), 2) << output;
    EXPECT_NE(output.find("client-emulator: can't start the wrapper " + fake + " in "), std::string::npos) << output;
    EXPECT_NE(output.find(": Exec format error"), std::string::npos) << output;
}

// A wrapper that ends by itself, with a crash's status or its signal, may
// leave its keeper ending what is left of the job; only a process still
// there when the keeper had its time is a leftover.
struct LEFTOVER_CASE {
    const char* name;
    const char* lingering;  // seconds the process the wrapper leaves lives on
    const char* end;        // how the stand-in wrapper ends
    bool counted;
};

class Leftover : public testing::TestWithParam<LEFTOVER_CASE> {};

TEST_P(Leftover, CountsOnlyWhatOutlivesTheKeepersTime) {
    const LEFTOVER_CASE& c = GetParam();
    std::string dir = TEMP_DIR("emulator").path, fake = dir + "/wrapper", tag = unique_tag(), output;
    ASSERT_TRUE(write_file(fake, std::string("#!/bin/sh\n" TAMSO_BIN "/tests/apps/testapp --sleep ") + c.lingering +
                                     " " + tag + " &\n" + c.end + "\n"));
    ASSERT_EQ(chmod(fake.c_str(), 0755), 0);
    E2E_RUN r = run_job(E2E_JOB(job(task(app("--sleep 0.1")))), {"--wrapper", fake});
    EXPECT_EQ(!r.field("leftover_processes").empty(), c.counted) << r.json;
    EXPECT_TRUE(processes_mentioning(tag).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Emulator, Leftover,
    testing::Values(LEFTOVER_CASE{"EndedByTheKeeperAfterACrashStatus", "1", "exit 193", false},
                    LEFTOVER_CASE{"EndedByTheKeeperAfterASignal", "1", "kill -SEGV $$", false},
                    LEFTOVER_CASE{"StillRunningAfterACrashStatus", "30", "exit 193", true}),
    [](const testing::TestParamInfo<LEFTOVER_CASE>& i) { return std::string(i.param.name); });

// Only standard input, output and error reach the job: ls lists its own
// descriptor for the folder it reads besides them.
TEST(Emulator, TaskInheritsOnlyTheStandardDescriptors) {
    E2E_JOB j(job(task("<application>fds.sh</application><stdout_filename>fds.txt</stdout_filename>")));
    j.write("fds.sh", "#!/bin/sh\nexec ls /proc/self/fd\n");
    ASSERT_EQ(chmod((j.dir + "/fds.sh").c_str(), 0755), 0);
    E2E_RUN r = run_job(j);
    ASSERT_EQ(r.exit_status, 0) << r.output;
    EXPECT_EQ(r.file("fds.txt"), "0\n1\n2\n3\n");
}

struct FAILURE_CASE {
    const char* name;
    std::string script;           // the failing task, after its lines to standard error
    bool executable;
    std::string stderr_filename;  // empty: stderr.txt
    std::string words;            // its status in words
    std::string exit_status;      // as the wrapper gives it
};

static void PrintTo(const FAILURE_CASE& c, std::ostream* os) { *os << c.name; }

class TaskFailure : public testing::TestWithParam<FAILURE_CASE> {};

// The summary and the record name the task that failed, say what happened
// in words and show its last ten lines of standard error.
TEST_P(TaskFailure, SummaryNamesTheTaskAndWhatHappened) {
    const FAILURE_CASE& c = GetParam();
    std::string redirect = c.stderr_filename.empty() ? "" : "<stderr_filename>" + c.stderr_filename + "</stderr_filename>";
    E2E_JOB j(job(task(app("--sleep 0.1")) + task("<application>fail.sh</application>" + redirect) +
                  task(app("--sleep 0.1"))));
    j.write("fail.sh", "#!/bin/sh\nfor i in 1 2 3 4 5 6 7 8 9 10 11 12; do echo \"line $i\" >&2; done\n" + c.script);
    ASSERT_EQ(chmod((j.dir + "/fail.sh").c_str(), c.executable ? 0755 : 0644), 0);
    E2E_RUN r = run_job(j);
    ASSERT_EQ(r.exit_status, 195) << r.output;
    std::string file = c.stderr_filename.empty() ? "stderr.txt" : c.stderr_filename;
    EXPECT_NE(r.output.find("\nfailed: task 2 of 3 (fail.sh) " + c.words + "\n"), std::string::npos) << r.output;
    if (c.executable) {
        EXPECT_NE(r.output.find("  its last lines in " + file + ":\n  | line 3\n"), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("  | line 12\n"), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("  | line 2\n"), std::string::npos) << "ten lines at most: " << r.output;
    }
    nlohmann::json tasks = r.field("tasks");
    ASSERT_EQ(tasks.size(), 3u) << r.json;
    EXPECT_EQ(tasks[1]["application"], "fail.sh");
    ASSERT_EQ(tasks[1]["times_started"], 1) << r.json;
    EXPECT_EQ(tasks[1]["runs"][0]["exit_status"], c.exit_status) << r.json;
    EXPECT_EQ(tasks[1]["runs"][0]["status"], c.words) << r.json;
    EXPECT_EQ(tasks[2]["application"], "testapp");
    EXPECT_EQ(tasks[2]["times_started"], 0) << r.json;
}

INSTANTIATE_TEST_SUITE_P(
    Emulator, TaskFailure,
    testing::Values(
        FAILURE_CASE{"ExitCode", "exit 3\n", true, "", "exited with code 3", "0x300"},
        FAILURE_CASE{"ExitCodeWithItsOwnStderr", "exit 3\n", true, "err.txt", "exited with code 3", "0x300"},
        FAILURE_CASE{"Killed", "kill -KILL $$\n", true, "", "killed by signal 9 (SIGKILL)", "0x9"},
        FAILURE_CASE{"NotExecutable", "", false, "", "could not be started: Permission denied", "0x6c00"},
        FAILURE_CASE{"NotExecutableWithItsOwnStderr", "", false, "err.txt",
                     "could not be started: Permission denied", "0x6c00"}),
    testing::PrintToStringParamName());

// A set-up failure is told by the line of stderr.txt that says why.
TEST(Emulator, SetUpFailureQuotesWhy) {
    E2E_RUN r = run_job(E2E_JOB(job(task("<application>no_such_program</application>"))));
    ASSERT_EQ(r.exit_status, 1) << r.output;
    EXPECT_NE(r.output.find("\nwhy: application "), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("no_such_program missing\n"), std::string::npos) << r.output;
}

TEST(Emulator, VersionIsTheProjects) {
    std::string output;
    ASSERT_EQ(run_command({EMULATOR, "--version"}, output), 0) << output;
    EXPECT_EQ(output, std::string("client-emulator ") + TAMSO_VERSION + "\n");
}

struct SUSPEND_CASE {
    const char* name;
    std::string marks;  // added to the task
    bool hint;
};
static void PrintTo(const SUSPEND_CASE& c, std::ostream* os) { *os << c.name; }

class SuspendedTask : public testing::TestWithParam<SUSPEND_CASE> {};

// A script that leaves its work to a child: a suspend stops the script
// alone unless the task is multi_process, and the child's CPU time grows.
TEST_P(SuspendedTask, WhoseWorkRunsOnGetsTheMultiProcessHint) {
    const SUSPEND_CASE& c = GetParam();
    E2E_JOB j(job(task("<application>run.sh</application>" + c.marks)));
    // The child burns in its own process, so that whatever share of a
    // processor a loaded machine gives it shows as its own CPU time.
    j.write("run.sh", "#!/bin/sh\n" TAMSO_APPS "/testapp --burn 6 &\nwait\n");
    ASSERT_EQ(chmod((j.dir + "/run.sh").c_str(), 0755), 0);
    // The job's cgroup would freeze the child too, multi_process or not.
    setenv("TAMSO_NO_CGROUP", "1", 1);
    // The emulator looks from two seconds after the suspend on, for half a
    // second of CPU time; a loaded machine gives the child a small share,
    // so the look lasts five seconds.
    E2E_RUN r = run_job(j, {"--at", "1:suspend", "--at", "8:resume"});
    unsetenv("TAMSO_NO_CGROUP");
    ASSERT_EQ(r.exit_status, 0) << r.output;
    std::string hint = "\nhint: task 1 (run.sh) went on using CPU time while the job was suspended (";
    nlohmann::json hints = r.field("hints");
    if (!c.hint) {
        EXPECT_EQ(r.output.find(hint), std::string::npos) << r.output;
        EXPECT_EQ(hints, nlohmann::json::array()) << r.json;
        return;
    }
    size_t at = r.output.find(hint);
    ASSERT_NE(at, std::string::npos) << r.output;
    EXPECT_NE(r.output.find(" s): processes it started are not stopped with it; add <multi_process/> to its <task> "
                            "in job.xml\n", at),
              std::string::npos)
        << r.output;
    ASSERT_EQ(hints.size(), 1u) << r.json;
    EXPECT_EQ(hints[0]["task"], 1);
    EXPECT_EQ(hints[0]["kind"], "multi_process");
    EXPECT_GT(hints[0]["cpu_while_suspended"].get<double>(), 0.5) << r.json;
}

INSTANTIATE_TEST_SUITE_P(Emulator, SuspendedTask,
                         testing::Values(SUSPEND_CASE{"OneProcessStopped", "", true},
                                         SUSPEND_CASE{"MultiProcess", "<multi_process/>", false}),
                         testing::PrintToStringParamName());

// After a kill, a task without a checkpoint file starts over and appends to
// its standard output again; when that file goes into the output archive,
// the summary says so.
TEST(Emulator, RestartSummaryNamesOutputAppendedAgain) {
    std::string out = "<stdout_filename>means.txt</stdout_filename>";
    E2E_JOB j(job(task(app("--print-args --sleep 3") + out) + task(app("--sleep 3") + "<stdout_filename>other.log</stdout_filename>") +
                  "<zip_output>\n<zipfilename>out.zip</zipfilename>\n<filename>^means</filename>\n</zip_output>\n"));
    E2E_RUN r = run_job(j, {"--kill-at", "1.5", "--restart"});
    ASSERT_EQ(r.exit_status, 0) << r.output;
    EXPECT_NE(r.output.find("\n  task 1 (testapp) has no checkpoint file, so it started over and appended to "
                            "means.txt again: what it wrote before the kill is in the output archive twice"),
              std::string::npos)
        << r.output;
    // The second task ran once, and its output is not packed.
    EXPECT_EQ(r.output.find("task 2 (testapp) has no checkpoint file"), std::string::npos) << r.output;
}
