#include "archive/zip.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "support/files.h"
#include "support/str.h"

namespace {

constexpr size_t COPY_BLOCK = 256 * 1024;

bool too_long(const std::string& arg) { return arg.size() >= ZIP_ARG_LEN; }

const char* bare_name(const char* path) {
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// Ends the process: the archive cannot be made as asked.
[[noreturn]] void zip_fatal(int code, const char* text, const char* detail) {
    printf("\nzip error: %s (%s)\n", text, detail);
    fflush(stdout);
    // The log is standard error: it says why the process ended, too.
    fprintf(stderr, "zip error: %s (%s)\n", text, detail);
    exit(code);
}

// The regular files of the list (links followed), as zip -j would take
// them; a name that is missing or is not a file is passed over quietly,
// the same path twice counts once, and two paths with the same bare name
// would make an archive that cannot be extracted faithfully.
std::vector<std::string> members_of(const std::string& archive,
                                    const std::vector<std::string>& files) {
    std::vector<std::string> members;
    std::set<std::string> paths, names;
    for (const std::string& path : files) {
        struct stat st;
        if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (!paths.insert(path).second) continue;
        if (!names.insert(bare_name(path.c_str())).second) {
            zip_fatal(ZE_PARMS, "Invalid command arguments", "cannot repeat names in zip file");
        }
        members.push_back(path);
    }
    if (members.empty()) zip_fatal(ZE_NONE, "Nothing to do!", archive.c_str());
    return members;
}

// Ends the process on a failure that leaves the archive unusable; the
// partial archive is removed first.
[[noreturn]] void abandon(struct archive* out, const std::string& archive, int code,
                          const char* text) {
    archive_write_free(out);
    unlink(archive.c_str());
    zip_fatal(code, text, archive.c_str());
}

// Copies one open file into the archive under its bare name.
void add_member(struct archive* out, const std::string& archive, const std::string& path,
                int fd, std::vector<char>& buf) {
    struct stat st;
    if (fstat(fd, &st) != 0) abandon(out, archive, ZE_READ, "Input file read failure");
    struct archive_entry* entry = archive_entry_new();
    archive_entry_copy_stat(entry, &st);
    archive_entry_set_pathname(entry, bare_name(path.c_str()));
    // a warning (a name that cannot be translated) still writes the entry
    if (archive_write_header(out, entry) < ARCHIVE_WARN) {
        abandon(out, archive, ZE_WRITE, "Output file write failure");
    }
    archive_entry_free(entry);
    // No more than the size recorded in the header, should the file grow.
    for (off_t left = st.st_size; left > 0;) {
        ssize_t n = read(fd, buf.data(), std::min<off_t>(left, buf.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) abandon(out, archive, ZE_READ, "Input file read failure");
        if (archive_write_data(out, buf.data(), n) != n) {
            abandon(out, archive, ZE_WRITE, "Output file write failure");
        }
        left -= n;
    }
}

int create_archive(const std::string& archive, const std::vector<std::string>& files) {
    if (too_long(archive) || std::any_of(files.begin(), files.end(), too_long)) return ZE_PARMS;
    if (access(archive.c_str(), F_OK) == 0) unlink(archive.c_str());
    std::vector<std::string> members = members_of(archive, files);
    struct archive* out = archive_write_new();
    if (!out) zip_fatal(ZE_MEM, "Out of memory", archive.c_str());
    archive_write_set_format_zip(out);
    archive_write_set_options(out, "zip:compression-level=9");
    if (archive_write_open_filename(out, archive.c_str()) != ARCHIVE_OK) {
        abandon(out, archive, ZE_CREAT, "Could not create output file");
    }
    int result = ZIP_OK;
    std::vector<char> buf(COPY_BLOCK);
    for (const std::string& path : members) {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            fprintf(stderr, "zip warning: could not open for reading: %s\n", path.c_str());
            result = ZE_OPEN;
            continue;
        }
        add_member(out, archive, path, fd, buf);
        close(fd);
    }
    if (archive_write_close(out) != ARCHIVE_OK) {
        abandon(out, archive, ZE_WRITE, "Output file write failure");
    }
    archive_write_free(out);
    return result;
}

// A link stays inside the target when it is relative, climbs ("..") only
// at its start and no higher than the directory holding it, and then only
// descends. Links made this way can never be combined into a way out; the
// member paths themselves are checked by libarchive's secure flags.
bool link_stays_inside(struct archive_entry* entry) {
    const char* target = archive_entry_symlink(entry);
    if (!target) return true;
    if (target[0] == '/' || target[0] == '\0') return false;
    const char* path = archive_entry_pathname(entry);
    int depth = int(path_parts(path ? path : "").size()) - 1;
    bool climbing = true;
    for (const std::string& part : path_parts(target)) {
        if (part != "..") {
            climbing = false;
        } else if (!climbing || --depth < 0) {
            return false;
        }
    }
    return true;
}

// Files, directories and links only: a device node made in the slot could
// reach a disk, and a FIFO would block whoever opens it.
bool is_plain_kind(struct archive_entry* entry) {
    mode_t type = archive_entry_filetype(entry);
    return type == AE_IFREG || type == AE_IFDIR || type == AE_IFLNK;
}

constexpr int EXTRACT_FLAGS = ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                              ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                              ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS;

// A refusal by the secure flags carries no system error number.
int write_failure(struct archive* out) {
    return archive_errno(out) > 0 ? PK_DISK : PK_UNSAFE;
}

// What one extraction has written, so that a failed one can take it all
// back: every path it created or replaced, in the order written, and the
// bytes it may still write.
struct WRITTEN {
    std::vector<std::string> paths;
    double room;
};

bool is_there(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The member's path and the directories on the way to it, each as a path
// from the target. Nothing past an absolute start or a ".." is ever
// written (both are refused), so those parts are left out.
std::vector<std::string> paths_on_the_way(const char* member) {
    std::vector<std::string> paths;
    if (!member || member[0] == '/') return paths;
    std::string path;
    for (const std::string& part : path_parts(member)) {
        if (part == "..") break;
        path += (path.empty() ? "" : "/") + part;
        paths.push_back(path);
    }
    return paths;
}

// Writes one entry's header, noting in w what it made: the directories on
// the way that were not there before, and the entry's own path.
int write_header(struct archive* out, struct archive_entry* entry, WRITTEN& w) {
    std::vector<std::string> way = paths_on_the_way(archive_entry_pathname(entry));
    std::vector<bool> was_there;
    for (const std::string& path : way) was_there.push_back(is_there(path));
    int r = archive_write_header(out, entry);
    for (size_t i = 0; i < way.size(); i++) {
        bool replaced = i + 1 == way.size() && r >= ARCHIVE_WARN;
        if ((!was_there[i] && is_there(way[i])) || (was_there[i] && replaced)) w.paths.push_back(way[i]);
    }
    return r < ARCHIVE_WARN ? write_failure(out) : ZIP_OK;
}

// Removes what a failed extraction wrote, the last written first, so each
// directory it made is empty by the time it goes.
void take_back(const WRITTEN& w) {
    for (auto it = w.paths.rbegin(); it != w.paths.rend(); ++it) {
        if (is_directory(it->c_str())) {
            rmdir(it->c_str());
        } else {
            unlink(it->c_str());
        }
    }
}

int copy_data(struct archive* in, struct archive* out, WRITTEN& w) {
    for (;;) {
        const void* block;
        size_t size;
        la_int64_t offset;
        int r = archive_read_data_block(in, &block, &size, &offset);
        if (r == ARCHIVE_EOF) return ZIP_OK;
        // a bad CRC is only a warning to libarchive, but the data is wrong
        if (r != ARCHIVE_OK) return PK_BADERR;
        if (double(size) > w.room) return PK_BOUND;
        w.room -= double(size);
        if (archive_write_data_block(out, block, size, offset) < ARCHIVE_OK) {
            return write_failure(out);
        }
    }
}

int extract_entries(struct archive* in, struct archive* out, WRITTEN& w) {
    for (;;) {
        struct archive_entry* entry;
        int r = archive_read_next_header(in, &entry);
        if (r == ARCHIVE_EOF) return ZIP_OK;
        if (r < ARCHIVE_WARN) return PK_BADERR;
        if (!link_stays_inside(entry)) return PK_UNSAFE;
        // as unzip does by default: no set-user-id, set-group-id or sticky bits
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
        if (!is_plain_kind(entry)) return PK_UNSAFE;
        // A file is as long as its data: the size a header claims would have
        // the file extended to it, a hole as large as the claim and past any
        // bound on the data written.
        archive_entry_unset_size(entry);
        int result = write_header(out, entry, w);
        if (result == ZIP_OK) result = copy_data(in, out, w);
        if (result != ZIP_OK) return result;
        if (archive_write_finish_entry(out) < ARCHIVE_WARN) return write_failure(out);
    }
}

// Makes the target and every missing directory above it.
bool make_target(const std::string& target) {
    for (size_t pos = 1; pos <= target.size(); pos++) {
        if (pos < target.size() && target[pos] != '/') continue;
        std::string dir = target.substr(0, pos);
        if (mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) return false;
    }
    struct stat st;
    return stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Directory permissions and times are set on close, so a failure is taken
// back before: a directory the archive makes read-only could not be emptied
// after.
int extract_here(struct archive* in, double& room) {
    struct archive* out = archive_write_disk_new();
    if (!out) return PK_DISK;
    archive_write_disk_set_options(out, EXTRACT_FLAGS);
    WRITTEN w{{}, room};
    int result = extract_entries(in, out, w);
    if (result != ZIP_OK) take_back(w);
    if (archive_write_close(out) != ARCHIVE_OK && result == ZIP_OK) {
        result = PK_DISK;
        take_back(w);
    }
    archive_write_free(out);
    room = w.room;
    return result;
}

// libarchive writes relative to the working directory, and with absolute
// paths refused the only way into a target is to go there for the call.
int extract_into(struct archive* in, const std::string& target, double& room) {
    int home = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (home < 0) return PK_DISK;
    int result = PK_DISK;
    if (make_target(target) && chdir(target.c_str()) == 0) {
        result = extract_here(in, room);
        if (fchdir(home) != 0 && result == ZIP_OK) result = PK_DISK;
    }
    close(home);
    return result;
}

int open_archive(const std::string& archive, struct archive** in) {
    *in = archive_read_new();
    if (!*in) return PK_NOZIP;
    archive_read_support_format_zip(*in);
    if (archive_read_open_filename(*in, archive.c_str(), COPY_BLOCK) != ARCHIVE_OK) {
        archive_read_free(*in);
        return PK_NOZIP;
    }
    return ZIP_OK;
}

int extract_archive(const std::string& archive, const std::string* target, double& room) {
    if (too_long(archive) || (target && too_long(*target))) return PK_PARAM;
    if (access(archive.c_str(), F_OK) != 0) return PK_MISSING;
    struct archive* in;
    int result = open_archive(archive, &in);
    if (result != ZIP_OK) return result;
    result = target ? extract_into(in, *target, room) : extract_here(in, room);
    archive_read_free(in);
    return result;
}

}  // namespace

int tamso_zip(int mode, const std::string& archive, const std::vector<std::string>* files) {
    static const std::vector<std::string> none;
    if (mode == ZIP_CREATE) return create_archive(archive, files ? *files : none);
    bool one_target = files && files->size() == 1;
    double room = INFINITY;
    return extract_archive(archive, one_target ? &files->front() : nullptr, room);
}

int tamso_unzip(const std::string& archive, double& room) {
    return extract_archive(archive, nullptr, room);
}

static MEMBER_KIND kind_of(struct archive_entry* entry) {
    switch (archive_entry_filetype(entry)) {
        case AE_IFREG: return MEMBER_KIND::FILE;
        case AE_IFDIR: return MEMBER_KIND::DIRECTORY;
        case AE_IFLNK: return MEMBER_KIND::LINK;
        default: return MEMBER_KIND::NODE;
    }
}

int tamso_list_members(const std::string& archive, size_t head_len, std::vector<ZIP_MEMBER_INFO>& members) {
    members.clear();
    if (access(archive.c_str(), F_OK) != 0) return PK_MISSING;
    struct archive* in;
    int result = open_archive(archive, &in);
    if (result != ZIP_OK) return result;
    struct archive_entry* entry;
    int r;
    while ((r = archive_read_next_header(in, &entry)) == ARCHIVE_OK || r == ARCHIVE_WARN) {
        const char* name = archive_entry_pathname(entry);
        ZIP_MEMBER_INFO m{name ? name : "", kind_of(entry), std::string(head_len, '\0')};
        size_t got = 0;
        while (m.kind == MEMBER_KIND::FILE && got < head_len) {
            la_ssize_t n = archive_read_data(in, m.head.data() + got, head_len - got);
            if (n <= 0) break;
            got += n;
        }
        m.head.resize(got);
        members.push_back(std::move(m));
    }
    archive_read_free(in);
    return r == ARCHIVE_EOF ? ZIP_OK : PK_BADERR;
}

int tamso_zip(int mode, const char* archive, const char* file) {
    std::vector<std::string> files;
    if (file) files.emplace_back(file);
    return tamso_zip(mode, std::string(archive ? archive : ""), &files);
}

int tamso_zip(int mode, const std::string& archive, const std::string& file) {
    std::vector<std::string> files{file};
    return tamso_zip(mode, archive, &files);
}

int tamso_read_archive_member(const char* archive, const char* member, std::string& out) {
    struct archive* in;
    if (!archive || !member || open_archive(archive, &in) != ZIP_OK) return 0;
    int found = 0;
    struct archive_entry* entry;
    for (int r; (r = archive_read_next_header(in, &entry)) == ARCHIVE_OK || r == ARCHIVE_WARN;) {
        const char* name = archive_entry_pathname(entry);
        if (!name || strcmp(name, member) != 0) continue;
        std::string data;
        char buf[64 * 1024];
        la_ssize_t n;
        while ((n = archive_read_data(in, buf, sizeof buf)) > 0) data.append(buf, n);
        // a bad CRC ends the data with a warning, not with the end
        if (n == 0) {
            out.swap(data);
            found = 1;
        }
        break;
    }
    archive_read_free(in);
    return found;
}

const char* unzip_result_text(int code) {
    switch (code) {
        case ZIP_OK: return "extracted";
        case PK_UNSAFE: return "holds a member that would lead out of the slot, or a device, FIFO or socket";
        case PK_MISSING: return "is missing";
        case PK_BADERR: return "is damaged";
        case PK_NOZIP: return "is not a ZIP archive";
        case PK_PARAM: return "has a path or member name too long for the archive component";
        case PK_DISK: return "could not be written out whole (is the disk full?)";
        default: return "could not be extracted";
    }
}

namespace {

// Up to three parts, each to be found after where the one before it was.
bool name_fits(const std::string& name, const std::vector<std::string>& parts) {
    size_t from = 0;
    for (const std::string& part : parts) {
        size_t at = name.find(part, from);
        if (at == std::string::npos) return false;
        from = at + 1;
    }
    return true;
}

std::vector<std::string> pattern_parts(const std::string& pattern) {
    std::vector<std::string> parts;
    if (pattern == "*" || pattern == "*.*") return parts;
    size_t from = 0;
    while (parts.size() < 3) {
        size_t bar = pattern.find('|', from);
        parts.push_back(pattern.substr(from, bar - from));
        if (bar == std::string::npos) break;
        from = bar + 1;
    }
    return parts;
}

double mtime_of(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return 0;
    return st.st_mtim.tv_sec + st.st_mtim.tv_nsec * 1e-9;
}

void sort_paths(std::vector<std::string>& paths, unsigned char flags) {
    if ((flags & SORT_BY_NAME) && (flags & (SORT_ASCENDING | SORT_DESCENDING))) {
        bool up = flags & SORT_ASCENDING;
        std::stable_sort(paths.begin(), paths.end(), [up](const std::string& a, const std::string& b) {
            return up ? a < b : a > b;
        });
    } else if (flags & SORT_BY_TIME) {
        // each time read once, so the order cannot change while sorting
        std::vector<std::pair<double, std::string>> timed;
        for (std::string& p : paths) timed.emplace_back(mtime_of(p), std::move(p));
        bool up = flags & SORT_ASCENDING;
        std::stable_sort(timed.begin(), timed.end(), [up](const auto& a, const auto& b) {
            return up ? a.first < b.first : b.first < a.first;
        });
        for (size_t i = 0; i < paths.size(); i++) paths[i] = std::move(timed[i].second);
    }
}

}  // namespace

bool tamso_list_dir_files(const std::string& dir, const std::string& pattern,
                          std::vector<std::string>* list, unsigned char sort_flags,
                          bool clear) {
    if (!list) return false;
    if (clear) list->clear();
    std::string prefix = dir;
    if (prefix.empty() || (prefix.back() != '/' && prefix.back() != '\\')) {
        prefix += dir.find('\\') != std::string::npos ? "\\" : "/";
    }
    std::string opened = dir;
    std::replace(opened.begin(), opened.end(), '\\', '/');
    // the root stays the root
    if (opened.size() > 1 && opened.back() == '/') opened.pop_back();
    std::vector<std::string> parts = pattern_parts(pattern);
    DIR_HANDLE handle = open_dir(opened.c_str());
    std::string name;
    while (next_visible_dir_entry(handle, name)) {
        if (!name_fits(name, parts)) continue;
        std::string path = prefix + name;
        if (is_regular_file(path.c_str())) list->push_back(path);
    }
    close_dir(handle);
    sort_paths(*list, sort_flags);
    return true;
}
