// The client emulator as its user meets it: the errors it names before it
// starts anything, its help, and the summary that closes a run.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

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
    EXPECT_TRUE(r.json_has("\"meaning\": \"" + c.meaning + "\"")) << r.json;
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

static double json_number(const std::string& json, const std::string& key) {
    size_t at = json.find("\"" + key + "\": ");
    return at == std::string::npos ? -1 : atof(json.c_str() + at + key.size() + 4);
}

// The tasks' CPU time is not the wrapper's: wait4 would report them
// together, the summary keeps them apart.
TEST(Emulator, SummarySeparatesTheWrapperFromItsTasks) {
    E2E_JOB j(job(task(app("--burn 1.5 --write made.txt hello"))));
    E2E_RUN r = run_job(j);
    ASSERT_EQ(r.exit_status, 0) << r.output;
    double own = json_number(r.json, "wrapper_cpu_time"), tasks = json_number(r.json, "tasks_cpu_time");
    EXPECT_GE(tasks, 1.4) << r.json;
    EXPECT_LT(own, 0.5 * tasks) << r.json;
    EXPECT_GE(json_number(r.json, "wrapper_and_tasks_cpu_time"), tasks - 0.1) << r.json;
    EXPECT_GT(json_number(r.json, "wrapper_peak_memory_kb"), 100) << r.json;

    // The job's files were there before the start; what it wrote was not.
    std::string files = summary_line(r, "files created in the slot");
    EXPECT_NE(files.find(" made.txt"), std::string::npos) << files;
    EXPECT_NE(files.find(" stderr.txt"), std::string::npos) << files;
    EXPECT_EQ(files.find("job.xml"), std::string::npos) << files;
    EXPECT_EQ(files.find("init_data.xml"), std::string::npos) << files;
    EXPECT_TRUE(r.json_has("\"made.txt\"")) << r.json;
}

// The wrapper starts in the slot; a path given from here must still find it.
TEST(Emulator, RelativeWrapperPathWorks) {
    std::string relative = std::filesystem::relative(TAMSO_BIN "/wrapper/wrapper").string();
    ASSERT_NE(relative.front(), '/') << relative;
    E2E_RUN r = run_job(E2E_JOB(job(task(app("--sleep 0.2")))), {"--wrapper", relative});
    EXPECT_EQ(r.exit_status, 0) << r.output;
}
