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
constexpr int PK_DISK = 50;     // a file could not be written
constexpr int PK_BOUND = 80;    // stopped: the data would pass the caller's bound

// Bits of the sort flags of tamso_list_dir_files.
constexpr unsigned char SORT_ASCENDING = 0x01;
constexpr unsigned char SORT_DESCENDING = 0x02;
constexpr unsigned char SORT_BY_TIME = 0x10;
constexpr unsigned char SORT_BY_NAME = 0x20;

// Create mode: a new archive (any old one is removed first) holding every
// listed file under its bare name, at the strongest compression. Names that
// are missing or are directories are passed over. Fatal errors end the
// process with their code after a "zip error" line on standard output: an
// empty member list (12), an archive that cannot be created (15) or written
// (14), a member that cannot be read to the end (11), no memory (4).
//
// Extract mode: the whole archive into the current directory, or into the
// one directory that a one-entry list names (created if missing; the working
// directory is changed for the duration of the call, so no other thread may
// rely on it then). Existing files are overwritten, permissions and times
// restored. Members with absolute paths or ".." components, links leading out
// of the target, paths through links, and devices, FIFOs and sockets are
// refused, so nothing is ever written outside the target. 2 when there is no archive, nothing touched.
// A failed extraction takes back what it wrote (the files it made or
// replaced, the directories it made), so nothing of the archive is left.
int tamso_zip(int mode, const std::string& archive, const std::vector<std::string>* files);
// One file: the one member in create mode, the target in extract mode.
int tamso_zip(int mode, const char* archive, const char* file);
int tamso_zip(int mode, const std::string& archive, const std::string& file);

// What an extract mode result means, in words ("is not a ZIP archive").
const char* unzip_result_text(int code);

// Extract mode into the current directory, bounded: stops with PK_BOUND
// (and takes back what it wrote) before the data written would pass room
// bytes; room is left with what was not used.
int tamso_unzip(const std::string& archive, double& room);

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
