// What every test program and benchmark shares: temporary folders that
// clean up after a test that passed, the working directory moved for a
// while, whole files read and written, a shell command's output, and the
// state of a process.
#pragma once

#include <string>
#include <sys/types.h>

// A new folder <under>/tamso-<what>-XXXXXX (the program stops when none
// can be made). It goes, with whatever was made beside it under its name
// and a dot (<path>.json, <path>.out), once the test that made it has
// passed; one made outside any test goes when the program ends with no test
// failed. After a failure it stays, and the test's output says where it is
// ("kept for a look: <path>"). Nothing happens when a TEMP_DIR value goes
// out of scope, so it may be copied; it may be made from any thread.
struct TEMP_DIR {
    std::string path;
    explicit TEMP_DIR(const std::string& what = "test", const std::string& under = "/tmp");
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

// The working directory is dir while this lives, then the one before (a
// test that cannot move there fails with filesystem_error).
struct IN_DIR {
    std::string before;
    explicit IN_DIR(const std::string& dir);
    ~IN_DIR();
    IN_DIR(const IN_DIR&) = delete;
    IN_DIR& operator=(const IN_DIR&) = delete;
};

// The whole file as bytes; "" when it cannot be read.
std::string read_file(const std::string& path);

// Creates or replaces the file with content and mode (chmod, so the umask
// does not narrow it), making the folders above it first; false when any
// of that failed.
bool write_file(const std::string& path, const std::string& content, mode_t mode = 0644);

// What a shell command wrote to its standard output.
std::string run_output(const std::string& command);

// The state letter of /proc/<pid>/stat ('R', 'S', 'T', 'Z' ...), 0 when
// the process is gone.
char proc_state(pid_t pid);

// Waits up to timeout seconds until the process is in the state wanted; 0
// wants it gone or a zombie. False when it did not come to that.
bool wait_state(pid_t pid, char wanted, double timeout = 10);

// A table of cases for a parameterised test names each case: give the case
// type a PrintTo that prints its name, and instantiate the suite with
// testing::PrintToStringParamName(), so that the test's name and gtest's
// messages both say which case it is:
//   static void PrintTo(const END_CASE& c, std::ostream* os) { *os << c.name; }
