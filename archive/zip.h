// ZIP archives: creating one from a list of files, extracting one, reading
// one member into memory, and listing the files of a directory that fit a
// simple pattern. The ZIP work itself is libarchive's.
#pragma once

#include <string>
#include <vector>

constexpr int ZIP_EXTRACT = 0;  // any mode but ZIP_CREATE extracts
constexpr int ZIP_CREATE = 1;

// Every argument (archive path, member name, target) must be shorter.
constexpr int ZIP_ARG_LEN = 255;

// Result codes, in the manner of the zip and unzip tools.
constexpr int ZIP_OK = 0;
// create mode
constexpr int ZE_MEM = 4;       // out of memory
constexpr int ZE_READ = 11;     // a member could not be read to the end
constexpr int ZE_NONE = 12;     // nothing to do: no member
constexpr int ZE_WRITE = 14;    // the archive could not be written
constexpr int ZE_CREAT = 15;    // the archive could not be created
constexpr int ZE_PARMS = 16;    // an argument is too long
constexpr int ZE_OPEN = 18;     // a member could not be opened (others packed)
// extract mode
constexpr int PK_UNSAFE = 1;    // a member would lead out of the target, or is a node
constexpr int PK_MISSING = 2;   // no archive at that path
constexpr int PK_BADERR = 3;    // the archive is damaged
constexpr int PK_NOZIP = 9;     // not a readable ZIP archive
constexpr int PK_PARAM = 10;    // an argument is too long
constexpr int PK_DISK = 50;     // the disk is full: a file could not be written whole
constexpr int PK_WRITE = 51;    // a member could not be written (a file where a directory goes, ...)
constexpr int PK_BOUND = 80;    // stopped: the data would pass the caller's bound
constexpr int PK_UNSUPPORTED = 81;  // a member is encrypted or compressed by an unknown method

// Bits of the sort flags of tamso_list_dir_files.
constexpr unsigned char SORT_ASCENDING = 0x01;
constexpr unsigned char SORT_DESCENDING = 0x02;
constexpr unsigned char SORT_BY_TIME = 0x10;
constexpr unsigned char SORT_BY_NAME = 0x20;

// Create mode: a new archive (any old one is removed first) holding every
// listed file under its bare name, at the strongest compression. Names that
// are directories are passed over; names that are missing, or too long for
// the archive, with a "zip warning" line on standard error that names them.
// A file that changes or shrinks while it is read is stored as far as it was
// read, with such a line. Fatal errors end the process with their code after
// a "zip error" line on standard output: an empty member list (12), an
// archive that cannot be created (15) or written (14), a member whose
// status cannot be read (11), no memory (4).
//
// Extract mode: the whole archive into the current directory, or into the
// one directory that a one-entry list names (created if missing; the working
// directory is changed for the duration of the call, so no other thread may
// rely on it then). Existing files are overwritten, permissions and times
// restored. Members with absolute paths or ".." components, links leading out
// of the target, paths through links, and devices, FIFOs and sockets are
// refused, so nothing is ever written outside the target. 2 when there is no archive, nothing touched.
// The archive is read by its central directory, as Info-ZIP reads it, and
// refused (3) when its members in file order are not the ones it lists
// (bytes before or between archives) or that directory is damaged. Names
// flagged as UTF-8 are written as their bytes, whatever the locale.
// A failed extraction takes back what it wrote (the files it made, the
// directories it made) and puts back every file it replaced, so the target
// is as it was; a whole one is on disk (files and directories synced)
// before the call returns.
int tamso_zip(int mode, const std::string& archive, const std::vector<std::string>* files);
// One file: the one member in create mode, the target in extract mode.
int tamso_zip(int mode, const char* archive, const char* file);
int tamso_zip(int mode, const std::string& archive, const std::string& file);

// What an extract mode result means, in words ("is not a ZIP archive").
const char* unzip_result_text(int code);

// Extract mode into the current directory (or into target), bounded: stops
// with PK_BOUND (and takes back what it wrote) before the data written would
// pass room bytes; room is left with what was not used. why: the reason of a
// failure in words, with the member's name, when there is more to say than
// unzip_result_text.
int tamso_unzip(const std::string& archive, double& room, std::string& why, const std::string& target = "");

// A member name fit for one line of a message: control characters escaped
// ("\n", "\t", "\x01").
std::string printable_name(const std::string& name);

// One member as the archive lists it.
enum class MEMBER_KIND { FILE, DIRECTORY, LINK, NODE };  // NODE: a device, FIFO or socket
struct ZIP_MEMBER_INFO {
    std::string name;  // the path as stored
    MEMBER_KIND kind;
    std::string head;  // a file's first bytes
};

// Every member of the archive in order, with the first head_len bytes of
// each file, extracting nothing: 0, PK_MISSING, PK_NOZIP, or PK_BADERR for a
// damaged listing (the members before the damage are listed).
int tamso_list_members(const std::string& archive, size_t head_len, std::vector<ZIP_MEMBER_INFO>& members);

// Reads the named member into out: non-zero when it was read; out is left
// unchanged otherwise.
int tamso_read_archive_member(const char* archive, const char* member, std::string& out);

// Appends to list the paths of the regular files in dir whose names fit the
// pattern (up to three "|"-separated parts, each found after the previous
// one; "*" and "*.*" fit every name), hidden names never, sorted by the
// flags. False only when list is null.
bool tamso_list_dir_files(const std::string& dir, const std::string& pattern,
                          std::vector<std::string>* list, unsigned char sort_flags,
                          bool clear);
