/*
 * Keeps a shared list of temporary folders, each with the test and process that made it, and lets
 * that test's result decide whether the folder goes or stays. Making a TEMP_DIR adds an entry; a
 * gtest listener settles a test's entries when it ends, and the list's destructor settles those
 * made outside any test. The remaining helpers move the working directory, read and write files,
 * capture a command's output and poll /proc.
 */
#include "tests/testing.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct MADE {
    std::string path;
    const testing::TestInfo* test;  // nullptr: made outside any test
    pid_t pid;                      // a forked child never removes its parent's
};

// The folder and what stands beside it under its name and a dot.
void remove_with_siblings(const std::string& path) {
    fs::path p(path);
    std::string name = p.filename().string();
    // Matches are gathered first and deleted afterwards, so the folder is not changed while it is
    // being iterated.
    std::vector<fs::path> doomed;
    std::error_code ec;
    for (fs::directory_iterator it(p.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        std::string other = it->path().filename().string();
        // The dot matters: for tamso-a-Xy12Zq it takes tamso-a-Xy12Zq.json but leaves
        // tamso-a-Xy12Zq2 alone.
        if (other == name || other.rfind(name + ".", 0) == 0) doomed.push_back(it->path());
    }
    for (const fs::path& d : doomed) fs::remove_all(d, ec);
}

// Every folder made and not yet settled. Trials make them from several
// threads at once.
struct FOLDERS {
    std::mutex lock;
    std::vector<MADE> made;

    void add(const std::string& path) {
        const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
        std::lock_guard<std::mutex> hold(lock);
        made.push_back({path, test, getpid()});
    }
    // Removes test's folders when it passed, names them when it did not.
    void settle(const testing::TestInfo* test, bool passed) {
        std::lock_guard<std::mutex> hold(lock);
        for (auto it = made.begin(); it != made.end();) {
            // Entries of other tests stay listed for their own end, as do those a forked child
            // inherited from its parent.
            if (it->test != test || it->pid != getpid()) {
                ++it;
                continue;
            }
            if (passed) {
                remove_with_siblings(it->path);
            } else {
                printf("kept for a look: %s\n", it->path.c_str());
                fflush(stdout);
            }
            it = made.erase(it);
        }
    }
    // A null test selects the folders made outside any test. A forked child that leaves through
    // exit() gets here too, and the pid check in settle() makes it pass over its parent's folders.
    ~FOLDERS() { settle(nullptr, !testing::UnitTest::GetInstance()->Failed()); }
};

FOLDERS& folders() {
    // Built at first use, so it also serves a TEMP_DIR made during static initialisation.
    static FOLDERS f;
    return f;
}

struct SETTLE_AT_TEST_END : testing::EmptyTestEventListener {
    void OnTestEnd(const testing::TestInfo& test) override { folders().settle(&test, !test.result()->Failed()); }
};
// Initialised before main, so a test program need not register anything; gtest owns the listener
// once it is appended.
const auto* settle_at_test_end = [] {
    auto* l = new SETTLE_AT_TEST_END;
    testing::UnitTest::GetInstance()->listeners().Append(l);
    return l;
}();

}  // namespace

TEMP_DIR::TEMP_DIR(const std::string& what, const std::string& under)
    : path(under + "/tamso-" + what + "-XXXXXX") {
    // mkdtemp writes the real name over the X's in place, so path is final only after this call.
    if (!mkdtemp(path.data())) {
        perror(("mkdtemp " + path).c_str());
        abort();
    }
    folders().add(path);
}

IN_DIR::IN_DIR(const std::string& dir) : before(fs::current_path()) { fs::current_path(dir); }
IN_DIR::~IN_DIR() {
    std::error_code ec;
    // The error_code form does not throw, which a destructor must not do.
    fs::current_path(before, ec);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool write_file(const std::string& path, const std::string& content, mode_t mode) {
    fs::path parent = fs::path(path).parent_path();
    std::error_code ec;
    if (!parent.empty()) fs::create_directories(parent, ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    // Closing flushes the buffer, so a write error that shows up late still counts in the check
    // below.
    out.close();
    return out && chmod(path.c_str(), mode) == 0;
}

std::string run_output(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
    return out;
}

char proc_state(pid_t pid) {
    std::string s = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The command name stands in parentheses and may itself hold blanks or ')', so the last ')' is
    // the one to find: in "42 (a) b) S 1" the state is two characters after it.
    size_t close = s.rfind(')');
    return close == std::string::npos || close + 2 >= s.size() ? 0 : s[close + 2];
}

bool wait_state(pid_t pid, char wanted, double timeout) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    for (;;) {
        char s = proc_state(pid);
        // A dead child that has not been reaped still has its stat entry, with state Z.
        if (s == wanted || (wanted == 0 && s == 'Z')) return true;
        // Checked after the state, so even a timeout of 0 looks once.
        if (std::chrono::steady_clock::now() > end) return false;
        usleep(10000);
    }
}
