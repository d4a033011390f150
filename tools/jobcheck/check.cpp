#include "tools/jobcheck/check.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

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

// The files under root (the job folder by default), as paths from it: a
// bounded walk that follows no soft link.
std::vector<std::string> folder_files(const std::string& root = ".") {
    std::vector<std::string> files, folders{""};
    for (size_t i = 0; i < folders.size() && files.size() < 10000; i++) {
        DIR* d = opendir((root + "/" + folders[i]).c_str());
        if (!d) continue;
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            std::string path = folders[i] + name;
            struct stat st;
            if (lstat((root + "/" + path).c_str(), &st) != 0) continue;
            if (S_ISDIR(st.st_mode)) folders.push_back(path + "/");
            else files.push_back(path);
        }
        closedir(d);
    }
    std::sort(files.begin(), files.end());
    return files;
}

// The job folder's top-level files that a task may read, as the client
// puts each of them into the slot; the slot's own files and hidden ones
// are none. Each is struck off once a name of it is found.
std::set<std::string> input_files(const std::vector<std::string>& files) {
    std::set<std::string> inputs;
    for (const std::string& f : files)
        if (f.find('/') == std::string::npos && f[0] != '.' && !is_slot_file(f.c_str())) inputs.insert(f);
    return inputs;
}

// Strikes off every input whose name stands in the file at path, its own
// name aside: a script's text, or a program's bytes, that names it.
// The first 64 MiB are read, in pieces that overlap by a name's length.
void strike_named(const std::string& path, const std::string& own, std::set<std::string>& unnamed) {
    if (unnamed.empty() || (unnamed.size() == 1 && unnamed.count(own))) return;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return;
    struct stat st;
    std::string text;
    std::vector<char> buf(1 << 20);
    ssize_t n = 0;
    bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    for (size_t total = 0; regular && total < (64u << 20); total += n) {
        n = read(fd, buf.data(), buf.size());
        if (n <= 0) break;
        text.erase(0, text.size() > 255 ? text.size() - 255 : 0);
        text.append(buf.data(), n);
        for (auto it = unnamed.begin(); it != unnamed.end();)
            it = *it != own && text.find(*it) != std::string::npos ? unnamed.erase(it) : std::next(it);
    }
    close(fd);
}

void check_archive(const JOB& job, const std::string& name, PLACE at, JOB_FINDINGS& f, MEMBERS& members,
                   std::set<std::string>& unnamed) {
    if (!tamso_file_exists(name.c_str())) {
        f.add("archive-missing", at, true, "input archive " + name + " is missing (the wrapper would pass over it)");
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
    refused_members(job, name, path, refusals);
    for (const MEMBER_REFUSAL& r : refusals) {
        f.add("archive-member", at, true,
              "member " + r.member + " of input archive " + name + " " + r.reason + "; the wrapper refuses the archive");
    }
    if (!refusals.empty()) return;
    // And its own unpacking, into a folder of its own: a failure that only
    // the data shows (a CRC error, an encrypted member, a name too long for
    // the disk, a file where a folder goes) is found as the wrapper meets it.
    char scratch[] = "/tmp/jobcheck-unzip-XXXXXX";
    if (!mkdtemp(scratch)) {
        f.add("archive-untried", at, false, "input archive " + name + " could not be tried: no temporary folder");
        return;
    }
    double room = INFINITY;
    std::vector<std::string> lines;
    std::string why;
    std::string slot = std::string(scratch) + "/slot";
    int rc = unpack_archive(job, name, path, slot, room, lines, why);
    // What the archive brings may name an input: a script that reads it.
    if (rc == ZIP_OK)
        for (const std::string& file : folder_files(slot)) strike_named(slot + "/" + file, "", unnamed);
    remove_tree(scratch);
    if (rc == ZIP_OK || lines.empty()) return;
    f.add("archive-unpack", at, true, lines.back() + (why.empty() ? "" : ": " + why));
}

std::string base_name(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// " (did you mean bin/simulate.sh?)" for a missing file whose name stands
// elsewhere in the job folder, or is near one there; else "".
std::string file_hint(const std::string& missing, const std::vector<std::string>& files) {
    for (const std::string& f : files) {
        if (f != missing && base_name(f) == base_name(missing)) return " (did you mean " + f + "?)";
    }
    std::vector<const char*> names;
    for (const std::string& f : files) names.push_back(f.c_str());
    const char* near = nearest_name(missing, names);
    return *near ? std::string(" (did you mean ") + near + "?)" : "";
}

struct PROBLEM {
    const char* code = "";  // "": none
    bool error = true;
    std::string text;
};

// The first line of a file, up to 255 bytes, as it stands.
std::string first_line(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    char buf[256];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return "";
    std::string line(buf, n);
    return line.substr(0, line.find('\n'));
}

// What the kernel will make of a program that exists and is executable.
PROBLEM exec_problem(const std::string& name, const std::string& path) {
    std::string line = first_line(path);
    if (line.rfind("\x7f" "ELF", 0) == 0) return {};
    if (line.rfind("#!", 0) != 0) {
        bool text = !line.empty() && std::none_of(line.begin(), line.end(), [](char c) { return c == 0; });
        if (!text) return {"not-a-program", true, name + " is neither a program for this machine nor a script: the "
                                                  "task cannot start (Exec format error)"};
        return {"no-shebang", true, name + " is a text file without a #! line: the task cannot start (Exec format "
                                    "error); begin it with the interpreter's line, such as #!/bin/sh or "
                                    "#!/usr/bin/env python3"};
    }
    size_t from = line.find_first_not_of(" \t", 2);
    std::string interpreter =
        from == std::string::npos ? "" : line.substr(from, line.find_first_of(" \t", from) - from);
    if (!interpreter.empty() && interpreter.back() == '\r') {
        return {"crlf-script", true, name + " has Windows line endings: its #! line names \"" +
                interpreter.substr(0, interpreter.size() - 1) + "\\r\", which does not exist, so the task cannot "
                "start; convert it with sed -i 's/\\r$//' " + path};
    }
    if (interpreter.empty()) return {"bad-interpreter", true, name + " is a script whose #! line names no interpreter"};
    if (access(interpreter.c_str(), X_OK) != 0)
        return {"bad-interpreter", true, name + " is a script whose interpreter " + interpreter + " is missing"};
    return {};
}

// What is wrong with the program a task names.
PROBLEM program_problem(const std::string& application, const WRAPPER_SETTINGS& s,
                        const std::vector<std::string>& files) {
    std::string path = program_path(application, s);
    std::string name = "application " + application;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        if (path != application && application.find(PROJECT_DIR_MACRO) == std::string::npos)
            return {"app-missing", true, name + " is a soft-link file naming " + path + ", which does not exist"};
        return {"app-missing", true, name + " is missing" + file_hint(application, files)};
    }
    if (S_ISDIR(st.st_mode)) return {"app-directory", true, name + " is a directory"};
    if (access(path.c_str(), X_OK) != 0)
        return {"not-executable", true, name + " is not executable (chmod +x " + path + ")"};
    PROBLEM p = exec_problem(name, path);
    if (*p.code) return p;
    bool outside = application[0] == '/' || application == ".." || application.rfind("../", 0) == 0 ||
                   application.find("/../") != std::string::npos;
    if (outside && application.find(PROJECT_DIR_MACRO) == std::string::npos) {
        return {"app-outside", false, name + " lies outside the slot and $PROJECT_DIR: it runs here, but a "
                                      "volunteer's host may not have it; ship the program with the job"};
    }
    return {};
}

// What the checks of one job folder share: the job as a standalone wrapper
// reads it, what its archives put into the slot, the folder's files, the
// programs judged so far and the files the tasks before wrote.
struct FOLDER {
    WRAPPER_SETTINGS settings;
    JOB job;
    MEMBERS members;
    std::vector<std::string> files;
    std::map<std::string, PROBLEM> programs;
    std::set<std::string> written;
};

void check_task(const TASK& t, const TASK_PLACES& places, FOLDER& folder, JOB_FINDINGS& f) {
    const MEMBERS& members = folder.members;
    const std::vector<std::string>& files = folder.files;
    std::set<std::string>& written = folder.written;
    // Too long a name was told while reading; it never starts.
    if (!t.application.empty() && t.application.size() <= task_element("application")->limit &&
        !is_member(members, t.application)) {
        auto known = folder.programs.find(t.application);
        if (known == folder.programs.end()) {
            PROBLEM p = program_problem(t.application, folder.settings, files);
            known = folder.programs.emplace(t.application, p).first;
        }
        const PROBLEM& p = known->second;
        if (*p.code) f.add(p.code, places.of("application"), p.error, p.text);
    }
    if (!t.exec_dir.empty() && !directory_exists(t.exec_dir.c_str()) && !is_member(members, t.exec_dir))
        f.add("exec-dir-missing", places.of("exec_dir"), true, "exec_dir " + t.exec_dir + " does not exist");
    if (!t.stdin_filename.empty() && !is_member(members, t.stdin_filename) && !written.count(t.stdin_filename)) {
        std::string path;
        tamso_resolve_filename(t.stdin_filename.c_str(), path);
        if (!tamso_file_exists(path.c_str()))
            f.add("stdin-missing", places.of("stdin_filename"), true,
                  "stdin_filename " + t.stdin_filename + " does not exist" + file_hint(t.stdin_filename, files));
    }
    // A task killed and started again appends to its stream files once
    // more; only its own checkpoints let it carry on instead.
    if (!t.daemon && t.checkpoint_filename.empty()) {
        for (const char* element : {"stdout_filename", "stderr_filename"}) {
            const std::string& name = t.*std::get<std::string TASK::*>(task_element(element)->field);
            if (name.empty() || !matches_a_pattern(folder.job.zip_output, name)) continue;
            f.add("restart-appends", places.of(element), false,
                  name + " is packed into the output archive, but " + t.application + " has no "
                  "checkpoint_filename: after a restart it runs again and appends to " + name + " a second time; "
                  "give it a <checkpoint_filename> and let it carry on from its saved state");
        }
    }
    // A later task may read what this one writes.
    if (!t.stdout_filename.empty()) written.insert(t.stdout_filename);
    if (!t.stderr_filename.empty()) written.insert(t.stderr_filename);
}

// The inputs that neither job.xml nor another file of the job names: a
// name mistyped where a task reads it, or a file that ships for nothing.
void check_inputs(const std::vector<std::string>& files, std::set<std::string>& unnamed, JOB_FINDINGS& f) {
    for (const std::string& file : files) {
        std::string path = file;
        if (file.find('/') == std::string::npos) tamso_resolve_filename(file.c_str(), path);
        strike_named(path, file, unnamed);
    }
    for (const std::string& name : unnamed) {
        f.add("unused-input", {}, false,
              "input " + name + " is named neither in job.xml nor in another file of the job: no task seems to "
              "read it, yet the client puts it into every slot; name it where a task reads it, or leave it out "
              "of the job folder");
    }
}

void check_here(JOB_FINDINGS& f) {
    FOLDER folder;
    read_job_description(folder.settings, folder.job, f);
    folder.files = folder_files();
    std::set<std::string> unnamed = input_files(folder.files);
    for (size_t i = 0; i < folder.job.unzip_list.size() && i < f.archives.size(); i++)
        check_archive(folder.job, folder.job.unzip_list[i], f.archives[i], f, folder.members, unnamed);
    for (const TASK_PLACES& p : f.tasks) {
        const TASK& t = (p.daemon ? folder.job.daemons : folder.job.tasks)[p.index];
        check_task(t, p, folder, f);
    }
    check_inputs(folder.files, unnamed, f);
    f.close();
}

std::string file_text(const std::string& path) {
    std::string text;
    FILE* f = tamso_fopen(path.c_str(), "r");
    if (!f) return text;
    char buf[65536];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    fclose(f);
    return text;
}

std::string counted(int n, const char* what) {
    return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

}  // namespace

int check_job(const std::string& dir, std::vector<JOB_FINDING>& findings, std::string* job_xml) {
    int home = open(".", O_RDONLY | O_CLOEXEC);
    if (home < 0) return -1;
    if (!directory_exists(dir.c_str()) || chdir(dir.c_str()) != 0) {
        close(home);
        return -1;
    }
    JOB_FINDINGS f;
    check_here(f);
    if (job_xml) {
        std::string path;
        tamso_resolve_filename(JOB_FILE, path);
        *job_xml = file_text(path);
    }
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

const std::vector<FINDING_CODE>& finding_codes() {
    static const std::vector<FINDING_CODE> codes = {
        {"no-job-file", "job.xml cannot be opened"},
        {"no-root", "job.xml does not begin with <job_desc>"},
        {"byte-order-mark", "a UTF-8 byte-order mark before <job_desc>, which the wrapper skips"},
        {"early-end", "the file ends, or a token is too long, before a closing tag"},
        {"no-tasks", "the job has no <task>"},
        {"no-application", "a task without <application>"},
        {"misspelt-element", "an unknown element near a known one: the known one is missing"},
        {"misplaced-element", "an element of a task outside a task, passed over"},
        {"unknown-element", "an element the wrapper does not know, passed over"},
        {"empty-element", "an element written empty that gives no value"},
        {"stray-text", "text where no text belongs"},
        {"stray-close", "a closing tag that closes nothing"},
        {"bad-flag", "a flag holding something else than a number: the flag stays off"},
        {"flag-word", "a flag holding false, no or off: it reads as off"},
        {"dropped-value", "a value that is dropped or ignored, and the default used instead"},
        {"unknown-macro", "a $WORD that is no macro, passed on as it stands"},
        {"bad-weight", "a negative or non-finite weight"},
        {"zero-weight", "a weight of 0"},
        {"too-long", "a value over the limit with which a task can start"},
        {"cut-value", "a value cut at its limit when the task starts"},
        {"bad-pattern", "an output pattern that does not compile"},
        {"app-missing", "the program is missing"},
        {"app-directory", "the program is a directory"},
        {"not-executable", "the program is not executable"},
        {"no-shebang", "a text program without a #! line"},
        {"not-a-program", "neither a program for this machine nor a script"},
        {"crlf-script", "a script with Windows line endings"},
        {"bad-interpreter", "a script whose interpreter is missing"},
        {"app-outside", "a program outside the slot and $PROJECT_DIR"},
        {"exec-dir-missing", "the exec_dir does not exist"},
        {"stdin-missing", "the stdin_filename does not exist"},
        {"restart-appends", "a packed stream file that a restart appends to again"},
        {"archive-missing", "an input archive is missing"},
        {"archive-unpack", "an input archive that the wrapper would fail to unpack"},
        {"archive-untried", "an input archive that could not be tried"},
        {"archive-member", "an input archive member that the wrapper refuses"},
        {"unused-input", "a file of the job folder that nothing in the job names"},
    };
    return codes;
}

std::string job_file_path(const std::string& dir) {
    return dir + (!dir.empty() && dir.back() == '/' ? "" : "/") + "job.xml";
}

std::string finding_line(const JOB_FINDING& f, const std::string& path) {
    std::string where = path + ":";
    if (f.at.line) where += std::to_string(f.at.line) + ":" + std::to_string(f.at.column) + ":";
    return where + (f.error ? " error: " : " warning: ") + f.text + " [" + f.code + "]";
}

// The characters of a source line as a terminal shows them: control
// characters as blanks, so that the caret below stays under its token.
static std::string shown(const std::string& s) {
    std::string out = s;
    for (char& c : out) {
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) c = ' ';
    }
    return out;
}

std::string source_excerpt(const std::string& text, PLACE at) {
    if (at.line <= 0 || at.column <= 0) return "";
    size_t from = 0;
    for (int l = 1; l < at.line && from != std::string::npos; l++) {
        from = text.find('\n', from);
        if (from != std::string::npos) from++;
    }
    if (from == std::string::npos || from > text.size()) return "";
    std::string line = text.substr(from, text.find('\n', from) - from);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // A long line is shown around the token.
    size_t column = std::min<size_t>(at.column - 1, line.size());
    size_t start = column > 60 ? column - 40 : 0;
    std::string before = start ? "..." : "", after = line.size() > start + 120 ? "..." : "";
    std::string part = line.substr(start, 120);
    std::string pad = before;
    for (size_t i = start; i < column; i++) {
        unsigned char c = line[i];
        if ((c & 0xc0) == 0x80) continue;  // a UTF-8 character takes one column
        pad += c == '\t' ? '\t' : ' ';
    }
    char number[16];
    snprintf(number, sizeof number, "%5d", at.line);
    return std::string(number) + " | " + shown(before + part + after) + "\n      | " + pad + "^\n";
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
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const JOB_FINDING& f : findings) {
        list.push_back({{"severity", f.error ? "error" : "warning"},
                        {"code", f.code},
                        {"path", job_file_path(dir)},
                        {"line", f.at.line},
                        {"column", f.at.column},
                        {"text", f.text}});
    }
    nlohmann::ordered_json record = {{"job_dir", dir},
                                     {"errors", errors},
                                     {"warnings", static_cast<int>(findings.size()) - errors},
                                     {"findings", list}};
    // Text from job.xml need not be UTF-8: replaced, not refused.
    return record.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}
