#include "wrapper/archives.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

#include "archive/zip.h"
#include "runtime/filenames.h"
#include "runtime/slot_files.h"
#include "support/basics.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/str.h"
#include "support/xml.h"
#include "wrapper/findings.h"
#include "wrapper/job.h"

int read_unzip_input(XML_SCANNER& xp, UNZIP_INPUT& list, JOB_FINDINGS& findings) {
    PLACE opened = place_of(xp);
    STRAYS strays;
    while (!xp.get_tag()) {
        if (xp.is_tag) {
            if (xp.tag_is("/unzip_input")) return 0;
            std::string name;
            if (xp.parse_string("zipfilename", name)) {
                list.push_back(name);
                findings.archives.push_back(value_place(xp));
                continue;
            }
        }
        tell_stray(findings, xp, "unzip_input", {{"zipfilename", "no archive will be unpacked by it"}}, "", strays,
                   std::string("unexpected tag in job.xml: ") + xp.tag + "\n");
    }
    tell_early_end(findings, xp, "unzip_input", opened);
    return ERR_XML_SYNTAX;
}

void ZIP_OUTPUT::clear() {
    for (regexp::REGEXP* re : zip_patterns) regexp::re_free(re);
    zip_patterns.clear();
    zip_filename.clear();
}

// A shell glob as a regular expression that means the same: "*.txt" gives
// "\.txt$". Empty when the pattern does not look like a glob.
static std::string glob_as_regexp(const std::string& pattern) {
    if (pattern.find_first_of("*?") == std::string::npos) return "";
    std::string re = pattern[0] == '*' ? "" : "^";
    size_t start = pattern.find_first_not_of('*');
    for (size_t i = start == std::string::npos ? pattern.size() : start; i < pattern.size(); i++) {
        char c = pattern[i];
        if (c == '*') re += ".*";
        else if (c == '?') re += ".";
        else if (strchr(".^$[]()|+\\", c)) re += std::string("\\") + c;
        else re += c;
    }
    while (re.size() >= 2 && re.compare(re.size() - 2, 2, ".*") == 0) re.resize(re.size() - 2);
    if (pattern.back() != '*') re += "$";
    return re;
}

// A pattern that does not compile is an error: ERR_INVALID_PARAM, after the
// lines that say so when running.
static int add_pattern(const char* pattern, PLACE at, ZIP_OUTPUT& out, JOB_FINDINGS& findings) {
    regexp::REGEXP* re = nullptr;
    char message[256] = "";
    int rc = regexp::re_comp_w(&re, pattern, message, sizeof message);
    if (rc == 0) {
        out.zip_patterns.push_back(re);
        return 0;
    }
    std::string text = std::string("the output pattern \"") + pattern + "\" does not compile: " + message;
    std::string glob = glob_as_regexp(pattern);
    if (!glob.empty()) text += std::string("; ") + pattern + " is a regular expression, not a shell glob: write " + glob;
    if (findings.running) {
        tamso_bare_message("REGEXP ERROR: %s\n", message);
        tamso_bare_message("re_comp_w() failed: %d\n", rc);
    }
    findings.add("bad-pattern", at, true, text);
    return ERR_INVALID_PARAM;
}

int read_zip_output(XML_SCANNER& xp, ZIP_OUTPUT& out, JOB_FINDINGS& findings) {
    PLACE opened = place_of(xp);
    STRAYS strays;
    char pattern[256];
    while (!xp.get_tag()) {
        if (xp.is_tag) {
            if (xp.tag_is("/zip_output")) return 0;
            if (xp.parse_string("zipfilename", out.zip_filename)) continue;
            int nul_bytes = xp.stream->nul_bytes;
            if (xp.parse_str("filename", pattern, sizeof pattern)) {
                // The wrapper must not run a job whose outputs it cannot select.
                if (add_pattern(pattern, value_place(xp), out, findings) && findings.running) return ERR_INVALID_PARAM;
                continue;
            }
            if (xp.tag_is("filename") && xp.fault != FAULT_NONE) {
                tell_dropped_value(findings, xp, "filename", sizeof pattern - 1, xp.stream->nul_bytes != nul_bytes,
                                   "no file will be packed by it");
                continue;
            }
        }
        tell_stray(findings, xp, "zip_output",
                   {{"zipfilename", "no output archive will be made"}, {"filename", "no file will be packed by it"}},
                   "", strays,
                   std::string("unexpected tag in job.xml: ") + xp.tag + "\n");
    }
    tell_early_end(findings, xp, "zip_output", opened);
    return ERR_XML_SYNTAX;
}

// True when the member's path is the kept path or leads through it, so that
// extracting it would replace the kept file or put a directory in its place.
static bool takes_place_of(const std::vector<std::string>& member, const std::string& kept) {
    std::vector<std::string> parts = path_parts(kept);
    return !parts.empty() && member.size() >= parts.size() &&
           std::equal(parts.begin(), parts.end(), member.begin());
}

// The archive's real path as seen from the slot, or "" when it lies outside
// (as a soft-link file's archive in the project does).
static std::string path_from_slot(const std::string& path) {
    char slot[PATH_MAX], real[PATH_MAX];
    if (!realpath(".", slot) || !realpath(path.c_str(), real)) return "";
    size_t n = strlen(slot);
    return strncmp(real, slot, n) == 0 && real[n] == '/' ? real + n + 1 : "";
}

// initial_file_list holds one name a line and its reader trims white
// space, so a name with a control character (a line break above all), or
// with white space at the start or end of a part, would be read back as
// another name: an input taken for an output, or an output for an input.
static bool name_would_be_misread(const std::string& name, const std::vector<std::string>& parts) {
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7f) return true;
    }
    for (const std::string& part : parts) {
        if (part.front() == ' ' || part.back() == ' ') return true;
    }
    return false;
}

// Why the member is refused, or null; in_slot is the archive's real path
// from the slot, when it lies there.
static const char* refusal(const ZIP_MEMBER_INFO& m, const JOB& job, const std::string& name,
                           const std::string& in_slot) {
    std::vector<std::string> parts = path_parts(m.name);
    if (m.name.starts_with("/") || std::find(parts.begin(), parts.end(), "..") != parts.end())
        return "leads out of the slot";
    if (parts.empty() && m.kind != MEMBER_KIND::DIRECTORY) return "is a file without a name of its own";
    if (name_would_be_misread(m.name, parts))
        return "has a control character, or white space at the start or end of a part, in its name";
    if (m.kind == MEMBER_KIND::LINK) return "is a symbolic link";
    if (m.kind == MEMBER_KIND::NODE) return "is a device, FIFO or socket";
    if (m.kind == MEMBER_KIND::FILE && is_soft_link_text(m.head)) return "is a soft-link file";
    if (!parts.empty() && is_slot_file(parts[0].c_str()))
        return "replaces or shadows a file that the wrapper, the runtime or the client keeps in the slot";
    if (takes_place_of(parts, job.zip_output.zip_filename)) return "replaces or shadows the output archive";
    if (takes_place_of(parts, name) || takes_place_of(parts, in_slot))
        return "replaces or shadows the archive being unpacked";
    return nullptr;
}

int refused_members(const JOB& job, const std::string& name, const std::string& path,
                    std::vector<MEMBER_REFUSAL>& refusals) {
    refusals.clear();
    std::vector<ZIP_MEMBER_INFO> members;
    int rc = tamso_list_members(path, SOFT_LINK_LINE_LEN, members);
    std::string in_slot = path_from_slot(path);
    for (const ZIP_MEMBER_INFO& m : members) {
        if (const char* why = refusal(m, job, name, in_slot)) refusals.push_back({printable_name(m.name), why});
    }
    return rc;
}

// The last of the lines that say why an archive was not unpacked.
static int unpack_failed(int rc) {
    tamso_bare_message("tamso_unzip() error: %d\n", rc);
    return ERR_INVALID_PARAM;
}

int unpack_archive(const JOB& job, const std::string& name, const std::string& path, const std::string& target,
                   double& room, std::vector<std::string>& lines, std::string& why) {
    lines.clear();
    why.clear();
    std::vector<MEMBER_REFUSAL> refusals;
    refused_members(job, name, path, refusals);
    for (const MEMBER_REFUSAL& r : refusals)
        lines.push_back("can't unpack " + name + ": member " + r.member + " " + r.reason);
    if (!refusals.empty()) return PK_UNSAFE;
    // A listing that failed is tried again by the extraction, which says why.
    int rc = tamso_unzip(path, room, why, target);
    if (rc && rc != PK_BOUND) {
        if (!why.empty()) lines.push_back("can't unpack " + name + ": " + why);
        std::string shown = path == name ? name : name + " (" + path + ")";
        lines.push_back("input archive " + shown + " " + unzip_result_text(rc));
    }
    return rc;
}

// Every member is checked before anything is written, so a refused archive
// leaves nothing in the slot; an extraction that fails on the way takes
// back what it wrote and puts back what it replaced.
int unpack_inputs(const JOB& job, double disk_bound) {
    double room = disk_bound > 0 ? disk_bound : INFINITY;
    for (const std::string& name : job.unzip_list) {
        // gone: unpacked and deleted by an earlier run
        if (!tamso_file_exists(name.c_str())) continue;
        std::string path;
        tamso_resolve_filename(name.c_str(), path);
        std::vector<std::string> lines;
        std::string why;
        int rc = unpack_archive(job, name, path, "", room, lines, why);
        for (const std::string& line : lines) tamso_bare_message("%s\n", line.c_str());
        if (rc == PK_BOUND)
            tamso_bare_message("can't unpack %s: it would pass the job's disk bound of %.0f bytes\n", name.c_str(),
                               disk_bound);
        if (rc) return unpack_failed(rc);
        // the name, not the path: a soft-link file's archive stays in the project
        rc = tamso_delete_file(name.c_str());
        if (rc) tamso_bare_message("tamso_delete_file() error: %d\n", rc);
    }
    return 0;
}

// Every name in the slot directory but "." and "..", in directory order;
// false when it cannot be listed.
static bool list_slot(std::vector<std::string>& names) {
    DIR_HANDLE dir = open_dir(".");
    if (!dir) return false;
    char name[256];
    while (next_dir_entry(name, dir, sizeof name) == 0) names.push_back(name);
    close_dir(dir);
    return true;
}

// Without the list the job's own files would be packed, so a list that
// cannot be made is a set-up failure. A power loss never leaves it cut.
int record_initial_files() {
    std::vector<std::string> names;
    if (!list_slot(names)) {
        tamso_bare_message("can't list the slot directory\n");
        return ERR_READDIR;
    }
    std::string content;
    for (const std::string& name : names) content += name + "\n";
    int rc = tamso_replace_file(INITIAL_FILE_LIST, INITIAL_FILE_LIST_TEMP, content);
    if (rc == ERR_FOPEN || rc == ERR_WRITE) {
        const char* what = rc == ERR_FOPEN ? "can't create" : "can't write";
        tamso_bare_message("%s %s: %s\n", what, INITIAL_FILE_LIST_TEMP, strerror(errno));
    } else if (rc) {
        tamso_bare_message("tamso_rename() error: %d\n", rc);
    }
    return rc;
}

// Far more than the names of any slot; only a bound on what is read.
constexpr size_t INITIAL_FILE_LIST_MAX = 64u << 20;

// One name a line, taken as it stands: a name may begin or end with white
// space, and trimming it would make another file of it.
void load_initial_files(std::vector<std::string>& names) {
    names.clear();
    std::string text;
    if (read_regular_file(INITIAL_FILE_LIST, text, INITIAL_FILE_LIST_MAX, false, "")) return;
    names = split_lines(text);
}

bool matches_a_pattern(const ZIP_OUTPUT& out, const std::string& name) {
    for (const regexp::REGEXP* re : out.zip_patterns) {
        regexp::REGMATCH match;
        if (regexp::regexec(re, name.c_str(), 1, &match) == 1) return true;
    }
    return false;
}

void collect_output_files(const ZIP_OUTPUT& out, std::vector<std::string>& names) {
    names.clear();
    std::vector<std::string> initial;
    load_initial_files(initial);
    std::unordered_set<std::string> present(initial.begin(), initial.end());
    std::vector<std::string> slot;
    list_slot(slot);
    for (const std::string& name : slot) {
        if (!present.count(name) && matches_a_pattern(out, name)) names.push_back(name);
    }
}

int own_file_exists(const char* path, bool& exists) {
    struct stat st;
    exists = stat(path, &st) == 0;
    if (!exists || S_ISREG(st.st_mode)) return 0;
    tamso_bare_message("%s is not a file\n", path);
    return ERR_INVALID_PARAM;
}

// fsync of a whole file; false, after a line that names the file and the
// error, when it fails.
static bool put_on_disk(const char* path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    bool ok = fd >= 0 && fsync(fd) == 0;
    if (!ok) tamso_bare_message("can't write %s: %s\n", path, strerror(errno));
    if (fd >= 0) close(fd);
    return ok;
}

// A packing that finds the archive under its name is skipped, so nothing but
// a whole archive may ever stand there. The move out of the slot may cross
// file systems, a copy that a full disk cuts short; so the archive goes to a
// name of its own beside the destination first, reaches the disk there, and
// only then takes the destination's name, in one step within one directory.
// 0, or the failing step's code with nothing left under either new name.
static int place_archive(const std::string& path, const std::string& beside) {
    int rc = tamso_rename(TEMP_ZIP_FILE, beside.c_str());
    if (rc == 0 && !put_on_disk(beside.c_str())) rc = ERR_WRITE;
    if (rc == 0) rc = tamso_rename(beside.c_str(), path.c_str());
    if (rc) unlink(beside.c_str());
    return rc;
}

int pack_outputs(const ZIP_OUTPUT& out) {
    if (out.zip_filename.empty()) return 0;
    // The archive's own path: a soft-link file under the logical name is
    // there from the start, the archive it names only after a packing.
    std::string path;
    tamso_resolve_filename(out.zip_filename.c_str(), path);
    bool packed = false;
    if (int rc = own_file_exists(path.c_str(), packed)) return rc;
    if (packed) return 0;
    // left by a run that ended between the two moves, and no output
    std::string beside = path + ".temp";
    unlink(beside.c_str());
    std::vector<std::string> files;
    collect_output_files(out, files);
    // The archive component ends the process when there is nothing to pack,
    // with a line on standard output only; the log says why first.
    if (files.empty())
        tamso_message("output archive %s: no new file of the slot matches its patterns; nothing to pack\n",
                      out.zip_filename.c_str());
    int rc = tamso_zip(ZIP_CREATE, TEMP_ZIP_FILE, &files);
    if (rc) {
        unlink(TEMP_ZIP_FILE);
        tamso_bare_message("tamso_zip() failed: %d\n", rc);
        return ERR_WRITE;
    }
    rc = place_archive(path, beside);
    if (rc) {
        tamso_bare_message("failed to rename temp.zip: %d\n", rc);
        return ERR_RENAME;
    }
    return 0;
}
