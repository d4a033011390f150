// What the archive tests share (beside tests/testing.h): a snapshot of
// a tree (bytes and permissions) to compare, archives written member by
// member, shell commands for the peer tools, and a forked child for the
// paths that end the process.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/testing.h"

namespace fs = std::filesystem;

// Relative path -> permission bits and content ("<dir>" for directories).
using TREE = std::map<std::string, std::pair<unsigned, std::string>>;

inline TREE snapshot(const std::string& dir) {
    TREE tree;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        struct stat st;
        lstat(e.path().c_str(), &st);
        std::string rel = fs::relative(e.path(), dir).string();
        std::string what = S_ISDIR(st.st_mode) ? "<dir>"
                           : S_ISLNK(st.st_mode) ? "-> " + fs::read_symlink(e.path()).string()
                                                 : read_file(e.path());
        tree[rel] = {unsigned(st.st_mode & 07777), what};
    }
    return tree;
}

inline std::vector<std::string> names_in(const TREE& tree) {
    std::vector<std::string> names;
    for (const auto& [name, _] : tree) names.push_back(name);
    return names;
}

inline std::string sh_quote(const std::string& s) { return "'" + s + "'"; }

// Exit status of a shell command.
inline int run(const std::string& command) {
    int status = system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct ZIP_MEMBER {
    std::string name;
    std::string data;  // the link's target for a link
    bool link = false;
};

// An archive exactly as listed, whatever the names say; with damaged, the
// last member is stored uncompressed and one byte of its data changed, so
// that only reading it to the end finds the fault.
inline void write_zip(const std::string& path, const std::vector<ZIP_MEMBER>& members, bool damaged = false) {
    struct archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    if (damaged) archive_write_set_options(a, "zip:compression=store");
    ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
    for (const ZIP_MEMBER& m : members) {
        struct archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, m.name.c_str());
        archive_entry_set_filetype(e, m.link ? AE_IFLNK : AE_IFREG);
        archive_entry_set_perm(e, m.link ? 0777 : 0644);
        if (m.link) {
            archive_entry_set_symlink(e, m.data.c_str());
        } else {
            archive_entry_set_size(e, m.data.size());
        }
        ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK) << m.name;
        if (!m.link) archive_write_data(a, m.data.data(), m.data.size());
        archive_entry_free(e);
    }
    archive_write_close(a);
    archive_write_free(a);
    if (!damaged) return;
    std::string zip = read_file(path), data = members.back().data;
    size_t at = zip.rfind(data);
    ASSERT_NE(at, std::string::npos);
    zip[at + data.size() / 2] ^= 1;
    write_file(path, zip);
}

struct CHILD_RESULT {
    int status;       // exit status, or -1 when killed
    std::string out;  // what it wrote to standard output
    std::string err;  // and to standard error
};

inline std::string read_all(int fd) {
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, n);
    close(fd);
    return text;
}

// Runs body in a forked child whose standard streams are captured (the
// texts are small, so reading one after the other cannot block).
inline CHILD_RESULT in_child(const std::function<void()>& body) {
    int out[2], err[2];
    EXPECT_EQ(pipe(out), 0);
    EXPECT_EQ(pipe(err), 0);
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        close(out[0]);
        close(err[0]);
        body();
        fflush(stdout);
        _exit(0);
    }
    close(out[1]);
    close(err[1]);
    CHILD_RESULT r;
    r.out = read_all(out[0]);
    r.err = read_all(err[0]);
    int status;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}
