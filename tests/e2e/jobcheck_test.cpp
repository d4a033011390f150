// Broken job folders, one mistake each: what jobcheck says of each, at
// which line and column, and what the real wrapper leaves in stderr.txt
// when it runs the same folder. Good folders give neither error nor warning.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/e2e/e2e.h"
#include "tests/testing.h"

namespace {

// Runs jobcheck, the wrapper and the client emulator on small job folders and compares their exit
// status and text with strings written out here, so a reworded message has to be changed here too.
// The table from broken_jobs() feeds two parameterised tests: one holds a row against jobcheck's
// text, caret, exit status and JSON, the other against the wrapper's exit status and log. A second
// table covers inputs that nothing names, and the single tests cover options, usage errors, the
// README's example, floods of messages and the order of the log. Tests make a folder first, then
// let the row's setup add or remove files, and only then run a program on it.
const std::string JOBCHECK = TAMSO_BIN "/tools/jobcheck/jobcheck";
const std::string APP = "<application>testapp</application>";

// One row serves both BrokenJob tests, so the mistake is described once and jobcheck and the
// wrapper are held to the same folder. The fields are filled by position, so a new field in the
// middle shifts the values of the rows.
struct BROKEN_JOB {
    // Becomes the last part of the test's name through PrintTo, so it must be unique in the table
    // and hold only what GoogleTest allows there: letters, digits and underscores.
    const char* name;
    // Also split into lines by the test to work out what jobcheck should quote, so it must be the
    // exact text of the file, byte for byte.
    std::string job_xml;
    // Called without a check for emptiness, and an empty std::function would throw; a row that
    // needs no further files gives none.
    std::function<void(const E2E_JOB&)> setup;  // the files beside job.xml
    // Compared as a whole line, and also taken apart: where_of() reads the position from its front
    // and the code from the brackets at its end, and the JSON check looks for \": error: \" in it.
    // All three parts must keep this form.
    std::string finding;                        // "LINE:COLUMN: severity: text [code]", after the path
    // Checked against job_xml at the finding's line and column, which catches a row whose position
    // was counted wrongly. The start of a long value is enough, as with aaaa; it is empty where
    // the position lies behind the last line.
    std::string token;                          // what the caret points at
    // 1 where the finding is an error, 0 where it is a warning, since warnings alone do not fail a
    // run without --strict.
    int check_status;
    // Can differ from check_status: a misspelt command_line is an error to jobcheck, yet the
    // wrapper passes over it, runs the task without arguments and ends with 0.
    int wrapper_status;                         // -1: the wrapper is not run on it
    // Pieces of text looked for one by one, so their order in the log is not tested. They leave
    // out the code in brackets, which the wrapper's lines here do not carry.
    std::vector<std::string> wrapper_lines;     // each found in stderr.txt
};

// One task whose elements stand one a line from line 3 on.
std::string one_task(const std::string& lines) { return job(task(lines)); }

// The output pattern stands on line 7, indented as an author would.
std::string zip_job(const std::string& filename) {
    return job(task(APP) + "    <zip_output>\n        <zipfilename>out.zip</zipfilename>\n        <filename>" +
               filename + "</filename>\n    </zip_output>\n");
}

// The archive's name stands at 3:14, behind the thirteen characters of its opening tag. The
// archive itself is not made here: without a setup that writes in.zip, the job is one whose input
// archive is missing.
std::string unzip_job() {
    return job("<unzip_input>\n<zipfilename>in.zip</zipfilename>\n</unzip_input>\n" + task(APP));
}

// Stands for \"nothing beside job.xml\" in both tables.
const auto none = [](const E2E_JOB&) {};

// Returns a setup step instead of writing at once, because the job folder does not exist yet when
// the table is built. The lambda copies name and text, as it outlives the arguments it was made
// from.
std::function<void(const E2E_JOB&)> program(const std::string& name, const std::string& text) {
    return [=](const E2E_JOB& j) {
        // Keeps the part of the name up to its last slash: bin/simulate.sh gives bin/. Without a
        // slash rfind returns npos, adding 1 wraps it to 0, and the folder is the job folder
        // itself.
        std::string dir = j.dir + "/" + name.substr(0, name.rfind('/') + 1);
        // Does nothing for a folder that is already there, so plain names need no case of their
        // own.
        std::filesystem::create_directories(dir);
        // Mode 0755 keeps the missing execute bit out of these rows; a row that is about that bit
        // writes its file with j.write instead.
        write_file(j.dir + "/" + name, text, 0755);
    };
}

std::vector<BROKEN_JOB> broken_jobs() {
    // Shared by the row's two expectations: jobcheck's line adds the code in brackets, while the
    // wrapper's line puts job.xml: in front and ends there. Using one string keeps both programs
    // to the same wording.
    const std::string misspelt = "4:1: error: unknown element <comand_line> inside <task> (did you mean "
                                 "command_line?): testapp will run without arguments";
    // Shared in the same way by jobcheck's finding and the wrapper's log line. The position 7:19
    // belongs to zip_job, so this text fits no other job.
    const std::string glob = "7:19: error: the output pattern \"*.out\" does not compile: ?+* follows nothing; *.out "
                             "is a regular expression, not a shell glob: write \\.out$";
    const std::string stray = std::string(5000, 'x');
    const std::string logger = "<application>logger.sh</application>\n<daemon>true</daemon>";
    // Some rows work as pairs around a limit or a choice. A command line of 9000 characters is
    // over 8191 and is dropped, an error; one of 5000 lies between 4095 and 8191 and is only cut,
    // a warning. A daemon flag of true would be misread, an error; false reads as off, a warning.
    // The NUL byte is joined on as a string of length one, because a literal holding it would end
    // there. Status 144 goes with the logged -112: its low eight bits are 256 - 112.
    return {
        {"MisspeltElement", one_task(APP + "\n<comand_line>one two</comand_line>"), none,
         misspelt + " [misspelt-element]", "<comand_line>", 1, 0, {"job.xml:" + misspelt + "\n"}},
        {"UnknownElement", one_task(APP + "\n<gpu_type>nvidia</gpu_type>"), none,
         "4:1: warning: unknown element <gpu_type> inside <task>; it is passed over [unknown-element]", "<gpu_type>",
         0, -1, {}},
        {"MisspeltJobElement",
         job(task(APP) + "<zip_ouput>\n<zipfilename>out.zip</zipfilename>\n<filename>x</filename>\n</zip_ouput>\n"),
         none,
         "5:1: error: unknown element <zip_ouput> inside <job_desc> (did you mean zip_output?): no output archive "
         "will be made [misspelt-element]",
         "<zip_ouput>", 1, 0, {"unexpected tag in job.xml: zip_ouput\n"}},
        {"TaskElementOutsideATask", job("<daemon/>\n" + task(APP)), none,
         "2:1: error: unknown element <daemon> inside <job_desc>: <daemon> belongs inside a <task>, and here it is "
         "passed over [misplaced-element]",
         "<daemon/>", 1, 0, {"unexpected tag in job.xml: daemon/\n"}},
        {"FlagThatIsNoNumber", job(task(logger) + task(APP)), program("logger.sh", "#!/bin/sh\nsleep 600\n"),
         "4:9: error: <daemon> holds \"true\", which is no flag: logger.sh will run as an ordinary task and the next "
         "tasks wait for it to end: write <daemon/> [bad-flag]",
         "true", 1, -1, {}},
        {"FlagWrittenAsFalse", one_task(APP + "\n<daemon>false</daemon>"), none,
         "4:9: warning: <daemon> holds \"false\", which is no flag; it reads as off, as meant: write "
         "<daemon>0</daemon>, or leave the element out [flag-word]",
         "false", 0, -1, {}},
        {"ClosingTagDoesNotMatch", one_task(APP + "\n<command_line>a b</comand_line>"), none,
         "4:18: error: the closing tag </comand_line> does not match <command_line>; the value is dropped: testapp "
         "will run without arguments [dropped-value]",
         "</comand_line>", 1, 0, {"the closing tag </comand_line> does not match <command_line>"}},
        {"TextWhereNoTextBelongs", one_task(APP + "\nloose words"), none,
         "4:1: warning: text \"loose words\" where no text belongs, inside <task>; it is passed over [stray-text]",
         "loose words", 0, 0, {"TASK::parse(): unexpected text loose words"}},
        {"NoApplication", one_task("<command_line>x</command_line>"), none,
         "2:1: error: task 1 has no application [no-application]", "<task>", 1, 1,
         {"job.xml:2:1: error: task 1 has no application", "\ntask 1 has no application\n"}},
        {"ApplicationMissing", one_task("<application>nothere</application>"), none,
         "3:14: error: application nothere is missing [app-missing]", "nothere", 1, 1,
         {"application nothere missing"}},
        {"ApplicationElsewhereInTheFolder", one_task("<application>simulate.sh</application>"),
         program("bin/simulate.sh", "#!/bin/sh\n"),
         "3:14: error: application simulate.sh is missing (did you mean bin/simulate.sh?) [app-missing]",
         "simulate.sh", 1, -1, {}},
        {"DanglingSoftLinkFile", one_task("<application>ghost</application>"),
         [](const E2E_JOB& j) { j.write("ghost", "<soft_link>/nonexistent/ghost</soft_link>\n"); },
         "3:14: error: application ghost is a soft-link file naming /nonexistent/ghost, which does not exist "
         "[app-missing]",
         "ghost", 1, 1, {"application /nonexistent/ghost missing"}},
        {"NotExecutable", one_task("<application>plain</application>"),
         [](const E2E_JOB& j) { j.write("plain", "data\n"); },
         "3:14: error: application plain is not executable (chmod +x plain) [not-executable]", "plain", 1, 195,
         {"app exit status: 0x6c00",
          "task 1 (plain) could not be started: Permission denied (the program is not executable)"}},
        {"InterpreterMissing", one_task("<application>script</application>"),
         program("script", "#!/nonexistent/sh\necho hi\n"),
         "3:14: error: application script is a script whose interpreter /nonexistent/sh is missing "
         "[bad-interpreter]",
         "script", 1, 195,
         {"task 1 (script) could not be started: No such file or directory (it is a script whose interpreter "
          "/nonexistent/sh is missing)"}},
        {"ScriptWithWindowsLineEndings", one_task("<application>run.sh</application>"),
         program("run.sh", "#!/bin/sh\r\necho hi\r\n"),
         "3:14: error: application run.sh has Windows line endings: its #! line names \"/bin/sh\\r\", which does "
         "not exist, so the task cannot start; convert it with sed -i 's/\\r$//' run.sh [crlf-script]",
         "run.sh", 1, 195, {"task 1 (run.sh) could not be started: No such file or directory"}},
        {"TextProgramWithoutInterpreterLine", one_task("<application>sim.py</application>"),
         program("sim.py", "print('hi')\n"),
         "3:14: error: application sim.py is a text file without a #! line: the task cannot start (Exec format "
         "error); begin it with the interpreter's line, such as #!/bin/sh or #!/usr/bin/env python3 [no-shebang]",
         "sim.py", 1, 195, {"task 1 (sim.py) could not be started: Exec format error"}},
        {"ApplicationOutsideTheSlot", one_task("<application>/bin/true</application>"), none,
         "3:14: warning: application /bin/true lies outside the slot and $PROJECT_DIR: it runs here, but a "
         "volunteer's host may not have it; ship the program with the job [app-outside]",
         "/bin/true", 0, 0, {}},
        {"ExecDirMissing", one_task(APP + "\n<exec_dir>nowhere</exec_dir>"), none,
         "4:11: error: exec_dir nowhere does not exist [exec-dir-missing]", "nowhere", 1, 195,
         {"task 1 (testapp) could not be started: exec_dir nowhere: No such file or directory"}},
        {"StdinMissing", one_task(APP + "\n<stdin_filename>in.txt</stdin_filename>"), none,
         "4:17: error: stdin_filename in.txt does not exist [stdin-missing]", "in.txt", 1, 195,
         {"app exit status: 0x9400",
          "task 1 (testapp) could not be started: stdin_filename in.txt: No such file or directory"}},
        {"StdinElsewhereInTheFolder", one_task(APP + "\n<stdin_filename>in.txt</stdin_filename>"),
         program("data/in.txt", "1 2 3\n"),
         "4:17: error: stdin_filename in.txt does not exist (did you mean data/in.txt?) [stdin-missing]", "in.txt",
         1, -1, {}},
        {"PackedStdoutWithoutCheckpoint",
         job(task(APP + "\n<stdout_filename>out.log</stdout_filename>") +
             "<zip_output>\n<zipfilename>out.zip</zipfilename>\n<filename>\\.log$</filename>\n</zip_output>\n"),
         none,
         "4:18: warning: out.log is packed into the output archive, but testapp has no checkpoint_filename: after a "
         "restart it runs again and appends to out.log a second time; give it a <checkpoint_filename> and let it "
         "carry on from its saved state [restart-appends]",
         "out.log", 0, -1, {}},
        {"ValueOverItsBuffer", one_task(APP + "\n<command_line>" + std::string(9000, 'a') + "</command_line>"), none,
         "4:15: error: <command_line> is longer than its limit of 8191 characters; the value is dropped: testapp "
         "will run without arguments [dropped-value]",
         "aaaa", 1, 0, {"<command_line> is longer than its limit of 8191 characters; the value is dropped"}},
        {"ValueCutAtStart", one_task(APP + "\n<command_line>" + std::string(5000, 'a') + "</command_line>"), none,
         "4:15: warning: <command_line> of 5000 characters is cut to its limit of 4095 when the task starts "
         "[cut-value]",
         "aaaa", 0, -1, {}},
        {"CommentInsideValue", one_task(APP + "\n<command_line>a <!-- b --> c</command_line>"), none,
         "4:28: error: a comment or CDATA section inside <command_line> splits its text; the value is dropped: "
         "testapp will run without arguments [dropped-value]",
         "c</command_line>", 1, 0, {"a comment or CDATA section inside <command_line> splits its text"}},
        {"NulInsideValue", one_task(APP + "\n<command_line>a" + std::string(1, '\0') + "b</command_line>"), none,
         "4:15: error: a NUL byte inside <command_line> ends its value; the value is dropped: testapp will run "
         "without arguments [dropped-value]",
         "a", 1, 0, {"a NUL byte inside <command_line> ends its value; the value is dropped"}},
        {"ZeroWeight", one_task(APP + "\n<weight>0</weight>"), none,
         "4:9: warning: weight 0: this task adds nothing to the job's progress, which stands still while it runs "
         "[zero-weight]",
         "0", 0, -1, {}},
        {"NegativeWeight", one_task(APP + "\n<weight>-1</weight>"), none,
         "4:9: error: weight -1.000000: a weight must be a finite number of zero or more; the job's progress would "
         "make no sense [bad-weight]",
         "-1", 1, -1, {}},
        {"WeightNotANumber", one_task(APP + "\n<weight>heavy</weight>"), none,
         "4:9: error: <weight> holds \"heavy\", which is not a number of its kind; the value is ignored: testapp "
         "will count with the weight 1 [dropped-value]",
         "heavy", 1, -1, {}},
        {"NoTasks", job("<tsak>\n" + APP + "\n</tsak>\n"), none,
         "5:1: error: the job has no <task>: nothing would run [no-tasks]", "</job_desc>", 1, 0,
         {"unexpected tag in job.xml: tsak", "job.xml:5:1: error: the job has no <task>: nothing would run"}},
        {"PatternLikeAGlob", zip_job("*.out"), none, glob + " [bad-pattern]", "*.out", 1, 1,
         {"REGEXP ERROR: ?+* follows nothing\nre_comp_w() failed: -7\n", "job.xml:" + glob + "\n"}},
        {"InputArchiveMissing", unzip_job(), none,
         "3:14: error: input archive in.zip is missing (the wrapper would pass over it) [archive-missing]", "in.zip",
         1, -1, {}},
        {"InputArchiveNotAZip", unzip_job(), [](const E2E_JOB& j) { j.write("in.zip", "just text\n"); },
         "3:14: error: input archive in.zip is not a ZIP archive [archive-unpack]", "in.zip", 1, 1,
         {"input archive in.zip is not a ZIP archive\ntamso_unzip() error: 9\n"}},
        {"MemberReplacesJobXml", unzip_job(),
         [](const E2E_JOB& j) {
             // Only there because run_command wants a string to fill; the output of zip is not
             // looked at.
             std::string out;
             // Changes into the folder first so that the member is stored as plain job.xml, the
             // name that collides with the slot's own file. The host needs zip for this: without
             // it there is no in.zip, and the expected finding cannot come.
             run_command({"/bin/sh", "-c", "cd '" + j.dir + "' && zip -q in.zip job.xml"}, out);
         },
         "3:14: error: member job.xml of input archive in.zip replaces or shadows a file that the wrapper, the "
         "runtime or the client keeps in the slot; the wrapper refuses the archive [archive-member]",
         "in.zip", 1, 1,
         {"can't unpack in.zip: member job.xml replaces or shadows a file that the wrapper, the runtime or the client "
          "keeps in the slot\ntamso_unzip() error: 1\n"}},
        {"UnknownMacro", one_task(APP + "\n<command_line>--sleep 0 $HOME/x</command_line>"), none,
         "4:25: warning: $HOME in <command_line> is no macro the wrapper knows ($PROJECT_DIR, $NTHREADS, "
         "$GPU_DEVICE_NUM); it is passed on as it stands [unknown-macro]",
         "$HOME", 0, 0, {"$HOME in <command_line> is no macro the wrapper knows"}},
        {"FileEndsInsideTask", "<job_desc>\n<task>\n" + APP + "\n", none,
         "4:1: error: the file ends before the closing tag of <task> opened at line 2 [early-end]", "", 1, 144,
         {"job.xml:4:1: error: the file ends before the closing tag of <task> opened at line 2",
          "can't parse job file: -112"}},
        {"ByteOrderMark", "\xEF\xBB\xBF" + one_task(APP), none,
         "1:1: warning: job.xml begins with a UTF-8 byte-order mark; the wrapper skips it [byte-order-mark]",
         "\xEF\xBB\xBF", 0, 0, {"job.xml begins with a UTF-8 byte-order mark; the wrapper skips it"}},
        {"StrayTextOverTheScannersBuffer", "<job_desc>\n" + stray + "\n" + task(APP) + "</job_desc>\n", none,
         "2:1: error: a text or tag of more than 4095 characters inside <job_desc> opened at line 1: the job "
         "description ends here and cannot be read [early-end]",
         "xxxx", 1, 144, {"more than 4095 characters inside <job_desc>", "can't parse job file: -112"}},
    };
}

// GoogleTest finds this by the argument's type and PrintToStringParamName() names the tests with
// it. Without it the struct would be printed as raw bytes, which make no valid test name.
[[maybe_unused]] void PrintTo(const BROKEN_JOB& c, std::ostream* os) { *os << c.name; }

// Needs no members: the tests make their own folder from the row, so none of them sees files left
// by another.
class BrokenJob : public testing::TestWithParam<BROKEN_JOB> {};

// Matches whole lines only, so a finding with more text before or behind it does not count. The
// newline put in front lets the first line match as well; a last line without its newline is not
// found.
bool has_line(const std::string& text, const std::string& line) {
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// A newline ends a line and does not start another: \"a\\n\\nb\\n\" gives a, an empty line and b.
// Empty text gives no lines at all.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        // Without a further newline find returns npos, and the smaller of the two is the end of
        // the text, so an unended last line is kept.
        size_t end = std::min(text.find('\n', at), text.size());
        lines.push_back(text.substr(at, end - at));
        // Steps over the newline; behind an unended last line it lands one past the size, which
        // ends the loop.
        at = end + 1;
    }
    return lines;
}

// The finding's line, column and code, read back from its expected text.
struct WHERE {
    // Both count from 1 in the findings, so the test takes one off before it uses them as indexes.
    int line = 0, column = 0;
    std::string code;
};
WHERE where_of(const std::string& finding) {
    WHERE w;
    sscanf(finding.c_str(), "%d:%d:", &w.line, &w.column);
    // Searches from the end, so a bracket inside the message would not be taken for the start of
    // the code.
    size_t open = finding.rfind(" [");
    // Skips the blank and the opening bracket, two characters, and leaves off the closing one,
    // which makes the three taken from the length. The finding must therefore end with the
    // bracket.
    w.code = finding.substr(open + 2, finding.size() - open - 3);
    return w;
}

// Checks one row four ways on the same folder: plain output, with the code ignored, with --strict
// and as JSON. jobcheck is run anew for each, and out then holds the text of the latest run.
TEST_P(BrokenJob, JobcheckPointsAtTheMistake) {
    const BROKEN_JOB& c = GetParam();
    E2E_JOB j(c.job_xml);
    c.setup(j);
    std::string out;
    EXPECT_EQ(run_command({JOBCHECK, j.dir}, out), c.check_status) << out;
    const std::string path = j.dir + "/job.xml";
    std::vector<std::string> lines = lines_of(out);
    // Compares whole lines, so the finding must be there word for word, with the folder's path as
    // it was given on the command line. Other findings may stand beside it.
    auto found = std::find(lines.begin(), lines.end(), path + ":" + c.finding);
    ASSERT_NE(found, lines.end()) << out;
    // Then the line of job.xml as it stands, and the caret under the token.
    WHERE w = where_of(c.finding);
    // The quoted line and the caret are read through found[1] and found[2] below, so the test has
    // to stop here if the output ends too soon.
    ASSERT_LT(found + 2, lines.end()) << out;
    std::vector<std::string> source = lines_of(c.job_xml);
    // A finding may point one line past the end, as in FileEndsInsideTask: the text has three
    // lines and the finding stands at 4:1. The quoted line is then expected to be empty.
    std::string line = w.line <= static_cast<int>(source.size()) ? source[w.line - 1] : "";
    std::string number = std::to_string(w.line);
    EXPECT_EQ(found[1].substr(0, 8), std::string(5 - number.size(), ' ') + number + " | ") << out;
    // The quoted text is compared only for lines under 120 characters; for longer ones, such as
    // the value of 9000, the number and the caret are still checked.
    if (line.size() < 120) {
        std::string shown = line;
        // A NUL byte is expected to be printed as a blank, so that it takes one place and the
        // caret below still fits.
        std::replace(shown.begin(), shown.end(), '\0', ' ');
        EXPECT_EQ(found[1].substr(8), shown) << out;
    }
    // The margin is as wide as the one with the number, so column 14 puts thirteen blanks between
    // it and the caret.
    EXPECT_EQ(found[2], "      | " + std::string(w.column - 1, ' ') + "^") << out;
    // Tests the table as much as the program: the token must really stand at that place in
    // job.xml. Columns count bytes here, so the three bytes of the byte-order mark are compared as
    // they are.
    EXPECT_EQ(line.compare(w.column - 1, c.token.size(), c.token), 0)
        << "the caret points at " << line.substr(w.column - 1, 20);
    // the verdict comes last
    std::string verdict = j.dir + ": " + (c.check_status ? "" : "0 errors");
    // The folder followed directly by a colon tells the verdict from this file's findings, whose
    // lines go on with /job.xml. For a failing job only this beginning is asked for, since the
    // number of errors may be more than one.
    EXPECT_NE(out.rfind("\n" + verdict), std::string::npos) << out;

    // Its code silences it; --strict fails on it as on any finding.
    int status = run_command({JOBCHECK, "--ignore", w.code, j.dir}, out);
    // Looks for the finding anywhere in the output, not just as a whole line, so no part of the
    // report may still hold it.
    EXPECT_EQ(out.find(c.finding), std::string::npos) << out;
    // A folder can have other findings besides the row's own, so the expected status is read from
    // what is left: 1 if an error remains, otherwise 0.
    EXPECT_EQ(status, out.find(": error: ") != std::string::npos ? 1 : 0) << out;
    // Here nothing is ignored, so rows with only a warning, which passed above with 0, must now
    // give 1.
    EXPECT_EQ(run_command({JOBCHECK, "--strict", j.dir}, out), 1) << out;

    // The same finding in the JSON record.
    EXPECT_EQ(run_command({JOBCHECK, "--json", j.dir}, out), c.check_status);
    // With the last argument false a parse error gives a discarded value instead of an exception,
    // so the next check can fail with the output shown.
    nlohmann::json record = nlohmann::json::parse(out, nullptr, false);
    ASSERT_FALSE(record.is_discarded()) << out;
    bool error = c.finding.find(": error: ") != std::string::npos;
    // The record splits the finding into fields, and its text carries neither position nor
    // severity nor code. That is why it is looked for inside the row's finding and not compared
    // with it.
    auto same = [&](const nlohmann::json& f) {
        return f["code"] == w.code && f["line"] == w.line && f["column"] == w.column && f["path"] == path &&
               f["severity"] == (error ? "error" : "warning") &&
               c.finding.find(f["text"].get<std::string>()) != std::string::npos;
    };
    EXPECT_TRUE(std::any_of(record["findings"].begin(), record["findings"].end(), same)) << out;
}

// Makes the folder again and runs the job in it, so the wrapper meets the same mistake that
// jobcheck was asked about.
TEST_P(BrokenJob, WrapperLogSaysWhy) {
    const BROKEN_JOB& c = GetParam();
    if (c.wrapper_status < 0) GTEST_SKIP() << "the wrapper is not run on this job";
    E2E_JOB j(c.job_xml);
    c.setup(j);
    // The folder has to reach the wrapper in spite of its errors, which relies on the harness
    // turning the emulator's own check off.
    E2E_RUN r = run_job(j);
    EXPECT_EQ(r.exit_status, c.wrapper_status) << r.output;
    std::string log = r.stderr_txt();
    for (const std::string& line : c.wrapper_lines) EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

// Runs both BrokenJob tests for each row. The rows are named by PrintTo, so a single one can be
// picked with a test filter by its name.
INSTANTIATE_TEST_SUITE_P(E2E, BrokenJob, testing::ValuesIn(broken_jobs()), testing::PrintToStringParamName());

// The good folders: the examples as the build prepares them.
TEST(Jobcheck, ExamplesHaveNoErrorAndNoWarning) {
    for (const char* name : {"demo", "daemon", "multi-process", "time-limit"}) {
        std::string dir = TAMSO_BIN "/examples/" + std::string(name), out;
        EXPECT_EQ(run_command({JOBCHECK, dir}, out), 0) << out;
        // Equal to the whole output, so even a finding that does not change the exit status would
        // fail here. A new example has to be added to the list above to be checked.
        EXPECT_EQ(out, dir + ": 0 errors, 0 warnings: ready to ship\n");
    }
}

// The wrapper enters a soft link to a folder as it enters the folder.
TEST(Jobcheck, ExecDirMayBeASoftLinkToAFolder) {
    E2E_JOB j(one_task(APP + "\n<exec_dir>work</exec_dir>"));
    ASSERT_EQ(mkdir((j.dir + "/real").c_str(), 0755), 0);
    // The target is relative and is resolved from the folder that holds the link, so it leads to
    // real inside the job folder wherever the test is started from.
    ASSERT_EQ(symlink("real", (j.dir + "/work").c_str()), 0);
    std::string out;
    EXPECT_EQ(run_command({JOBCHECK, j.dir}, out), 0) << out;
    // Exit status 0 alone would let a warning about the folder through, so the element's name must
    // not appear in the output at all.
    EXPECT_EQ(out.find("exec_dir"), std::string::npos) << out;
}

// The record as a whole, and what is no job folder or no option.
TEST(Jobcheck, JsonAndUsage) {
    // Covers a job with exactly one finding, so the record can be compared as a whole, and then
    // the calls that end with 2: a status apart from the 1 that stands for findings.
    E2E_JOB j(one_task("<command_line>x</command_line>"));
    // No task runs it: it would be an unused input.
    std::filesystem::remove(j.dir + "/testapp");
    std::string out;
    EXPECT_EQ(run_command({JOBCHECK, "--json", j.dir}, out), 1);
    nlohmann::json record = nlohmann::json::parse(out);
    // Compared as parsed values, so the order of the keys and the blanks do not matter, but an
    // added or missing field does. The folder's path is put into the JSON text as it is, so it
    // must hold nothing that JSON would need escaped.
    EXPECT_EQ(record, nlohmann::json::parse(R"({"job_dir": ")" + j.dir + R"(", "errors": 1, "warnings": 0,
        "findings": [{"severity": "error", "code": "no-application", "path": ")" + j.dir + R"(/job.xml",
                      "line": 2, "column": 1, "text": "task 1 has no application"}]})"));
    // A folder given with its slash is not doubled.
    EXPECT_EQ(run_command({JOBCHECK, j.dir + "/"}, out), 1);
    EXPECT_TRUE(has_line(out, j.dir + "/job.xml:2:1: error: task 1 has no application [no-application]")) << out;
    // These five calls give no folder, a folder that does not exist, an unknown option, an option
    // without its value and an unknown code. The last one also has to suggest the nearest known
    // code.
    EXPECT_EQ(run_command({JOBCHECK}, out), 2);
    EXPECT_EQ(run_command({JOBCHECK, "/nonexistent"}, out), 2);
    EXPECT_EQ(run_command({JOBCHECK, "--bogus", j.dir}, out), 2);
    EXPECT_EQ(run_command({JOBCHECK, "--ignore"}, out), 2);
    EXPECT_EQ(run_command({JOBCHECK, "--ignore", "no-aplication", j.dir}, out), 2);
    EXPECT_EQ(out, "jobcheck: no finding has the code no-aplication (did you mean no-application?) (see jobcheck "
                   "--help)\n");
    EXPECT_EQ(run_command({JOBCHECK, "--version"}, out), 0);
    // The same number is expected in the wrapper's starting line in
    // EarlyMessagesLandInTheLogInOrder, so a new version means changing both.
    EXPECT_EQ(out, "jobcheck 7.5.26012\n");
    EXPECT_EQ(run_command({JOBCHECK, "--help"}, out), 0);
    EXPECT_NE(out.find("examples:"), std::string::npos);
    EXPECT_NE(out.find("  restart-appends     a packed stream file"), std::string::npos) << out;
}

// The README's example job, checked where the README's reader would: the
// output it shows is the real output.
TEST(Jobcheck, ReadmeExampleShowsTheRealOutput) {
    // Makes the README part of the test: a change to its example job, or to the wording of the
    // findings that it shows, has to be made on both sides.
    std::string readme = read_file(TAMSO_FIXTURES "/../../README.md");
    // Takes the first XML block behind the heading. If the heading is gone, the inner search gives
    // npos, the outer one then finds nothing either, and the assertion below stops the test.
    size_t xml = readme.find("```xml\n", readme.find("## Checking a job"));
    ASSERT_NE(xml, std::string::npos);
    // The length of the fence that was searched for: three backquotes, xml and the newline. The
    // job's text begins right behind it.
    xml += 7;
    const std::string command = "$ build/tools/jobcheck/jobcheck myjob\n";
    size_t shown = readme.find(command, xml);
    ASSERT_NE(shown, std::string::npos);
    // The expected output begins on the line after the command and runs up to the closing fence.
    shown += command.size();
    TEMP_DIR dir{"readme"};
    std::filesystem::create_directory(dir.path + "/myjob");
    write_file(dir.path + "/myjob/job.xml", readme.substr(xml, readme.find("```", xml) - xml));
    write_file(dir.path + "/myjob/sort.sh", "#!/bin/sh\nsort \"$1\"\n");  // not executable
    std::string out;
    // Run from the parent folder with the bare name myjob, so that the paths printed are the short
    // ones the README shows. JOBCHECK has to be an absolute path to be found after the cd.
    EXPECT_EQ(run_command({"/bin/sh", "-c", "cd '" + dir.path + "' && '" + JOBCHECK + "' myjob"}, out), 1);
    EXPECT_EQ(out, readme.substr(shown, readme.find("```", shown) - shown));
}

// Warnings alone pass, unless --strict; ignored, they are not counted.
TEST(Jobcheck, StrictAndIgnoreOnWarnings) {
    // Gives one warning of each of two kinds, zero-weight and unknown-element, so they can be
    // silenced one after the other.
    E2E_JOB j(one_task(APP + "\n<weight>0</weight>\n<gpu_type>x</gpu_type>"));
    std::string out;
    EXPECT_EQ(run_command({JOBCHECK, j.dir}, out), 0);
    EXPECT_TRUE(has_line(out, j.dir + ": 0 errors, 2 warnings: the job runs, but look at the warnings")) << out;
    EXPECT_EQ(run_command({JOBCHECK, "--strict", j.dir}, out), 1);
    // One of the two kinds is still left, and under --strict a single warning is enough to fail.
    EXPECT_EQ(run_command({JOBCHECK, "--strict", "--ignore", "zero-weight", j.dir}, out), 1);
    EXPECT_TRUE(has_line(out, j.dir + ": 0 errors, 1 warning: the job runs, but look at the warnings")) << out;
    // The option may be given more than once, and the codes add up. With both kinds silenced
    // nothing is left to fail on, and the verdict is that of a good folder.
    EXPECT_EQ(run_command({JOBCHECK, "--strict", "--ignore", "zero-weight", "--ignore", "unknown-element", j.dir}, out),
              0);
    EXPECT_EQ(out, j.dir + ": 0 errors, 0 warnings: ready to ship\n");
}

// An input of the job folder that nothing names: not job.xml, nor a script
// or a program of the folder, nor what the input archive brings.
struct INPUT_CASE {
    const char* name;
    std::string job_xml;
    std::function<void(const E2E_JOB&)> setup;  // besides params.cfg (and testapp, unless it takes it away)
    // Decides both the exit status under --strict and whether the warning must be there or must be
    // absent.
    bool warned;
};

// Gives the tests their names, as for BROKEN_JOB.
[[maybe_unused]] void PrintTo(const INPUT_CASE& c, std::ostream* os) { *os << c.name; }

class UnusedInput : public testing::TestWithParam<INPUT_CASE> {};

// Puts the same params.cfg into each folder; the cases differ in what names it. The setup runs
// afterwards, so it can still add to the folder or remove from it.
TEST_P(UnusedInput, IsWarnedOfOnlyWhenNothingNamesIt) {
    const INPUT_CASE& c = GetParam();
    E2E_JOB j(c.job_xml);
    j.write("params.cfg", "steps 10\n");
    c.setup(j);
    std::string out;
    // Under --strict any warning gives 1, so the cases that expect none also show that the folder
    // has no other finding.
    EXPECT_EQ(run_command({JOBCHECK, "--strict", j.dir}, out), c.warned ? 1 : 0) << out;
    // Checked in both directions by comparing with the flag. The path has no line or column behind
    // it, since the finding is about a file and not about a place in job.xml.
    EXPECT_EQ(has_line(out, j.dir + "/job.xml: warning: input params.cfg is named neither in job.xml nor in another "
                                    "file of the job: no task seems to read it, yet the client puts it into every "
                                    "slot; name it where a task reads it, or leave it out of the job folder "
                                    "[unused-input]"),
              c.warned)
        << out;
}

// Long enough to be deflated in an archive, where the name no longer
// stands as it is.
const std::string script = "#!/bin/sh\n" + std::string(200, '#') + "\ncat params.cfg\n";

// Only the first case leaves params.cfg unnamed; the next three name it in a command line, in a
// script of the folder and in a script inside the input archive. In the last one params.cfg is
// named and a hidden file is added, which must bring no warning of its own.
INSTANTIATE_TEST_SUITE_P(
    Jobcheck, UnusedInput,
    testing::Values(
        INPUT_CASE{"NamedNowhere", one_task(APP), none, true},
        INPUT_CASE{"NamedByACommandLine", one_task(APP + "\n<command_line>--cat params.cfg</command_line>"), none,
                   false},
        INPUT_CASE{"NamedByAScript", one_task("<application>run.sh</application>"),
                   [](const E2E_JOB& j) {
                       // program() gives back a setup step, which is called at once with this job,
                       // because the case has a second thing to do.
                       program("run.sh", script)(j);
                       // The job runs run.sh, so nothing would name testapp. Left in the folder,
                       // it would be an unused input itself and make the --strict run fail.
                       std::filesystem::remove(j.dir + "/testapp");
                   },
                   false},
        INPUT_CASE{"NamedByAScriptOfTheInputArchive",
                   job("<unzip_input>\n<zipfilename>in.zip</zipfilename>\n</unzip_input>\n" +
                       task("<application>run.sh</application>")),
                   [](const E2E_JOB& j) {
                       std::string dir = TEMP_DIR("archive").path, out;
                       write_file(dir + "/run.sh", script, 0755);
                       run_command({"/bin/sh", "-c", "cd '" + dir + "' && zip -q '" + j.dir + "/in.zip' run.sh"}, out);
                       // Removed for the same reason as in the case before.
                       std::filesystem::remove(j.dir + "/testapp");
                   },
                   false},
        INPUT_CASE{"HiddenFile", one_task(APP + "\n<command_line>--cat params.cfg</command_line>"),
                   [](const E2E_JOB& j) { j.write(".gitignore", "*.log\n"); }, false}),
    testing::PrintToStringParamName());

// A job.xml of 100,000 unknown tags: a hundred lines of each kind and the
// count of the rest, from the checker and in the wrapper's log alike.
TEST(Jobcheck, AFloodOfUnknownTagsIsCut) {
    std::string body;
    // Far above the limit of 100 for each kind, so the count of the rest must be 100,000 - 100 =
    // 99,900.
    for (int i = 0; i < 100000; i++) body += "<x/>";
    E2E_JOB j(job(body + "\n" + task(APP)));
    std::string out;
    // Unknown elements with no likely meaning are warnings, so even this many leave the exit
    // status at 0.
    EXPECT_EQ(run_command({JOBCHECK, j.dir}, out), 0);
    size_t lines = std::count(out.begin(), out.end(), '\n');
    // At most 100 findings of three lines make 300, and the two closing lines bring it to 302.
    EXPECT_LE(lines, 302u) << out.substr(0, 2000);  // each with its line and caret, the count, the verdict
    // If this fails, only the last 2000 characters are shown, where the count and the verdict
    // stand.
    EXPECT_TRUE(has_line(out, j.dir + "/job.xml: warning: 99900 more of the kind \"unknown-element\" passed over "
                                      "after the first 100 [unknown-element]"))
        << out.substr(out.size() > 2000 ? out.size() - 2000 : 0);

    E2E_RUN r = run_job(j);
    EXPECT_EQ(r.exit_status, 0) << r.output;
    std::string log = r.stderr_txt();
    size_t tags = 0;
    // Counts the messages by searching on from one character behind the last hit. The wrapper
    // names the tag with its slash, so x/ is what to look for.
    for (size_t at = log.find("unexpected tag in job.xml: x/"); at != std::string::npos;
         at = log.find("unexpected tag in job.xml: x/", at + 1))
        tags++;
    EXPECT_EQ(tags, 100u);
    EXPECT_NE(log.find("job.xml: warning: 99900 more of the kind \"unknown-element\" passed over"), std::string::npos);
}

// The emulator checks the folder first: errors stop it unless --no-check.
TEST(Jobcheck, EmulatorRefusesAJobWithErrors) {
    // Uses a job that both programs refuse, to tell the emulator's refusal, status 2, from the
    // wrapper's own failure, status 1.
    E2E_JOB j(one_task("<application>nothere</application>"));
    std::string out;
    EXPECT_EQ(run_command({TAMSO_BIN "/tools/client-emulator/client-emulator", j.dir}, out), 2);
    EXPECT_NE(out.find("job.xml:3:14: error: application nothere is missing [app-missing]"), std::string::npos) << out;
    EXPECT_NE(out.find("not started (--no-check starts it unchecked)"), std::string::npos) << out;
    // The refusal must come before the emulator reports a slot, so the job has not begun.
    EXPECT_EQ(out.find("slot:"), std::string::npos) << out;
    E2E_RUN r = run_job(j);  // the harness passes --no-check
    // With the check off, the same folder gets as far as the wrapper, which finds the program
    // missing by itself and writes so into its log.
    EXPECT_EQ(r.exit_status, 1) << r.output;
    EXPECT_NE(r.stderr_txt().find("application nothere missing"), std::string::npos);
}

}  // namespace

namespace {

// What the wrapper says while it reads job.xml stands in stderr.txt before
// the runtime's first line, and on the console as it was.
TEST(Jobcheck, EarlyMessagesLandInTheLogInOrder) {
    // The misspelt element is passed over, so the job still runs to its end with 0 and leaves a
    // full log in which the order can be seen.
    E2E_JOB j(one_task(APP + "\n<stdout_filname>x</stdout_filname>"));
    E2E_RUN r = run_job(j);
    ASSERT_EQ(r.exit_status, 0) << r.output;
    std::string log = r.stderr_txt();
    // Begins with the bare job.xml, without the folder that jobcheck would put in front, and has
    // no code in brackets at its end.
    const std::string said = "job.xml:4:1: error: unknown element <stdout_filname> inside <task> (did you mean "
                             "stdout_filename?): testapp will write its standard output to the wrapper's, not into a "
                             "file of the job\n";
    size_t at = log.find(said), starting = log.find("wrapper (7.5.26012): starting");
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_LT(at, starting) << log;
    // Searches on from behind the first place, so a message written both early and again later
    // would be noticed.
    EXPECT_EQ(log.find(said, at + 1), std::string::npos) << "said once: " << log;
    // The early message has to reach the log without being taken from the console, so the run's
    // own output must hold it as well.
    EXPECT_NE(r.output.find(said), std::string::npos) << r.output;
}

}  // namespace
