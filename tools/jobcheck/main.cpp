// jobcheck: checks a job folder before it ships, reading job.xml with the
// wrapper's own reader, and reports every problem with where it stands.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "support/version.h"
#include "tools/jobcheck/check.h"
#include "wrapper/findings.h"

// Builds the help from fixed text around a list made from finding_codes(), so a code added to that
// table shows up here without an edit.
static std::string usage_text() {
    std::string text =
        "usage: jobcheck [--strict] [--ignore CODE]... [--json] JOB_DIR\n"
        "\n"
        "Reads the job folder JOB_DIR as the wrapper would read it in a slot: job.xml\n"
        "through the wrapper's own reader, soft-link files resolved, the programs,\n"
        "folders and files that the tasks name, and the input archives. Prints every\n"
        "problem as a compiler does, JOB_DIR/job.xml:LINE:COLUMN: error|warning: text\n"
        "[code], with the line of job.xml and a caret under the offending token, then\n"
        "one verdict line.\n"
        "\n"
        "An error means the job would not do what job.xml says (a misspelt element,\n"
        "a flag that is no number, a value that is dropped, a program that is missing\n"
        "or cannot start, an output pattern that does not compile); a warning, that\n"
        "it runs as written but something deserves a look (an unknown element, a\n"
        "weight of 0, a value cut at its limit, a program outside the slot, a stream\n"
        "file that a restart appends to again). Each says what the job will do and\n"
        "how to mend it.\n"
        "\n"
        "Exit status: 0 when there is no error, 1 when there is (or a warning, with\n"
        "--strict), 2 for a usage error.\n"
        "\n"
        "options:\n"
        "  --strict       warnings fail too (exit status 1), as for a project's CI\n"
        "  --ignore CODE  leave out the findings of this code; repeatable\n"
        "  --json         print the findings as one JSON record instead\n"
        "  --version      print the version\n"
        "  --help         this text\n"
        "\n"
        "codes:\n";
    for (const FINDING_CODE& c : finding_codes()) {
        // snprintf cuts an entry at 159 characters. With the two leading blanks, the 19-wide code
        // column, a blank and the newline, 136 are left for a meaning; a longer one would lose its
        // newline and run into the next entry.
        char line[160];
        snprintf(line, sizeof line, "  %-19s %s\n", c.code, c.meaning);
        text += line;
    }
    return text +
           "\n"
           "examples:\n"
           "  jobcheck build/examples/demo\n"
           "  jobcheck --strict --ignore zero-weight myjob\n"
           "  jobcheck --json myjob > findings.json\n"
           "  jobcheck myjob && client-emulator myjob\n";
}

// Returns the exit status 2, so that main can report and leave in one statement. The message goes
// to stderr and keeps stdout for findings or JSON.
static int usage_error(const std::string& text) {
    fprintf(stderr, "jobcheck: %s (see jobcheck --help)\n", text.c_str());
    return 2;
}

// True when a finding can have the code; else false, after a usage message.
static bool is_code(const std::string& code) {
    const std::vector<FINDING_CODE>& codes = finding_codes();
    if (std::any_of(codes.begin(), codes.end(), [&](const FINDING_CODE& c) { return code == c.code; })) return true;
    // The pointers lead into finding_codes()'s static table, so they stay valid after this loop.
    std::vector<const char*> names;
    for (const FINDING_CODE& c : codes) names.push_back(c.code);
    const char* near = nearest_name(code, names);
    // The returned status is dropped here; main returns 2 itself when it gets false.
    usage_error("no finding has the code " + code + (*near ? std::string(" (did you mean ") + near + "?)" : ""));
    return false;
}

int main(int argc, char** argv) {
    bool json = false, strict = false;
    std::set<std::string> ignored;
    std::string dir;
    // Arguments take effect from left to right: "--help --bogus" prints the help and exits 0,
    // while "--bogus --help" is a usage error.
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            fputs(usage_text().c_str(), stdout);
            return 0;
        }
        if (arg == "--version") {
            printf("jobcheck %s\n", TAMSO_VERSION);
            return 0;
        }
        if (arg == "--json") json = true;
        else if (arg == "--strict") strict = true;
        else if (arg == "--ignore") {
            if (i + 1 == argc) return usage_error("--ignore needs a CODE");
            // The next word is taken as the code whatever it looks like: "--ignore --json" fails
            // here as an unknown code instead of switching JSON on.
            if (!is_code(argv[++i])) return 2;
            ignored.insert(argv[i]);
        } else if (arg.rfind("--", 0) == 0) return usage_error("unknown option " + arg);
        else if (dir.empty()) dir = arg;
        else return usage_error("more than one JOB_DIR");
    }
    if (dir.empty()) return usage_error("no JOB_DIR given");
    std::vector<JOB_FINDING> findings;
    std::string job_xml;
    if (check_job(dir, findings, &job_xml)) return usage_error(dir + " is no folder");
    // Dropped before anything is printed or counted, so an ignored code touches neither the
    // verdict, the JSON nor the exit status: a job whose only error is ignored exits 0.
    std::erase_if(findings, [&](const JOB_FINDING& f) { return ignored.count(f.code) > 0; });
    if (json) {
        fputs(findings_json(dir, findings).c_str(), stdout);
    } else {
        std::string path = job_file_path(dir);
        // The excerpt brings its own newlines and is empty for a finding without a place, which
        // thus takes a single line.
        for (const JOB_FINDING& f : findings)
            printf("%s\n%s", finding_line(f, path).c_str(), source_excerpt(job_xml, f.at).c_str());
        printf("%s\n", verdict_line(dir, findings).c_str());
    }
    if (count_errors(findings)) return 1;
    // No errors are left at this point, so whatever findings holds is warnings: two of them give
    // 0, or 1 with --strict.
    return strict && !findings.empty() ? 1 : 0;
}
