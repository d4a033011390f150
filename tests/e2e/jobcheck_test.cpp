// Broken job folders, one mistake each: what jobcheck says of each, at
// which line and column, and what the real wrapper leaves in stderr.txt
// when it runs the same folder. Good folders give neither error nor warning.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "tests/e2e/e2e.h"
#include "tests/testing.h"

namespace {

const std::string JOBCHECK = TAMSO_BIN "/tools/jobcheck/jobcheck";
const std::string APP = "<application>testapp</application>";

struct BROKEN_JOB {
    const char* name;
    std::string job_xml;
    std::function<void(const E2E_JOB&)> setup;  // the files beside job.xml
    std::string finding;                        // one line of jobcheck's output
    int check_status;
    int wrapper_status;                         // -1: the wrapper is not run on it
    std::vector<std::string> wrapper_lines;     // each found in stderr.txt
};

// One task whose elements stand one a line from line 3 on.
std::string one_task(const std::string& lines) { return job(task(lines)); }

std::string zip_job(const std::string& filename) {
    return job(task(APP) + "<zip_output>\n<zipfilename>out.zip</zipfilename>\n<filename>" + filename +
               "</filename>\n</zip_output>\n");
}

std::string unzip_job() {
    return job("<unzip_input>\n<zipfilename>in.zip</zipfilename>\n</unzip_input>\n" + task(APP));
}

const auto none = [](const E2E_JOB&) {};

std::vector<BROKEN_JOB> broken_jobs() {
    const std::string unknown = "job.xml:4:1: warning: unknown element <comand_line> inside <task> (did you mean "
                                "command_line?)";
    const std::string glob = "job.xml:7:1: error: the output pattern \"*.txt\" does not compile: ?+* follows "
                             "nothing; *.txt is a regular expression, not a shell glob: write \\.txt$";
    const std::string stray = std::string(5000, 'x');
    return {
        {"UnknownElement", one_task(APP + "\n<comand_line>one two</comand_line>"), none, unknown, 0, 0, {unknown}},
        {"ClosingTagDoesNotMatch", one_task(APP + "\n<command_line>a b</comand_line>"), none,
         "job.xml:4:1: warning: the closing tag </comand_line> does not match <command_line>; the value is dropped",
         0, 0, {"the closing tag </comand_line> does not match <command_line>"}},
        {"TextWhereNoTextBelongs", one_task(APP + "\nloose words"), none,
         "job.xml:4:1: warning: text \"loose words\" where no text belongs, inside <task>", 0, 0,
         {"TASK::parse(): unexpected text loose words"}},
        {"NoApplication", one_task("<command_line>x</command_line>"), none,
         "job.xml:2:1: error: task 1 has no application", 1, 1,
         {"job.xml:2:1: error: task 1 has no application", "\ntask 1 has no application\n"}},
        {"ApplicationMissing", one_task("<application>nothere</application>"), none,
         "job.xml:3:1: error: application nothere is missing", 1, 1, {"application nothere missing"}},
        {"DanglingSoftLinkFile", one_task("<application>ghost</application>"),
         [](const E2E_JOB& j) { j.write("ghost", "<soft_link>/nonexistent/ghost</soft_link>\n"); },
         "job.xml:3:1: error: application ghost is a soft-link file naming /nonexistent/ghost, which does not exist",
         1, 1, {"application /nonexistent/ghost missing"}},
        {"NotExecutable", one_task("<application>plain</application>"),
         [](const E2E_JOB& j) { j.write("plain", "data\n"); },
         "job.xml:3:1: error: application plain is not executable (chmod +x plain)", 1, 195,
         {"app exit status: 0x6c00",
          "task 1 (plain) could not be started: Permission denied (the program is not executable)"}},
        {"InterpreterMissing", one_task("<application>script</application>"),
         [](const E2E_JOB& j) { write_file(j.dir + "/script", "#!/nonexistent/sh\necho hi\n", 0755); },
         "job.xml:3:1: error: application script is a script whose interpreter /nonexistent/sh is missing", 1, 195,
         {"task 1 (script) could not be started: No such file or directory (it is a script whose interpreter "
          "/nonexistent/sh is missing)"}},
        {"ExecDirMissing", one_task(APP + "\n<exec_dir>nowhere</exec_dir>"), none,
         "job.xml:4:1: error: exec_dir nowhere does not exist", 1, 195,
         {"task 1 (testapp) could not be started: exec_dir nowhere: No such file or directory"}},
        {"StdinMissing", one_task(APP + "\n<stdin_filename>in.txt</stdin_filename>"), none,
         "job.xml:4:1: error: stdin_filename in.txt does not exist", 1, 195,
         {"app exit status: 0x9400",
          "task 1 (testapp) could not be started: stdin_filename in.txt: No such file or directory"}},
        {"ValueOverItsBuffer", one_task(APP + "\n<command_line>" + std::string(9000, 'a') + "</command_line>"), none,
         "job.xml:4:1: warning: <command_line> is longer than its limit of 8191 characters; the value is dropped", 0,
         0, {"<command_line> is longer than its limit of 8191 characters; the value is dropped"}},
        {"ValueCutAtStart", one_task(APP + "\n<command_line>" + std::string(5000, 'a') + "</command_line>"), none,
         "job.xml:4:1: warning: <command_line> of 5000 characters is cut to its limit of 4095 when the task starts",
         0, -1, {}},
        {"CommentInsideValue", one_task(APP + "\n<command_line>a <!-- b --> c</command_line>"), none,
         "job.xml:4:1: warning: a comment or CDATA section inside <command_line> splits its text; the value is "
         "dropped",
         0, 0, {"a comment or CDATA section inside <command_line> splits its text; the value is dropped"}},
        {"NulInsideValue", one_task(APP + "\n<command_line>a" + std::string(1, '\0') + "b</command_line>"), none,
         "job.xml:4:1: warning: a NUL byte inside <command_line> ends its value; the value is dropped", 0, 0,
         {"a NUL byte inside <command_line> ends its value; the value is dropped"}},
        {"ZeroWeight", one_task(APP + "\n<weight>0</weight>"), none,
         "job.xml:4:1: warning: weight 0: this task adds nothing to the job's progress", 0, -1, {}},
        {"NegativeWeight", one_task(APP + "\n<weight>-1</weight>"), none,
         "job.xml:4:1: error: weight -1.000000: a weight must be a finite number of zero or more; the job's "
         "progress would make no sense",
         1, -1, {}},
        {"WeightNotANumber", one_task(APP + "\n<weight>heavy</weight>"), none,
         "job.xml:4:1: warning: <weight> holds \"heavy\", which is not a number of its kind; the value is ignored",
         0, -1, {}},
        {"NoTasks", job("<tsak>\n" + APP + "\n</tsak>\n"), none, "job.xml:5:1: error: the job has no <task>: nothing "
                                                                  "would run",
         1, 0, {"unexpected tag in job.xml: tsak", "job.xml:5:1: error: the job has no <task>: nothing would run"}},
        {"PatternLikeAGlob", zip_job("*.txt"), none, glob, 1, 1,
         {"REGEXP ERROR: ?+* follows nothing\nre_comp_w() failed: -7\n", glob}},
        {"InputArchiveMissing", unzip_job(), none,
         "job.xml:3:1: error: input archive in.zip is missing (the wrapper would pass over it)", 1, -1, {}},
        {"InputArchiveNotAZip", unzip_job(), [](const E2E_JOB& j) { j.write("in.zip", "just text\n"); },
         "job.xml:3:1: error: input archive in.zip is not a ZIP archive", 1, 1,
         {"input archive in.zip is not a ZIP archive\ntamso_unzip() error: 9\n"}},
        {"MemberReplacesJobXml", unzip_job(),
         [](const E2E_JOB& j) {
             std::string out;
             run_command({"/bin/sh", "-c", "cd '" + j.dir + "' && zip -q in.zip job.xml"}, out);
         },
         "job.xml:3:1: error: member job.xml of input archive in.zip replaces or shadows a file that the wrapper, the "
         "runtime or the client keeps in the slot; the wrapper refuses the archive",
         1, 1,
         {"can't unpack in.zip: member job.xml replaces or shadows a file that the wrapper, the runtime or the client "
          "keeps in the slot\ntamso_unzip() error: 1\n"}},
        {"UnknownMacro", one_task(APP + "\n<command_line>--sleep 0 $HOME/x</command_line>"), none,
         "job.xml:4:1: warning: $HOME in <command_line> is no macro the wrapper knows ($PROJECT_DIR, $NTHREADS, "
         "$GPU_DEVICE_NUM); it is passed on as it stands",
         0, 0, {"$HOME in <command_line> is no macro the wrapper knows"}},
        {"FileEndsInsideTask", "<job_desc>\n<task>\n" + APP + "\n", none,
         "job.xml:4:1: error: the file ends before the closing tag of <task> opened at line 2", 1, 144,
         {"job.xml:4:1: error: the file ends before the closing tag of <task> opened at line 2",
          "can't parse job file: -112"}},
        {"StrayTextOverTheScannersBuffer", "<job_desc>\n" + stray + "\n" + task(APP) + "</job_desc>\n", none,
         "job.xml:2:1: error: a text or tag of more than 4095 characters inside <job_desc> opened at line 1: the job "
         "description ends here and cannot be read",
         1, 144, {"more than 4095 characters inside <job_desc>", "can't parse job file: -112"}},
    };
}

[[maybe_unused]] void PrintTo(const BROKEN_JOB& c, std::ostream* os) { *os << c.name; }

class BrokenJob : public testing::TestWithParam<BROKEN_JOB> {};

bool has_line(const std::string& text, const std::string& line) {
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

TEST_P(BrokenJob, JobcheckPointsAtTheMistake) {
    const BROKEN_JOB& c = GetParam();
    E2E_JOB j(c.job_xml);
    c.setup(j);
    std::string out;
    EXPECT_EQ(run_command({JOBCHECK, j.dir}, out), c.check_status) << out;
    EXPECT_TRUE(has_line(out, c.finding)) << out;
    // the verdict comes last
    std::string verdict = j.dir + ": " + (c.check_status ? "" : "0 errors");
    EXPECT_NE(out.rfind("\n" + verdict), std::string::npos) << out;
}

TEST_P(BrokenJob, WrapperLogSaysWhy) {
    const BROKEN_JOB& c = GetParam();
    if (c.wrapper_status < 0) GTEST_SKIP() << "the wrapper runs this job as it is";
    E2E_JOB j(c.job_xml);
    c.setup(j);
    E2E_RUN r = run_job(j);
    EXPECT_EQ(r.exit_status, c.wrapper_status) << r.output;
    std::string log = r.stderr_txt();
    for (const std::string& line : c.wrapper_lines) EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

INSTANTIATE_TEST_SUITE_P(E2E, BrokenJob, testing::ValuesIn(broken_jobs()), testing::PrintToStringParamName());

// The good folders: the examples as the build prepares them.
TEST(Jobcheck, ExamplesHaveNoErrorAndNoWarning) {
    for (const char* name : {"demo", "daemon", "multi-process", "time-limit"}) {
        std::string dir = TAMSO_BIN "/examples/" + std::string(name), out;
        EXPECT_EQ(run_command({JOBCHECK, dir}, out), 0) << out;
        EXPECT_EQ(out, dir + ": 0 errors, 0 warnings: ready to ship\n");
    }
}

// The wrapper enters a soft link to a folder as it enters the folder.
TEST(Jobcheck, ExecDirMayBeASoftLinkToAFolder) {
    E2E_JOB j(one_task(APP + "\n<exec_dir>work</exec_dir>"));
    ASSERT_EQ(mkdir((j.dir + "/real").c_str(), 0755), 0);
    ASSERT_EQ(symlink("real", (j.dir + "/work").c_str()), 0);
    std::string out;
    EXPECT_EQ(run_command({JOBCHECK, j.dir}, out), 0) << out;
    EXPECT_EQ(out.find("exec_dir"), std::string::npos) << out;
}

TEST(Jobcheck, JsonAndUsage) {
    E2E_JOB j(one_task("<command_line>x</command_line>"));
    std::string out;
    EXPECT_EQ(run_command({JOBCHECK, "--json", j.dir}, out), 1);
    EXPECT_NE(out.find("\"errors\": 1, \"warnings\": 0"), std::string::npos) << out;
    EXPECT_NE(out.find("{\"file\": \"job.xml\", \"line\": 2, \"column\": 1, \"severity\": \"error\", \"text\": "
                       "\"task 1 has no application\"}"),
              std::string::npos)
        << out;
    EXPECT_EQ(run_command({JOBCHECK}, out), 2);
    EXPECT_EQ(run_command({JOBCHECK, "/nonexistent"}, out), 2);
    EXPECT_EQ(run_command({JOBCHECK, "--bogus", j.dir}, out), 2);
    EXPECT_EQ(run_command({JOBCHECK, "--version"}, out), 0);
    EXPECT_EQ(out, "jobcheck 7.5.26012\n");
    EXPECT_EQ(run_command({JOBCHECK, "--help"}, out), 0);
    EXPECT_NE(out.find("examples:"), std::string::npos);
}

// A job.xml of 100,000 unknown tags: a hundred lines of each kind and the
// count of the rest, from the checker and in the wrapper's log alike.
TEST(Jobcheck, AFloodOfUnknownTagsIsCut) {
    std::string body;
    for (int i = 0; i < 100000; i++) body += "<x/>";
    E2E_JOB j(job(body + "\n" + task(APP)));
    std::string out;
    EXPECT_EQ(run_command({JOBCHECK, j.dir}, out), 0);
    size_t lines = std::count(out.begin(), out.end(), '\n');
    EXPECT_LE(lines, 103u) << out.substr(0, 2000);
    EXPECT_TRUE(has_line(out, "job.xml: warning: 99900 more of the kind \"unexpected tag\" passed over after the "
                              "first 100"))
        << out.substr(out.size() > 2000 ? out.size() - 2000 : 0);

    E2E_RUN r = run_job(j);
    EXPECT_EQ(r.exit_status, 0) << r.output;
    std::string log = r.stderr_txt();
    size_t tags = 0;
    for (size_t at = log.find("unexpected tag in job.xml: x/"); at != std::string::npos;
         at = log.find("unexpected tag in job.xml: x/", at + 1))
        tags++;
    EXPECT_EQ(tags, 100u);
    EXPECT_NE(log.find("job.xml: warning: 99900 more of the kind \"unexpected tag\" passed over"), std::string::npos);
}

// The emulator checks the folder first: errors stop it unless --no-check.
TEST(Jobcheck, EmulatorRefusesAJobWithErrors) {
    E2E_JOB j(one_task("<application>nothere</application>"));
    std::string out;
    EXPECT_EQ(run_command({TAMSO_BIN "/tools/client-emulator/client-emulator", j.dir}, out), 2);
    EXPECT_NE(out.find("job.xml:3:1: error: application nothere is missing"), std::string::npos) << out;
    EXPECT_NE(out.find("not started (--no-check starts it unchecked)"), std::string::npos) << out;
    EXPECT_EQ(out.find("slot:"), std::string::npos) << out;
    E2E_RUN r = run_job(j);  // the harness passes --no-check
    EXPECT_EQ(r.exit_status, 1) << r.output;
    EXPECT_NE(r.stderr_txt().find("application nothere missing"), std::string::npos);
}

}  // namespace

namespace {

// What the wrapper says while it reads job.xml stands in stderr.txt before
// the runtime's first line, and on the console as it was.
TEST(Jobcheck, EarlyMessagesLandInTheLogInOrder) {
    E2E_JOB j(one_task(APP + "\n<stdout_filname>x</stdout_filname>"));
    E2E_RUN r = run_job(j);
    ASSERT_EQ(r.exit_status, 0) << r.output;
    std::string log = r.stderr_txt();
    const std::string said = "job.xml:4:1: warning: unknown element <stdout_filname> inside <task> (did you mean "
                             "stdout_filename?)";
    size_t at = log.find(said), starting = log.find("wrapper (7.5.26012): starting");
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_LT(at, starting) << log;
    EXPECT_EQ(log.find(said, at + 1), std::string::npos) << "said once: " << log;
    EXPECT_NE(r.output.find(said), std::string::npos) << r.output;
}

}  // namespace
