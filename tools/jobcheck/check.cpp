#include "tools/jobcheck/check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "archive/zip.h"
#include "runtime/filenames.h"
#include "runtime/slot_files.h"
#include "support/basics.h"
#include "support/files.h"
#include "wrapper/archives.h"
#include "wrapper/job.h"
#include "wrapper/settings.h"
#include "wrapper/task.h"

namespace {

// What a job's input archives put into the slot: every member's path, and
// every folder on the way to one.
using MEMBERS = std::set<std::string>;

bool is_member(const MEMBERS& members, const std::string& path) {
    return members.count(path) || members.count(path + "/");
}

// Removes a folder and all it holds; a folder the archive made read-only
// is opened up first.
void remove_tree(const std::string& path) {
    DIR_HANDLE d = open_dir(path.c_str());
    char name[256];
    std::vector<std::string> names;
    while (d && next_dir_entry(name, d, sizeof name) == 0) names.push_back(name);
    if (d) close_dir(d);
    for (const std::string& n : names) {
        std::string p = path + "/" + n;
        struct stat st;
        if (lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            chmod(p.c_str(), 0700);
            remove_tree(p);
        } else {
            unlink(p.c_str());
        }
    }
    rmdir(path.c_str());
}

void check_archive(const std::string& name, PLACE at, JOB_FINDINGS& f, MEMBERS& members) {
    if (!tamso_file_exists(name.c_str())) {
        f.add("archive", at, true, "input archive " + name + " is missing (the wrapper would pass over it)");
        return;
    }
    std::string path;
    tamso_resolve_filename(name.c_str(), path);
    std::vector<ZIP_MEMBER_INFO> list;
    tamso_list_members(path, 0, list);
    for (const ZIP_MEMBER_INFO& m : list) {
        for (size_t slash = m.name.find('/'); slash != std::string::npos; slash = m.name.find('/', slash + 1))
            members.insert(m.name.substr(0, slash + 1));
        members.insert(m.name);
    }
    // The wrapper's own judgement of each member, so the two never differ.
    std::vector<MEMBER_REFUSAL> refusals;
    refused_members(name, path, refusals);
    for (const MEMBER_REFUSAL& r : refusals) {
        f.add("archive member", at, true,
              "member " + r.member + " of input archive " + name + " " + r.reason + "; the wrapper refuses the archive");
    }
    if (!refusals.empty()) return;
    // And its own unpacking, into a folder of its own: a failure that only
    // the data shows (a CRC error, an encrypted member, a name too long for
    // the disk, a file where a folder goes) is found as the wrapper meets it.
    char scratch[] = "/tmp/jobcheck-unzip-XXXXXX";
    if (!mkdtemp(scratch)) {
        f.add("archive", at, false, "input archive " + name + " could not be tried: no temporary folder");
        return;
    }
    double room = INFINITY;
    std::vector<std::string> lines;
    std::string why;
    int rc = unpack_archive(name, path, std::string(scratch) + "/slot", room, lines, why);
    remove_tree(scratch);
    if (rc == ZIP_OK || lines.empty()) return;
    f.add("archive", at, true, lines.back() + (why.empty() ? "" : ": " + why));
}

// What is wrong with the program a task names, or "".
std::string program_problem(const std::string& application) {
    std::string path = program_path(application);
    std::string name = "application " + application;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        if (path != application && application.find("$PROJECT_DIR") == std::string::npos)
            return name + " is a soft-link file naming " + path + ", which does not exist";
        return name + " is missing";
    }
    if (S_ISDIR(st.st_mode)) return name + " is a directory";
    if (access(path.c_str(), X_OK) != 0) return name + " is not executable (chmod +x " + path + ")";
    std::string interpreter = script_interpreter(path);
    if (!interpreter.empty() && access(interpreter.c_str(), X_OK) != 0)
        return name + " is a script whose interpreter " + interpreter + " is missing";
    return "";
}

void check_task(const TASK& t, const TASK_PLACES& places, JOB_FINDINGS& f, const MEMBERS& members,
                std::map<std::string, std::string>& programs, std::set<std::string>& written) {
    // Too long a name was told while reading; it never starts.
    if (!t.application.empty() && t.application.size() < 256 && !is_member(members, t.application)) {
        auto known = programs.find(t.application);
        if (known == programs.end()) known = programs.emplace(t.application, program_problem(t.application)).first;
        if (!known->second.empty()) f.add("application", places.of("application"), true, known->second);
    }
    if (!t.exec_dir.empty() && !directory_exists(t.exec_dir.c_str()) && !is_member(members, t.exec_dir))
        f.add("exec_dir", places.of("exec_dir"), true, "exec_dir " + t.exec_dir + " does not exist");
    if (!t.stdin_filename.empty() && !is_member(members, t.stdin_filename) && !written.count(t.stdin_filename)) {
        std::string path;
        tamso_resolve_filename(t.stdin_filename.c_str(), path);
        if (!tamso_file_exists(path.c_str()))
            f.add("stdin_filename", places.of("stdin_filename"), true,
                  "stdin_filename " + t.stdin_filename + " does not exist");
    }
    // A later task may read what this one writes.
    if (!t.stdout_filename.empty()) written.insert(t.stdout_filename);
    if (!t.stderr_filename.empty()) written.insert(t.stderr_filename);
}

void clear_job() {
    task_list.clear();
    daemon_list.clear();
    unzip_list.clear();
    zip_output.clear();
    wrapper_settings = WRAPPER_SETTINGS{};
}

void check_here(JOB_FINDINGS& f) {
    clear_job();
    read_job_description(f);
    MEMBERS members;
    for (size_t i = 0; i < unzip_list.size() && i < f.archives.size(); i++)
        check_archive(unzip_list[i], f.archives[i], f, members);
    std::map<std::string, std::string> programs;
    std::set<std::string> written;
    for (const TASK_PLACES& p : f.tasks) {
        const TASK& t = (p.daemon ? daemon_list : task_list)[p.index];
        check_task(t, p, f, members, programs, written);
    }
    f.close();
    clear_job();
}

std::string json_string(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') out += '\\', out += static_cast<char>(c);
        else if (c < 0x20) {
            char buf[8];
            snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else out += static_cast<char>(c);
    }
    return out + "\"";
}

std::string counted(int n, const char* what) {
    return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

}  // namespace

int check_job(const std::string& dir, std::vector<JOB_FINDING>& findings) {
    int home = open(".", O_RDONLY | O_CLOEXEC);
    if (home < 0) return -1;
    if (!directory_exists(dir.c_str()) || chdir(dir.c_str()) != 0) {
        close(home);
        return -1;
    }
    JOB_FINDINGS f;
    check_here(f);
    int ignored = fchdir(home);
    (void)ignored;
    close(home);
    findings = f.list;
    // Whole-file findings (line 0) after the placed ones.
    std::stable_sort(findings.begin(), findings.end(), [](const JOB_FINDING& a, const JOB_FINDING& b) {
        int la = a.at.line ? a.at.line : 1 << 30, lb = b.at.line ? b.at.line : 1 << 30;
        return la != lb ? la < lb : a.at.column < b.at.column;
    });
    return 0;
}

std::string finding_line(const JOB_FINDING& f) {
    std::string where = "job.xml:";
    if (f.at.line) where += std::to_string(f.at.line) + ":" + std::to_string(f.at.column) + ":";
    return where + (f.error ? " error: " : " warning: ") + f.text;
}

int count_errors(const std::vector<JOB_FINDING>& findings) {
    return static_cast<int>(std::count_if(findings.begin(), findings.end(), [](const JOB_FINDING& f) { return f.error; }));
}

std::string verdict_line(const std::string& dir, const std::vector<JOB_FINDING>& findings) {
    int errors = count_errors(findings);
    int warnings = static_cast<int>(findings.size()) - errors;
    std::string line = dir + ": " + counted(errors, "error") + ", " + counted(warnings, "warning");
    if (errors) return line + ": the job would not run as it is meant to";
    return line + (warnings ? ": the job runs, but look at the warnings" : ": ready to ship");
}

std::string findings_json(const std::string& dir, const std::vector<JOB_FINDING>& findings) {
    int errors = count_errors(findings);
    std::string out = "{\"job_dir\": " + json_string(dir) + ", \"errors\": " + std::to_string(errors) +
                      ", \"warnings\": " + std::to_string(findings.size() - errors) + ", \"findings\": [";
    for (size_t i = 0; i < findings.size(); i++) {
        const JOB_FINDING& f = findings[i];
        out += std::string(i ? ",\n  " : "\n  ") + "{\"file\": \"job.xml\", \"line\": " + std::to_string(f.at.line) +
               ", \"column\": " + std::to_string(f.at.column) + ", \"severity\": \"" +
               (f.error ? "error" : "warning") + "\", \"text\": " + json_string(f.text) + "}";
    }
    return out + (findings.empty() ? "]}\n" : "\n]}\n");
}
