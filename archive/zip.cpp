#include "archive/zip.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <locale.h>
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
// them; a name that is not a file is passed over quietly, one that is gone
// or too long for the archive with a line that names it, the same path
// twice counts once, and two paths with the same bare name would make an
// archive that cannot be extracted faithfully.
std::vector<std::string> members_of(const std::string& archive,
                                    const std::vector<std::string>& files) {
    std::vector<std::string> members;
    std::set<std::string> paths, names;
    for (const std::string& path : files) {
        if (too_long(path)) {
            fprintf(stderr, "zip warning: name too long for the archive, passed over: %s\n", path.c_str());
            continue;
        }
        struct stat st;
        if (stat(path.c_str(), &st) != 0) {
            if (errno == ENOENT) fprintf(stderr, "zip warning: gone before it could be packed: %s\n", path.c_str());
            continue;
        }
        if (!S_ISREG(st.st_mode)) continue;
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

bool same_file_state(const struct stat& a, const struct stat& b) {
    return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
           a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Copies one open file into the archive under its bare name, no more than
// the size recorded in the header. A file that some process still writes
// is stored as far as it was read, with a warning: the other members, and
// what this one holds, are worth more than an archive refused.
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
    off_t left = st.st_size;
    while (left > 0) {
        ssize_t n = read(fd, buf.data(), std::min<off_t>(left, buf.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (archive_write_data(out, buf.data(), n) != n) {
            abandon(out, archive, ZE_WRITE, "Output file write failure");
        }
        left -= n;
    }
    struct stat after;
    if (left > 0 || fstat(fd, &after) != 0 || !same_file_state(st, after)) {
        fprintf(stderr, "zip warning: %s changed while it was packed; stored as far as it was read (%lld of %lld bytes)\n",
                path.c_str(), (long long)(st.st_size - left), (long long)st.st_size);
    }
}

int create_archive(const std::string& archive, const std::vector<std::string>& files) {
    if (too_long(archive)) return ZE_PARMS;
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
        if (fd < 0 && errno == ENOENT) {
            fprintf(stderr, "zip warning: gone before it could be packed: %s\n", path.c_str());
            continue;
        }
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

// Names flagged as UTF-8 are converted by libarchive to the locale's
// character set, and in the "C" locale, which the wrapper keeps so that no
// message or number changes its form, that fails and leaves no name at all.
// For the time of one archive call this thread alone takes UTF-8 as its
// character set, so such a name reaches the disk as its own bytes, as
// Info-ZIP writes it; a name without the flag is never converted.
struct UTF8_NAMES {
    locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
    locale_t before = utf8 ? uselocale(utf8) : locale_t(0);
    UTF8_NAMES() = default;
    UTF8_NAMES(const UTF8_NAMES&) = delete;
    UTF8_NAMES& operator=(const UTF8_NAMES&) = delete;
    ~UTF8_NAMES() {
        if (!utf8) return;
        uselocale(before);
        freelocale(utf8);
    }
};

std::string member_name(struct archive_entry* entry) {
    const char* name = archive_entry_pathname(entry);
    return printable_name(name ? name : "");
}

// Why a write failed, and its code: a refusal by the secure flags carries
// no system error number.
int write_failure(struct archive* out, struct archive_entry* entry, std::string& why) {
    int error = archive_errno(out);
    const char* text = error > 0 ? strerror(error) : archive_error_string(out);
    why = "member " + member_name(entry) + ": " + (text ? text : "cannot be written");
    if (error <= 0) return PK_UNSAFE;
    if (error == ENAMETOOLONG) return PK_PARAM;
    if (error == ENOSPC || error == EDQUOT || error == EFBIG) return PK_DISK;
    return PK_WRITE;
}

// Why reading failed, and its code.
int read_failure(struct archive* in, struct archive_entry* entry, std::string& why) {
    const char* text = archive_error_string(in);
    why = (entry ? "member " + member_name(entry) + ": " : std::string()) + (text ? text : "cannot be read");
    return text && strstr(text, "Unsupported") ? PK_UNSUPPORTED : PK_BADERR;
}

// One path that an extraction wrote, and where the file that stood there
// before waits (empty: nothing stood there).
struct WRITTEN_PATH {
    std::string path;
    std::string kept;
};

// What one extraction has written, so that a failed one can take it all
// back: every path it created or replaced, in the order written, and the
// bytes it may still write.
struct WRITTEN {
    std::vector<WRITTEN_PATH> paths;
    double room;
    std::set<std::string> written;  // the members' own paths
};

bool is_there(const std::string& path, struct stat& st) { return lstat(path.c_str(), &st) == 0; }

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

// Moves the file at path to a free hidden name beside it, where it waits
// until the extraction is known to be whole; "" when it cannot be moved.
std::string keep_aside(const std::string& path) {
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    for (int n = 0; n < 1000; n++) {
        std::string kept = dir + ".tamso_kept_" + std::to_string(getpid()) + "_" + std::to_string(n);
        struct stat st;
        if (is_there(kept, st)) continue;
        return rename(path.c_str(), kept.c_str()) == 0 ? kept : "";
    }
    return "";
}

// Writes one entry's header. A file already on the way (one the entry
// replaces, or one of the slot's where it needs a directory) is first moved
// aside, so a failed extraction can put it back; a directory stays, as the
// archive's files go into it. A file of the archive itself where a later
// member needs a directory is left to libarchive, as a fault of the
// archive. w notes every path made or replaced.
int write_header(struct archive* out, struct archive_entry* entry, WRITTEN& w, std::string& why) {
    std::vector<std::string> way = paths_on_the_way(archive_entry_pathname(entry));
    std::vector<WRITTEN_PATH> made;
    for (size_t i = 0; i < way.size(); i++) {
        struct stat st;
        bool last = i + 1 == way.size();
        if (!is_there(way[i], st)) {
            made.push_back({way[i], ""});
        } else if (last ? !S_ISDIR(st.st_mode) : S_ISREG(st.st_mode) && !w.written.count(way[i])) {
            std::string kept = keep_aside(way[i]);
            if (kept.empty()) {
                why = "member " + member_name(entry) + ": " + strerror(errno);
                return PK_WRITE;
            }
            w.paths.push_back({way[i], kept});
        }
    }
    int r = archive_write_header(out, entry);
    for (const WRITTEN_PATH& p : made) {
        struct stat st;
        if (is_there(p.path, st)) w.paths.push_back(p);
    }
    if (!way.empty()) w.written.insert(way.back());
    return r < ARCHIVE_WARN ? write_failure(out, entry, why) : ZIP_OK;
}

// Removes what a failed extraction wrote and puts back what it replaced,
// the last written first, so each directory it made is empty by the time
// it goes.
void take_back(const WRITTEN& w) {
    for (auto it = w.paths.rbegin(); it != w.paths.rend(); ++it) {
        const char* path = it->path.c_str();
        if (!it->kept.empty()) {
            if (is_directory(path)) rmdir(path);
            rename(it->kept.c_str(), path);
        } else if (is_directory(path)) {
            rmdir(path);
        } else {
            unlink(path);
        }
    }
}

bool sync_path(const char* path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return errno == ELOOP;  // a link: its directory holds it
    bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

// A whole extraction reaches the disk, every file and every directory that
// holds one, before the caller deletes the archive and counts its members
// as unpacked; only then are the replaced files let go.
int settle(const WRITTEN& w, std::string& why) {
    std::set<std::string> dirs{"."};
    for (const WRITTEN_PATH& p : w.paths) {
        if (!sync_path(p.path.c_str())) {
            why = printable_name(p.path) + ": " + strerror(errno);
            return PK_DISK;
        }
        size_t slash = p.path.rfind('/');
        dirs.insert(slash == std::string::npos ? "." : p.path.substr(0, slash));
    }
    for (const std::string& dir : dirs) {
        if (!sync_path(dir.c_str())) {
            why = printable_name(dir) + ": " + strerror(errno);
            return PK_DISK;
        }
    }
    for (const WRITTEN_PATH& p : w.paths) {
        if (!p.kept.empty()) unlink(p.kept.c_str());
    }
    return ZIP_OK;
}

int copy_data(struct archive* in, struct archive* out, struct archive_entry* entry, WRITTEN& w,
              std::string& why) {
    for (;;) {
        const void* block;
        size_t size;
        la_int64_t offset;
        int r = archive_read_data_block(in, &block, &size, &offset);
        if (r == ARCHIVE_EOF) return ZIP_OK;
        // a bad CRC is only a warning to libarchive, but the data is wrong
        if (r != ARCHIVE_OK) return read_failure(in, entry, why);
        if (double(size) > w.room) return PK_BOUND;
        w.room -= double(size);
        if (archive_write_data_block(out, block, size, offset) < ARCHIVE_OK) {
            return write_failure(out, entry, why);
        }
    }
}

int extract_entries(struct archive* in, struct archive* out, WRITTEN& w, std::string& why) {
    for (;;) {
        struct archive_entry* entry;
        int r = archive_read_next_header(in, &entry);
        if (r == ARCHIVE_EOF) return ZIP_OK;
        if (r < ARCHIVE_WARN) return read_failure(in, nullptr, why);
        if (!archive_entry_pathname(entry) || !*archive_entry_pathname(entry)) {
            why = "a member has no name";
            return PK_UNSAFE;
        }
        if (archive_entry_is_encrypted(entry)) {
            why = "member " + member_name(entry) + " is encrypted";
            return PK_UNSUPPORTED;
        }
        if (!link_stays_inside(entry)) {
            why = "member " + member_name(entry) + " is a link that leads out of the slot";
            return PK_UNSAFE;
        }
        // as unzip does by default: no set-user-id, set-group-id or sticky bits
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
        if (!is_plain_kind(entry)) {
            why = "member " + member_name(entry) + " is a device, FIFO or socket";
            return PK_UNSAFE;
        }
        // A file is as long as its data: the size a header claims would have
        // the file extended to it, a hole as large as the claim and past any
        // bound on the data written.
        archive_entry_unset_size(entry);
        int result = write_header(out, entry, w, why);
        if (result == ZIP_OK) result = copy_data(in, out, entry, w, why);
        if (result != ZIP_OK) return result;
        if (archive_write_finish_entry(out) < ARCHIVE_WARN) return write_failure(out, entry, why);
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
int extract_here(struct archive* in, double& room, std::string& why) {
    struct archive* out = archive_write_disk_new();
    if (!out) return PK_DISK;
    archive_write_disk_set_options(out, EXTRACT_FLAGS);
    WRITTEN w{{}, room, {}};
    int result = extract_entries(in, out, w, why);
    if (result != ZIP_OK) take_back(w);
    if (archive_write_close(out) != ARCHIVE_OK && result == ZIP_OK) {
        result = PK_DISK;
        why = archive_error_string(out) ? archive_error_string(out) : "";
        take_back(w);
    }
    archive_write_free(out);
    if (result == ZIP_OK) {
        result = settle(w, why);
        if (result != ZIP_OK) take_back(w);
    }
    room = w.room;
    return result;
}

// libarchive writes relative to the working directory, and with absolute
// paths refused the only way into a target is to go there for the call.
int extract_into(struct archive* in, const std::string& target, double& room, std::string& why) {
    int home = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (home < 0) return PK_DISK;
    int result = PK_DISK;
    if (make_target(target) && chdir(target.c_str()) == 0) {
        result = extract_here(in, room, why);
        if (fchdir(home) != 0 && result == ZIP_OK) result = PK_DISK;
    }
    close(home);
    return result;
}

// Opens the archive with the given ZIP reader, so that the central
// directory (seekable) or the members in file order (streamable) are read.
struct archive* open_with(const std::string& archive, bool seekable) {
    struct archive* in = archive_read_new();
    if (!in) return nullptr;
    if (seekable) archive_read_support_format_zip_seekable(in);
    else archive_read_support_format_zip_streamable(in);
    if (archive_read_open_filename(in, archive.c_str(), COPY_BLOCK) == ARCHIVE_OK) return in;
    archive_read_free(in);
    return nullptr;
}

// The member names as one reader sees them, up to the end or the first
// damage, and the reader is freed.
std::vector<std::string> names_seen(struct archive* in) {
    std::vector<std::string> names;
    struct archive_entry* entry;
    for (int r; (r = archive_read_next_header(in, &entry)) == ARCHIVE_OK || r == ARCHIVE_WARN;) {
        const char* name = archive_entry_pathname(entry);
        names.push_back(name ? name : "");
    }
    archive_read_free(in);
    return names;
}

// Opens the archive as Info-ZIP reads it: by its central directory, which
// must describe the members that stand in the file from its first byte on.
// Two archives joined, or data before one, show other members (or none)
// when the file is read from its start; a central directory cut or
// damaged cannot be read at all. An archive with no member has no central
// directory to read.
int open_archive(const std::string& archive, struct archive** in, std::string& why) {
    struct archive* streamed = open_with(archive, false);
    std::vector<std::string> in_file, in_directory;
    if (streamed) in_file = names_seen(streamed);
    *in = open_with(archive, true);
    if (!*in) {
        if (!streamed) return PK_NOZIP;
        if (!in_file.empty()) {
            why = "its central directory is cut or damaged";
            return PK_BADERR;
        }
        *in = open_with(archive, false);
        return *in ? ZIP_OK : PK_NOZIP;
    }
    if (struct archive* listed = open_with(archive, true)) in_directory = names_seen(listed);
    if (streamed && in_file == in_directory) return ZIP_OK;
    archive_read_free(*in);
    *in = nullptr;
    why = "it has bytes before or between its members (two archives joined, or data in front of one)";
    return PK_BADERR;
}

int extract_archive(const std::string& archive, const std::string* target, double& room, std::string& why) {
    why.clear();
    if (too_long(archive) || (target && too_long(*target))) return PK_PARAM;
    if (access(archive.c_str(), F_OK) != 0) return PK_MISSING;
    UTF8_NAMES utf8;
    struct archive* in;
    int result = open_archive(archive, &in, why);
    if (result != ZIP_OK) return result;
    result = target ? extract_into(in, *target, room, why) : extract_here(in, room, why);
    archive_read_free(in);
    return result;
}

}  // namespace

int tamso_zip(int mode, const std::string& archive, const std::vector<std::string>* files) {
    static const std::vector<std::string> none;
    if (mode == ZIP_CREATE) return create_archive(archive, files ? *files : none);
    bool one_target = files && files->size() == 1;
    double room = INFINITY;
    std::string why;
    return extract_archive(archive, one_target ? &files->front() : nullptr, room, why);
}

int tamso_unzip(const std::string& archive, double& room, std::string& why, const std::string& target) {
    return extract_archive(archive, target.empty() ? nullptr : &target, room, why);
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
    UTF8_NAMES utf8;
    struct archive* in;
    std::string why;
    int result = open_archive(archive, &in, why);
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
    if (!archive || !member) return 0;
    UTF8_NAMES utf8;
    struct archive* in;
    std::string why;
    if (open_archive(archive, &in, why) != ZIP_OK) return 0;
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

std::string printable_name(const std::string& name) {
    std::string shown;
    for (unsigned char c : name) {
        if (c >= 0x20 && c != 0x7f && c != '\\') {
            shown += char(c);
            continue;
        }
        char escaped[8];
        snprintf(escaped, sizeof escaped, c == '\n' ? "\\n" : c == '\t' ? "\\t" : c == '\\' ? "\\\\" : "\\x%02x", c);
        shown += escaped;
    }
    return shown;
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
        case PK_WRITE: return "holds a member that could not be written";
        case PK_UNSUPPORTED: return "holds a member that is encrypted or compressed in a way that cannot be read";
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
