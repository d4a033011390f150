// jobcheck: checks a job folder before it ships, reading job.xml with the
// wrapper's own reader, and reports every problem with where it stands.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support/version.h"
#include "tools/jobcheck/check.h"

static const char* usage_text() {
    return "usage: jobcheck [--json] JOB_DIR\n"
           "\n"
           "Reads the job folder JOB_DIR as the wrapper would read it in a slot: job.xml\n"
           "through the wrapper's own reader, soft-link files resolved, the programs,\n"
           "folders and files that the tasks name, and the input archives. Prints every\n"
           "problem as job.xml:LINE:COLUMN: error|warning: text, then one verdict line.\n"
           "\n"
           "An error means the job would not run as it is meant to (a task without an\n"
           "application, a program that is missing or not executable, an output pattern\n"
           "that does not compile, an archive that would overwrite the wrapper's files);\n"
           "a warning, that the wrapper passes something over (an unknown element, a\n"
           "value that is dropped or cut, a $WORD that is no macro).\n"
           "\n"
           "Exit status: 0 when there is no error, 1 when there is, 2 for a usage error.\n"
           "\n"
           "options:\n"
           "  --json      print the findings as one JSON record instead\n"
           "  --version   print the version\n"
           "  --help      this text\n"
           "\n"
           "examples:\n"
           "  jobcheck build/examples/demo\n"
           "  jobcheck --json myjob > findings.json\n"
           "  jobcheck myjob && client-emulator myjob\n";
}

static int usage_error(const char* text) {
    fprintf(stderr, "jobcheck: %s (see jobcheck --help)\n", text);
    return 2;
}

int main(int argc, char** argv) {
    bool json = false;
    std::string dir;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            fputs(usage_text(), stdout);
            return 0;
        }
        if (arg == "--version") {
            printf("jobcheck %s\n", TAMSO_VERSION);
            return 0;
        }
        if (arg == "--json") json = true;
        else if (arg.rfind("--", 0) == 0) return usage_error(("unknown option " + arg).c_str());
        else if (dir.empty()) dir = arg;
        else return usage_error("more than one JOB_DIR");
    }
    if (dir.empty()) return usage_error("no JOB_DIR given");
    std::vector<JOB_FINDING> findings;
    if (check_job(dir, findings)) return usage_error((dir + " is no folder").c_str());
    if (json) {
        fputs(findings_json(dir, findings).c_str(), stdout);
    } else {
        for (const JOB_FINDING& f : findings) printf("%s\n", finding_line(f).c_str());
        printf("%s\n", verdict_line(dir, findings).c_str());
    }
    return count_errors(findings) ? 1 : 0;
}
