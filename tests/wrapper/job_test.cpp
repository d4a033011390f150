/*
 * Checks how job.xml and the wrapper's arguments become a JOB and a WRAPPER_SETTINGS, and which
 * messages go to standard error on the way. A test puts a job.xml in its slot directory, adjusts
 * the settings if it needs to, reads, and then compares the job, the return code and the captured
 * lines. The settings and the job are statics shared by the whole program, so the fixture renews
 * them around each test, and a test that reads several times calls reset_job itself where earlier
 * values would matter. Settings have to be in place before the reading, because macros in most
 * values are replaced from them while the file is parsed.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <unistd.h>
#include <vector>

#include "support/errors.h"
#include "tests/testing.h"
#include "wrapper/archives.h"
#include "wrapper/findings.h"
#include "wrapper/job.h"
#include "wrapper/settings.h"
#include "wrapper/task.h"

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// Runs f with standard error going to a file; returns what was written,
// one line per entry, with the message prefix of this process removed.
template <class F>
static std::vector<std::string> captured_messages(F f) {
    // Text still buffered from before belongs to the real standard error, so it is flushed before
    // descriptor 2 is redirected. Swapping the descriptor rather than the stream also catches
    // writes that bypass stdio.
    fflush(stderr);
    int saved = dup(2);
    FILE* file = tmpfile();
    dup2(fileno(file), 2);
    f();
    // Must come before descriptor 2 is restored, or what f left in the buffer would go to the real
    // standard error and be absent from the result.
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    rewind(file);
    std::vector<std::string> lines;
    // Matches a prefix such as "12:34:56 (4321): ", with this process's own pid. It is anchored at
    // the start, so a line without the prefix is kept unchanged.
    const std::regex prefix("^[0-9]{2}:[0-9]{2}:[0-9]{2} \\(" + std::to_string(getpid()) + "\\): ");
    char line[16384];
    // fgets takes at most 16383 characters at a time, so a longer line would come back as several
    // entries. A last line with no newline is kept whole.
    while (fgets(line, sizeof line, file)) {
        std::string s = line;
        if (!s.empty() && s.back() == '\n') s.pop_back();
        lines.push_back(std::regex_replace(s, prefix, ""));
    }
    fclose(file);
    return lines;
}

// What a test reads job.xml with, and into: fresh for each reading.
static WRAPPER_SETTINGS settings;
// Empty until reset_job fills it, and job() dereferences it unchecked, so reset_job has to run
// first; SetUp sees to that.
static std::optional<JOB> read_into;
static JOB& job() { return *read_into; }

// emplace destroys the old JOB before it builds the new one, so a reference to a task taken from
// job() earlier is dangling after this call.
static void reset_job() {
    settings = WRAPPER_SETTINGS{};
    read_into.emplace();
}

// The wrapper's reading, every finding said as it is found.
static int read_job() { return read_job_description(settings, job()); }

// Each test reads its job.xml in a slot directory of its own.
class JobTest : public ::testing::Test {
protected:
    // Has to be declared before in_dir: members are built in order of declaration and in_dir takes
    // its path from here. They are destroyed in reverse, so in_dir goes first.
    TEMP_DIR dir{"job"};
    IN_DIR in_dir{dir.path};

    void SetUp() override { reset_job(); }
    void TearDown() override { reset_job(); }
    // The target is relative, so it lands in the slot directory. copy_file throws when the target
    // already exists, so one test can copy to the same name only once.
    static void use_fixture(const char* name, const char* as = "job.xml") {
        fs::copy_file(fs::path(TAMSO_FIXTURES) / "job" / name, as);
    }
    // Puts the program's name in front, as argv[0]. No null pointer follows the last word, so the
    // parser has to go by the count; an option that comes last without its value tests just that.
    // Only the settings change, and nothing is read from job.xml.
    static void command_line(std::vector<const char*> args) {
        args.insert(args.begin(), "wrapper");
        read_command_line(static_cast<int>(args.size()), const_cast<char**>(args.data()), settings);
    }
};

TEST_F(JobTest, BareTaskHasDefaults) {
    use_fixture("bare.xml");
    std::vector<std::string> messages = captured_messages([] { ASSERT_EQ(read_job(), 0); });
    EXPECT_THAT(messages, ElementsAre());
    ASSERT_EQ(job().tasks.size(), 1u);
    const TASK& t = job().tasks[0];
    EXPECT_EQ(t.application, "worker");
    EXPECT_EQ(t.weight, 1.0);
    EXPECT_EQ(t.priority, 1);
    EXPECT_EQ(t.time_limit, 0);
    EXPECT_EQ(t.stdin_filename, "");
    EXPECT_EQ(t.stdout_filename, "");
    EXPECT_EQ(t.stderr_filename, "");
    EXPECT_EQ(t.exec_dir, "");
    EXPECT_EQ(t.command_line, "");
    EXPECT_TRUE(t.setenv.empty());
    EXPECT_FALSE(t.daemon || t.multi_process || t.append_cmdline_args);
    EXPECT_EQ(t.state, TASK_STATE::NOT_STARTED);
    EXPECT_EQ(t.pid, 0);
    EXPECT_TRUE(t.first_checkpoint_look);
    EXPECT_TRUE(job().daemons.empty());
    EXPECT_TRUE(job().unzip_list.empty());
    EXPECT_EQ(job().zip_output.zip_filename, "");
    EXPECT_TRUE(job().zip_output.zip_patterns.empty());
}

TEST_F(JobTest, EveryTaskElementIsRead) {
    use_fixture("full.xml");
    std::vector<std::string> messages = captured_messages([] { ASSERT_EQ(read_job(), 0); });
    // the unreadable weight is told, with where it stands; its closing tag not
    EXPECT_THAT(messages, ElementsAre("job.xml:16:17: error: <weight> holds \"heavy\", which is not a "
                                      "number of its kind; the value is ignored: <weight> keeps its earlier value"));
    // The finding is an error in its wording only: the reading still returns 0 and the task is
    // kept.
    ASSERT_EQ(job().tasks.size(), 1u);
    const TASK& t = job().tasks[0];
    EXPECT_EQ(t.application, "worker_5.1");
    EXPECT_EQ(t.exec_dir, "run");
    EXPECT_THAT(t.setenv, ElementsAre("A=1", "B=two words"));
    EXPECT_EQ(t.stdin_filename, "in.txt");
    EXPECT_EQ(t.stdout_filename, "out.txt");
    EXPECT_EQ(t.stderr_filename, "err.txt");
    EXPECT_EQ(t.command_line, "--level 3 \"a & b\"");
    EXPECT_EQ(t.checkpoint_filename, "ckpt");
    EXPECT_EQ(t.fraction_done_filename, "progress");
    EXPECT_EQ(t.weight, 2.5);  // the later, unreadable value keeps it
    EXPECT_TRUE(t.multi_process);
    EXPECT_TRUE(t.append_cmdline_args);
    EXPECT_FALSE(t.daemon);
    EXPECT_EQ(t.time_limit, 3600);
    EXPECT_EQ(t.priority, 4);
}

TEST_F(JobTest, DaemonFlag) {
    use_fixture("daemon.xml");
    std::vector<std::string> messages = captured_messages([] { ASSERT_EQ(read_job(), 0); });
    EXPECT_THAT(messages, ElementsAre("job.xml:4:50: error: <daemon> holds \"true\", which is no flag: word will "
                                      "run as an ordinary task and the next tasks wait for it to end: write "
                                      "<daemon/>"));
    // The reader sorts tasks into two lists by their flag. A flag value it rejects leaves the task
    // among the ordinary ones, and the reading as a whole still succeeds.
    std::vector<std::string> daemons, tasks;
    for (const TASK& t : job().daemons) daemons.push_back(t.application);
    for (const TASK& t : job().tasks) tasks.push_back(t.application);
    EXPECT_THAT(daemons, ElementsAre("empty_element", "one"));
    EXPECT_THAT(tasks, ElementsAre("zero", "word"));  // "true" is not a flag
}

// Every element of the table is known as itself: a value that does not read
// is told as that element's, at its value, never as an unknown element.
TEST_F(JobTest, EveryTableElementWhoseValueDoesNotReadIsToldAsItself) {
    for (const TASK_ELEMENT& e : task_elements()) {
        SCOPED_TRACE(e.name);
        reset_job();
        write_file("job.xml", std::string("<job_desc><task><") + e.name + "><b/></" + e.name +
                                  "><application>a</application></task></job_desc>");
        // Passing a JOB_FINDINGS collects the findings as data, with code, text and position, so
        // this test compares fields where the others compare printed lines.
        JOB_FINDINGS findings;
        ASSERT_EQ(read_job_description(settings, job(), findings), 0);
        ASSERT_EQ(findings.list.size(), 1u);
        const JOB_FINDING& f = findings.list[0];
        EXPECT_EQ(f.code, "dropped-value");
        EXPECT_TRUE(f.error);
        EXPECT_EQ(f.text,
                  "an element <b/> inside <" + std::string(e.name) + ">; the value is dropped: the task " + e.without);
        // Columns count from 1. "<job_desc><task>" takes 16 characters and the opening tag takes
        // the name plus 2, so for weight 16 + 8 = 24 characters come before and <b/> stands at
        // column 25, which is 6 + 19.
        EXPECT_EQ(f.at.column, static_cast<int>(strlen(e.name)) + 19);  // the <b/>
    }
}

// The README's table of task elements is this table: the same elements in
// the same order, with their kinds and limits.
TEST_F(JobTest, ReadmeTaskElementTableIsTheParsersTable) {
    std::string readme = read_file(TAMSO_FIXTURES "/../../README.md");
    size_t at = readme.find("| element | kind | limit | default | meaning |\n|---|---|---|---|---|\n");
    ASSERT_NE(at, std::string::npos);
    // Steps over the header line and the dashes below it, to the start of the first row of data.
    at = readme.find('\n', readme.find('\n', at) + 1) + 1;
    std::vector<std::string> rows, expected;
    // The table ends at the first line that does not begin with "| ". The variable end is declared
    // in the loop's head because the step to the next row needs it.
    for (size_t end; readme.compare(at, 2, "| ") == 0; at = end + 1) {
        end = readme.find('\n', at);
        std::string row = readme.substr(at, end - at);
        // Finds the third " | " in the row, the one after the limit. The bar that opens the row
        // has no blank before it and is not counted, so the part kept holds element, kind and
        // limit; default and meaning are not compared.
        size_t third = row.find(" | ", row.find(" | ", row.find(" | ") + 3) + 3);
        rows.push_back(row.substr(0, third));
    }
    for (const TASK_ELEMENT& e : task_elements()) {
        // An element's own limit comes first. Without one, macro text falls back to the limit of
        // its kind, and other kinds have 0, which the table shows as a dash.
        size_t limit = e.limit ? e.limit : e.kind == KIND_MACRO_TEXT ? reading_limit(e.kind) : 0;
        expected.push_back(std::string("| `") + e.name + "` | " + kind_name(e.kind) + " | " +
                           (limit ? std::to_string(limit) : "—"));
    }
    EXPECT_EQ(rows, expected);
}

TEST_F(JobTest, CommandLineOptions) {
    struct Case {
        std::vector<const char*> args;
        int nthreads;
        int device_num;
        double trickle_period;
    } cases[] = {
        {{}, 1, -1, 0},
        {{"--nthreads", "4"}, 4, -1, 0},
        {{"--device", "2", "--nthreads", "3", "--nthreads", "5"}, 5, 2, 0},
        {{"--trickle", "3600.5", "--device", "1"}, 1, 1, 3600.5},
        {{"--nthreads", "many"}, 0, -1, 0},
        {{"--nthreads", "4", "--nthreads"}, 4, -1, 0},  // last, without a value
        {{"--trickle"}, 1, -1, 0},
        {{"--device", "--nthreads", "3"}, 1, 0, 0},  // the value is whatever follows
        {{"input.dat", "--NTHREADS", "8", "-nthreads", "9", "--nthreads=7"}, 1, -1, 0},
    };
    // An option takes the next word whatever it is: in "--device --nthreads 3" the device's value
    // is "--nthreads", which reads as 0, and the 3 left over is passed by, so nthreads keeps its
    // default of 1. When an option is repeated the last one wins, and other spellings are ignored.
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        settings = WRAPPER_SETTINGS{};
        command_line(c.args);
        EXPECT_EQ(settings.nthreads, c.nthreads);
        EXPECT_EQ(settings.device_num, c.device_num);
        EXPECT_EQ(settings.trickle_period, c.trickle_period);
    }
}

// The number from the init data wins over --device, even when it is 0; -1 means there is none.
// With neither source the macro stays in the text as it was written.
TEST_F(JobTest, DeviceNumberFromOptionAndInitData) {
    struct Case {
        std::vector<const char*> args;
        int init_gpu_device_num;
        const char* command_line;
    } cases[] = {
        {{"--nthreads", "4"}, -1, "-t 4 -d $GPU_DEVICE_NUM"},
        {{"--nthreads", "4", "--device", "1"}, -1, "-t 4 -d 1"},
        {{"--nthreads", "4", "--device", "1"}, 0, "-t 4 -d 0"},
        {{}, 3, "-t 1 -d 3"},
    };
    use_fixture("macros.xml");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command_line);
        // Clears the options of the case before; otherwise the last case, which has no arguments,
        // would still see four threads and device 1. It has to come before the command line is
        // read, since it clears the settings too.
        reset_job();
        command_line(c.args);
        settings.init_gpu_device_num = c.init_gpu_device_num;
        ASSERT_EQ(read_job(), 0);
        ASSERT_EQ(job().tasks.size(), 1u);
        EXPECT_EQ(job().tasks[0].command_line, c.command_line);
    }
    EXPECT_EQ(gpu_device_num(settings), 3);  // the init data's number stays
}

TEST_F(JobTest, ProjectDirAndThreadMacros) {
    use_fixture("macros.xml");
    command_line({"--nthreads", "2"});
    ASSERT_EQ(read_job(), 0);
    ASSERT_EQ(job().tasks.size(), 1u);
    const TASK& t = job().tasks[0];
    EXPECT_EQ(t.application, "$PROJECT_DIR/bin/tool");  // expanded only when started
    EXPECT_EQ(t.exec_dir, "./bin");                      // no client: "."
    EXPECT_THAT(t.setenv, ElementsAre("HOME=.", "THREADS=22"));

    // Ends the life of the task that t refers to, so the checks below go through job() again. The
    // settings are cleared as well, which is why project_dir is set only afterwards.
    reset_job();
    settings.project_dir = "/projects/example.org";
    ASSERT_EQ(read_job(), 0);
    EXPECT_EQ(job().tasks[0].exec_dir, "/projects/example.org/bin");
}

// A replaced value is not searched again. If it were, a project directory that holds the macro's
// own name would bring in a new macro with every replacement.
TEST_F(JobTest, ValueHoldingItsOwnMacroIsNotExpandedAgain) {
    use_fixture("macros.xml");
    settings.project_dir = "/p/$PROJECT_DIR";
    ASSERT_EQ(read_job(), 0);
    EXPECT_EQ(job().tasks[0].exec_dir, "/p/$PROJECT_DIR/bin");
    EXPECT_EQ(job().tasks[0].setenv[0], "HOME=/p/$PROJECT_DIR");
}

TEST_F(JobTest, ReplaceMacro) {
    struct Case {
        const char* text;
        int len;
        const char* value;
        int rc;
        const char* result;
    } cases[] = {
        {"ab$Xcd", 8, "123", 0, "ab123cd"},           // 7 characters fit 8 bytes
        {"ab$Xcd", 8, "1234", ERR_XML_SYNTAX, nullptr},  // 8 do not
        {"$X-$X", 64, "<$X>", 0, "<$X>-<$X>"},
        {"$X$X$X", 64, "", 0, ""},
        {"$x $Y", 64, "v", 0, "$x $Y"},  // names are case-sensitive
        {"$$XX", 64, "$X", 0, "$$XX"},
    };
    // The length counts the terminating null, as the first two cases show: 6 characters less the 2
    // of "$X" plus 3 make 7, and the null fills the eighth byte. In "$$XX" the match starts at the
    // second character, and putting "$X" there gives the same text back.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text + std::string(" with ") + c.value);
        char buf[64];
        snprintf(buf, sizeof buf, "%s", c.text);
        ASSERT_EQ(replace_macro(buf, c.len, "$X", c.value), c.rc);
        // After a failure only the return code is checked; what the buffer then holds is left
        // open.
        if (c.result) {
            EXPECT_STREQ(buf, c.result);
        }
    }
}

TEST_F(JobTest, ExpansionPast8191CharactersFailsItsElement) {
    settings.project_dir = std::string(100, 'p');
    std::string macros;
    for (int i = 0; i < 81; i++) macros += "$PROJECT_DIR";  // 8100 characters once expanded
    write_file("job.xml", "<job_desc><task><application>a</application>"
                     "<exec_dir>keep</exec_dir>"
                     "<command_line>" + macros + std::string(91, 'x') + "</command_line>"
                     "<exec_dir>" + macros + std::string(92, 'x') + "</exec_dir>"
                     "</task></job_desc>");
    // The command line comes to 8100 + 91 = 8191 characters and just fits. The second exec_dir
    // comes to 8192 and fails, so the earlier "keep" stands. Neither changes the return code.
    std::vector<std::string> messages = captured_messages([] { ASSERT_EQ(read_job(), 0); });
    ASSERT_EQ(job().tasks.size(), 1u);
    // The full length is still here because the cut to 4095 belongs to the task's start, not to
    // the reading.
    EXPECT_EQ(job().tasks[0].command_line.size(), 8191u);
    EXPECT_EQ(job().tasks[0].exec_dir, "keep");
    EXPECT_THAT(messages, ElementsAre("job.xml:1:84: warning: <command_line> of 8191 characters is cut to "
                                      "its limit of 4095 when the task starts",
                                      "TASK::parse(): exec_dir longer than 8191 characters after "
                                      "macro substitution; ignored"));
}

TEST_F(JobTest, StrayTextAndUnknownTags) {
    use_fixture("stray.xml");
    std::vector<std::string> messages = captured_messages([] { ASSERT_EQ(read_job(), 0); });
    EXPECT_THAT(messages, ElementsAre("unexpected text in job.xml: stray words",
                                      "unexpected tag in job.xml: color",
                                      "unexpected text in job.xml: red",
                                      "unexpected tag in job.xml: /color",
                                      // unknown tags inside a task are told with where
                                      // they stand, their text as before
                                      "job.xml:6:9: warning: unknown element <opaque> inside <task>; it is "
                                      "passed over",
                                      "job.xml:7:9: warning: unknown element <gpu_type> inside <task>; it is "
                                      "passed over",
                                      "TASK::parse(): unexpected text nvidia",
                                      "job.xml:8:9: warning: unknown element <custom> inside <task>; it is "
                                      "passed over",
                                      "unexpected tag in job.xml: loose",
                                      "unexpected tag in job.xml: other/"));
    // Strays cost only a message each: the reading returns 0, and the task and the zip names
    // around them are kept.
    ASSERT_EQ(job().tasks.size(), 1u);
    EXPECT_EQ(job().tasks[0].application, "a");
    EXPECT_THAT(job().unzip_list, ElementsAre("in1.zip", "in2.zip", "in3.zip"));
}

TEST_F(JobTest, TaskCutOffByEndOfFileIsDropped) {
    use_fixture("truncated.xml");
    EXPECT_EQ(read_job(), ERR_XML_SYNTAX);
    // Tasks completed before the error stay in the job, so a caller has to go by the return code
    // and not by whether the list holds anything.
    ASSERT_EQ(job().tasks.size(), 1u);
    EXPECT_EQ(job().tasks[0].application, "first");
}

TEST_F(JobTest, RootElement) {
    struct Case {
        const char* text;
        int rc;
    } cases[] = {
        {"<?xml version=\"1.0\"?>\n<job_desc></job_desc>\n", 0},
        {"<job_desc/>", ERR_XML_SYNTAX},
        {"<job><task><application>a</application></task></job>", ERR_XML_SYNTAX},
        {"text first <job_desc></job_desc>", ERR_XML_SYNTAX},
        {"", ERR_XML_SYNTAX},
        {"<job_desc><task><application>a</application></task>", ERR_XML_SYNTAX},
    };
    // The job is not reset between cases, so only the return code is compared. A root that is
    // opened and closed empty is accepted, while the self-closing form is a syntax error.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        write_file("job.xml", c.text);
        EXPECT_EQ(read_job(), c.rc);
    }
}

TEST_F(JobTest, MissingJobFile) {
    std::vector<std::string> messages =
        captured_messages([] { EXPECT_EQ(read_job(), ERR_FOPEN); });
    EXPECT_THAT(messages, ElementsAre("can't open job file job.xml"));

    // the message names the file that the soft link leads to
    write_file("job.xml", "<soft_link>gone/job.xml</soft_link>\n");
    messages = captured_messages([] { EXPECT_EQ(read_job(), ERR_FOPEN); });
    EXPECT_THAT(messages, ElementsAre("can't open job file gone/job.xml"));
}

// The link here is an ordinary file whose content names another path, not a link of the file
// system. That path is resolved from the slot directory.
TEST_F(JobTest, JobFileThroughSoftLink) {
    fs::create_directory("project");
    use_fixture("bare.xml", "project/job_1.xml");
    write_file("job.xml", "<soft_link>project/job_1.xml</soft_link>\n");
    ASSERT_EQ(read_job(), 0);
    ASSERT_EQ(job().tasks.size(), 1u);
    EXPECT_EQ(job().tasks[0].application, "worker");
}

TEST_F(JobTest, ZipOutputElementsAddUp) {
    use_fixture("zip_output.xml");
    std::vector<std::string> messages = captured_messages([] { ASSERT_EQ(read_job(), 0); });
    EXPECT_THAT(messages, ElementsAre("unexpected tag in job.xml: stray"));
    EXPECT_EQ(job().zip_output.zip_filename, "result.zip");
    ASSERT_EQ(job().zip_output.zip_patterns.size(), 3u);
    EXPECT_EQ(job().tasks.size(), 1u);
    // regexec returns 1 for a match and searches within the name, so "out" is found in
    // "stdout.txt". Only ^ and $ tie a pattern to an end: "result.dat.bak" fails \.dat$ and
    // "catalog" fails ^log.
    auto matches = [](int i, const char* name) {
        regexp::REGMATCH slot;
        return regexp::regexec(job().zip_output.zip_patterns[i], name, 1, &slot) == 1;
    };
    // file order: out, \.dat$, ^log
    EXPECT_TRUE(matches(0, "stdout.txt"));
    EXPECT_FALSE(matches(0, "result.dat"));
    EXPECT_TRUE(matches(1, "result.dat"));
    EXPECT_FALSE(matches(1, "result.dat.bak"));
    EXPECT_TRUE(matches(2, "log"));
    EXPECT_FALSE(matches(2, "catalog"));
}

// The wrapper ends with status 1 on it (an end-to-end test holds that);
// nothing after it is read or said.
TEST_F(JobTest, PatternThatDoesNotCompileStopsTheReading) {
    use_fixture("bad_pattern.xml");
    std::string text = read_file("job.xml");
    // Inserts a stray tag and a whole task just before the closing tag. Had the reading gone on
    // after the bad pattern, they would show up as a fourth message and as an entry in tasks.
    write_file("job.xml", text.replace(text.find("</job_desc>"), 0, "<stray/>\n<task><application>a</application></task>\n"));
    std::vector<std::string> messages = captured_messages([] { EXPECT_EQ(read_job(), ERR_INVALID_PARAM); });
    EXPECT_THAT(messages, ElementsAre(::testing::StartsWith("REGEXP ERROR: "),
                                      ::testing::MatchesRegex("re_comp_w\\(\\) failed: -[0-9]+"),
                                      ::testing::HasSubstr("error: the output pattern \"[abc\" does not compile")));
    EXPECT_TRUE(job().tasks.empty());
}

// Bad input never crashes the reader: random bytes, and damaged copies of
// real job descriptions.
TEST_F(JobTest, RandomBytesAsJobDescription) {
    // With a fixed seed mt19937 yields the same sequence on every run, so a round that fails can
    // be repeated.
    std::mt19937 random(20240611);
    std::vector<std::string> seeds;
    // A fixture with output patterns added here could, once damaged, make the reading return
    // ERR_INVALID_PARAM, which the check in the loop does not accept.
    for (const char* name : {"full.xml", "stray.xml", "macros.xml", "daemon.xml"})
        seeds.push_back(read_file(TAMSO_FIXTURES "/job/" + std::string(name)));
    // The returned lines are dropped; the capture only keeps the messages of 400 readings out of
    // the test's output.
    captured_messages([&] {
        for (int round = 0; round < 400; round++) {
            std::string text;
            if (round % 2) {
                text.resize(random() % 3000);
                for (char& c : text) c = static_cast<char>(random());
            } else {
                // Even rounds take the seeds in turn: rounds 0, 2, 4 and 6 use seeds 0 to 3, and
                // round 8 starts over.
                text = seeds[round / 2 % seeds.size()];
                // Overwrites one to eight bytes, since n starts at 0 to 7 and the loop includes 0.
                // The seed must not be empty, or the remainder would divide by zero.
                for (int n = random() % 8; n >= 0; n--) text[random() % text.size()] = static_cast<char>(random());
                // Cuts the text at a random length from nothing to all of it, so both an empty
                // file and an uncut one can occur.
                text.resize(random() % (text.size() + 1));
            }
            write_file("job.xml", text);
            reset_job();
            int rc = read_job();
            EXPECT_TRUE(rc == 0 || rc == ERR_XML_SYNTAX) << rc;
        }
    });
}
