/*
 * Exercises the file helpers on real files, usually in a temporary directory: type checks,
 * replacement, rename, copy, listing, locks, bounded reads and descriptor counts. A return code is
 * checked first, and then what is on disk. Where the outcome depends on a second process, a forked
 * child holds the lock or writes the FIFO, and pipes or its process state tell the test when to go
 * on. Some tests change state of the whole process, such as the umask, the file size limit or
 * stderr, and put it back, because later tests run in the same process.
 */
#include "support/files.h"

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "support/basics.h"
#include "support/errors.h"
#include "support/procs.h"
#include "tests/testing.h"

TEST(FileTests, LinksAreNotFilesOrDirectoriesButAreFollowedForSize) {
    TEMP_DIR dir("files");
    write_file(dir / "f", "12345");
    mkdir((dir / "d").c_str(), 0755);
    symlink((dir / "f").c_str(), (dir / "lf").c_str());
    symlink((dir / "d").c_str(), (dir / "ld").c_str());

    EXPECT_TRUE(is_regular_file((dir / "f").c_str()));
    EXPECT_TRUE(is_directory((dir / "d").c_str()));
    // The type checks judge the link itself, so a link to a file is not a regular file, nor is a
    // link to a directory a directory. The existence and size checks below go through the link.
    EXPECT_FALSE(is_regular_file((dir / "lf").c_str()));
    EXPECT_FALSE(is_directory((dir / "ld").c_str()));
    EXPECT_TRUE(is_symbolic_link((dir / "lf").c_str()));
    EXPECT_FALSE(is_symbolic_link((dir / "f").c_str()));
    EXPECT_TRUE(tamso_file_exists((dir / "ld").c_str()));

    // No file has this size, so the 5 expected below, the length of "12345", must have been set by
    // the call.
    double size = -1;
    EXPECT_EQ(get_file_size((dir / "lf").c_str(), size), 0);
    EXPECT_EQ(size, 5);
    EXPECT_EQ(get_file_size((dir / "missing").c_str(), size), ERR_NOT_FOUND);
}

TEST(FileTests, DirectoryExistsFollowsLinksToADirectory) {
    TEMP_DIR dir("files");
    write_file(dir / "f", "x");
    mkdir((dir / "d").c_str(), 0755);
    symlink((dir / "d").c_str(), (dir / "ld").c_str());
    // A relative target is resolved from the link's own directory, so lld leads to d in two steps,
    // through ld.
    symlink("ld", (dir / "lld").c_str());
    symlink((dir / "f").c_str(), (dir / "lf").c_str());
    symlink((dir / "gone").c_str(), (dir / "dangling").c_str());

    EXPECT_TRUE(directory_exists((dir / "d").c_str()));
    EXPECT_TRUE(directory_exists((dir / "ld").c_str()));
    EXPECT_TRUE(directory_exists((dir / "lld").c_str()));
    EXPECT_FALSE(directory_exists((dir / "f").c_str()));
    EXPECT_FALSE(directory_exists((dir / "lf").c_str()));
    EXPECT_FALSE(directory_exists((dir / "dangling").c_str()));
    EXPECT_FALSE(directory_exists((dir / "missing").c_str()));
}

TEST(ReplaceFile, PutsTheWholeContentInPlaceAndLeavesNoTemporary) {
    TEMP_DIR dir("files");
    IN_DIR here(dir.path);
    // Beside the target in the working directory, and in a folder named
    // with the path, as the callers name them.
    EXPECT_EQ(tamso_replace_file("list", "list_temp", "a\nb\n"), 0);
    EXPECT_EQ(read_file("list"), "a\nb\n");
    EXPECT_EQ(tamso_replace_file("list", "list_temp", ""), 0);
    EXPECT_EQ(read_file("list"), "");
    EXPECT_FALSE(tamso_file_exists("list_temp"));

    write_file(dir / "sub/old", "old content");
    std::string target = dir / "sub/old", temp = dir / "sub/old.tmp";
    EXPECT_EQ(tamso_replace_file(target.c_str(), temp.c_str(), "3 1.5 2.5\n"), 0);
    EXPECT_EQ(read_file(target), "3 1.5 2.5\n");
    EXPECT_FALSE(tamso_file_exists(temp.c_str()));
}

TEST(ReplaceFile, ATemporaryThatCannotBeMadeLeavesTheOldContent) {
    TEMP_DIR dir("files");
    write_file(dir / "kept", "old");
    std::string target = dir / "kept", temp = dir / "no/such/folder/kept.tmp";
    // Cleared so that the ENOENT below can only come from this call. It also shows that errno
    // still tells the cause when the call returns.
    errno = 0;
    EXPECT_EQ(tamso_replace_file(target.c_str(), temp.c_str(), "new"), ERR_FOPEN);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(read_file(target), "old");
}

TEST(DeleteFile, MissingFileSucceedsAtOnce) {
    TEMP_DIR dir("files");
    // A missing file counts as deleted. The time limit catches a call that waits or retries before
    // it accepts that.
    double start = wall_clock_time();
    EXPECT_EQ(tamso_delete_file((dir / "missing").c_str()), 0);
    EXPECT_LT(wall_clock_time() - start, 0.5);
}

TEST(DeleteFile, RemovesFile) {
    TEMP_DIR dir("files");
    write_file(dir / "f", "x");
    EXPECT_EQ(tamso_delete_file((dir / "f").c_str()), 0);
    EXPECT_FALSE(tamso_file_exists((dir / "f").c_str()));
}

// Two distinct file systems, so that rename() fails with EXDEV.
static bool two_file_systems(const std::string& a, const std::string& b) {
    // st_dev identifies the file system a path is on. If either path can't be examined the answer
    // is false, and the caller skips its test.
    struct stat sa, sb;
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev != sb.st_dev;
}

TEST(Rename, AcrossFileSystemsThroughMvWithAwkwardNames) {
    if (!two_file_systems("/tmp", "/dev/shm")) GTEST_SKIP() << "/tmp and /dev/shm are not two file systems here";
    TEMP_DIR here("files");
    TEMP_DIR there("files", "/dev/shm");
    // A shell would split or change this name at the blanks, quotes, variable, backquotes and
    // semicolon, so the move works only if the name gets through untouched.
    const std::string awkward = "a b 'q' \"d\" $HOME `id` ;x";
    write_file(here / awkward, "payload");
    std::string dst = there / ("moved " + awkward);
    EXPECT_EQ(tamso_rename((here / awkward).c_str(), dst.c_str()), 0);
    EXPECT_EQ(read_file(dst), "payload");
    EXPECT_FALSE(tamso_file_exists((here / awkward).c_str()));
}

TEST(Rename, SameFileSystem) {
    TEMP_DIR dir("files");
    write_file(dir / "old", "x");
    EXPECT_EQ(tamso_rename((dir / "old").c_str(), (dir / "new").c_str()), 0);
    EXPECT_EQ(read_file(dir / "new"), "x");
}

TEST(CopyFile, ContentOwnerAndMode) {
    TEMP_DIR dir("files");
    std::string big(200000, 'x');
    // Every seventh byte depends on its offset (7 gives 'h', 28 gives 'c'), so blocks that are
    // lost or swapped in the copy are likely to show.
    for (size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
    write_file(dir / "big", big);
    chmod((dir / "big").c_str(), 0751);
    EXPECT_EQ(tamso_copy_file((dir / "big").c_str(), (dir / "copy").c_str()), 0);
    EXPECT_EQ(read_file(dir / "copy"), big);

    write_file(dir / "empty", "");
    chmod((dir / "empty").c_str(), 0640);
    write_file(dir / "target", "old text to be truncated");
    // The target already exists and is longer than the source: the size of 0 below shows that it
    // was truncated, and the mode that the source's 0640 also holds for an existing file.
    EXPECT_EQ(tamso_copy_file((dir / "empty").c_str(), (dir / "target").c_str()), 0);
    struct stat st;
    ASSERT_EQ(stat((dir / "target").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    ASSERT_EQ(stat((dir / "copy").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0751u);
}

TEST(CopyFile, MissingSourceOrUnwritableTarget) {
    TEMP_DIR dir("files");
    write_file(dir / "f", "x");
    // A source and a target that can't be opened give the same code, so the code alone does not
    // tell which of the two failed.
    EXPECT_EQ(tamso_copy_file((dir / "missing").c_str(), (dir / "c").c_str()), ERR_FOPEN);
    EXPECT_EQ(tamso_copy_file((dir / "f").c_str(), (dir / "no/such/dir").c_str()), ERR_FOPEN);
}

// Writes past 1000 bytes fail (EFBIG) while this is in scope.
struct SmallFileLimit {
    struct rlimit old;
    SmallFileLimit() {
        // By default SIGXFSZ ends the process when a write goes past the limit. With the signal
        // ignored, the write fails with EFBIG instead.
        signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &old);
        // Only the soft limit is lowered. An unprivileged process could not raise the hard limit
        // again.
        struct rlimit small = {1000, old.rlim_max};
        setrlimit(RLIMIT_FSIZE, &small);
    }
    ~SmallFileLimit() {
        // The limit is lifted before the signal gets its default action back, so no write in
        // between can end the process.
        setrlimit(RLIMIT_FSIZE, &old);
        signal(SIGXFSZ, SIG_DFL);
    }
};

TEST(CopyFile, WriteFailureIsReported) {
    TEMP_DIR dir("files");
    write_file(dir / "big", std::string(100000, 'x'));
    // Small enough to sit in the stream's buffer: the failure shows only when
    // the file is closed, and is still a failure.
    write_file(dir / "small", std::string(2000, 'y'));
    // Must come after the source files are written, since both are longer than the 1000 bytes it
    // allows.
    SmallFileLimit limit;
    EXPECT_EQ(tamso_copy_file((dir / "big").c_str(), (dir / "big_copy").c_str()), ERR_FWRITE);
    EXPECT_EQ(tamso_copy_file((dir / "small").c_str(), (dir / "small_copy").c_str()), ERR_FWRITE);
}

TEST(MakeDir, ModeWhateverTheMaskAndExistingLeftAlone) {
    TEMP_DIR dir("files");
    // Under this mask a plain mkdir with mode 0771 would give 0700, so the 0771 expected below
    // shows that the mask had no effect on the result.
    mode_t old = umask(077);
    EXPECT_EQ(tamso_make_dir((dir / "new").c_str()), 0);
    // umask() tells the current mask only by setting another, so this one call both restores the
    // test's mask and shows what the helper left.
    mode_t now = umask(old);
    EXPECT_EQ(now, 077u);  // the mask is restored
    struct stat st;
    ASSERT_EQ(stat((dir / "new").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0771u);

    // An existing directory is a success and keeps its mode: 0700 does not become 0771.
    mkdir((dir / "old").c_str(), 0700);
    EXPECT_EQ(tamso_make_dir((dir / "old").c_str()), 0);
    ASSERT_EQ(stat((dir / "old").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    EXPECT_EQ(tamso_make_dir((dir / "no/parent").c_str()), ERR_MKDIR);
}

TEST(MakeAbsolutePath, WorkingDirectoryThenName) {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    char out[4096 + 32];
    make_absolute_path("some/file", out);
    EXPECT_EQ(std::string(out), std::string(cwd) + "/some/file");
    // An empty name gives the working directory itself, with no slash at the end.
    make_absolute_path("", out);
    EXPECT_STREQ(out, cwd);
}

// Directory entries come in no fixed order, so listings are sorted before they are compared.
static std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

TEST(DirEntries, BufferFormKeepsDotNamesStringFormDropsThem) {
    TEMP_DIR dir("files");
    write_file(dir / ".hidden", "");
    write_file(dir / "plain", "");
    write_file(dir / "long_name_for_cutting", "");

    DIR_HANDLE d = open_dir(dir.path.c_str());
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(fcntl(dirfd(d), F_GETFD) & FD_CLOEXEC);
    std::vector<std::string> names;
    // Room for four characters and the null: ".hidden" arrives as ".hid" and "plain" as "plai". A
    // cut name is not an error, and the loop goes on.
    char name[5];
    while (next_dir_entry(name, d, sizeof name) == 0) names.push_back(name);
    // Once the listing has ended, a further call gives the same code, even with a null buffer of
    // size 0.
    EXPECT_EQ(next_dir_entry(nullptr, d, 0), ERR_READDIR);
    close_dir(d);
    EXPECT_EQ(sorted(names), (std::vector<std::string>{".hid", "long", "plai"}));

    DIR_HANDLE h;
    ASSERT_EQ(open_dir(h, dir.path), h);
    ASSERT_NE(h, nullptr);
    names.clear();
    std::string s;
    while (next_visible_dir_entry(h, s)) names.push_back(s);
    close_dir(h);
    EXPECT_EQ(sorted(names), (std::vector<std::string>{"long_name_for_cutting", "plain"}));

    EXPECT_EQ(open_dir((dir / "missing").c_str()), nullptr);
    // Listing or closing a null handle does no harm, so a caller need not check for a failed open
    // first.
    EXPECT_FALSE(next_visible_dir_entry(nullptr, s));
    close_dir(nullptr);
}

// A second process that takes the lock and holds it until told to let go
// (by a byte on its pipe: 'u' unlocks, anything else or EOF just exits).
struct LockHolder {
    pid_t pid = -1;
    int command = -1;
    LockHolder(const std::string& path) {
        int ready[2], cmd[2];
        // After a failure here the descriptors stay -1 and wait_reply() gives 0, so a test that
        // expects 'y' stops there.
        if (pipe(ready) || pipe(cmd)) return;
        pid = fork();
        if (pid == 0) {
            close(ready[0]);
            // If the child kept its copy of this write end, it would never see EOF on the command
            // pipe.
            close(cmd[1]);
            // The lock is taken in the child because fcntl locks belong to a process: a second
            // attempt by the same process would not conflict with the first.
            FILE_LOCKER locker;
            char ok = locker.lock(path.c_str()) == 0 ? 'y' : 'n';
            if (write(ready[1], &ok, 1) != 1) _exit(2);
            char c = 0;
            if (read(cmd[0], &c, 1) == 1 && c == 'u') locker.unlock(path.c_str());
            // Sent only after the unlock, so a 'u' that comes back means the lock is already
            // released.
            if (write(ready[1], &c, 1) != 1) _exit(2);
            // The child stays alive until the destructor kills it. If it ended here, the lock
            // would go with it, and a test could not tell that from a working unlock.
            pause();
            _exit(0);
        }
        // With this end still open in the parent, wait_reply() would block for good if the child
        // died without answering.
        close(ready[1]);
        close(cmd[0]);
        command = cmd[1];
        reply = ready[0];
    }
    int reply = -1;
    // Blocks until the child sends a byte; gives 0 when the pipe is at its end or can't be read.
    char wait_reply() {
        char c = 0;
        return read(reply, &c, 1) == 1 ? c : 0;
    }
    ~LockHolder() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            // Once the child is reaped its fcntl locks are gone, so the lock is free by the time
            // the destructor returns.
            waitpid(pid, nullptr, 0);
        }
        close(command);
        close(reply);
    }
};

TEST(FileLocker, ExcludesAnotherProcessUntilItUnlocks) {
    TEMP_DIR dir("files");
    std::string path = dir / "lockfile";
    LockHolder other(path);
    ASSERT_EQ(other.wait_reply(), 'y');

    FILE_LOCKER mine;
    // The holder is told to let go only further down, so this call has to fail at once and not
    // wait for the lock.
    EXPECT_EQ(mine.lock(path.c_str()), ERR_FCNTL);
    EXPECT_FALSE(mine.locked);
    EXPECT_GE(mine.fd, 0);  // kept open for the next try
    EXPECT_TRUE(fcntl(mine.fd, F_GETFD) & FD_CLOEXEC);

    ASSERT_EQ(write(other.command, "u", 1), 1);
    ASSERT_EQ(other.wait_reply(), 'u');
    // The other side removed the file: our descriptor now names a deleted
    // file, but a fresh locker takes the path again.
    FILE_LOCKER fresh;
    EXPECT_EQ(fresh.lock(path.c_str()), 0);
    EXPECT_TRUE(fresh.locked);
    EXPECT_EQ(fresh.unlock(path.c_str()), 0);
    EXPECT_EQ(fresh.fd, -1);
    EXPECT_FALSE(fresh.locked);
    EXPECT_FALSE(tamso_file_exists(path.c_str()));
}

TEST(FileLocker, FreeAgainWhenTheHolderDies) {
    TEMP_DIR dir("files");
    std::string path = dir / "lockfile";
    FILE_LOCKER mine;
    {
        LockHolder other(path);
        ASSERT_EQ(other.wait_reply(), 'y');
        EXPECT_EQ(mine.lock(path.c_str()), ERR_FCNTL);
    }  // killed and reaped
    EXPECT_EQ(mine.lock(path.c_str()), 0);  // same descriptor, tried again
    EXPECT_TRUE(mine.locked);
    EXPECT_TRUE(tamso_file_exists(path.c_str()));  // dying leaves the file
}

TEST(FileLocker, UncreatableLockFile) {
    TEMP_DIR dir("files");
    FILE_LOCKER locker;
    EXPECT_EQ(locker.lock((dir / "no/such/lockfile").c_str()), ERR_OPEN);
    EXPECT_EQ(locker.fd, -1);
}

TEST(ReadRegularFile, WholeBoundedOrItsTail) {
    TEMP_DIR dir("files");
    write_file(dir / "f", "0123456789");
    symlink((dir / "f").c_str(), (dir / "link").c_str());
    // max limits the bytes returned and tail takes them from the end: of ten digits, a max of 4
    // gives "0123" or "6789". A max above the size gives the whole file either way.
    struct {
        const char* name;
        size_t max;
        bool tail;
        int rc;
        const char* text;
    } cases[] = {
        {"f", 100, false, 0, "0123456789"}, {"f", 4, false, 0, "0123"}, {"f", 4, true, 0, "6789"},
        {"f", 100, true, 0, "0123456789"},  {"link", 3, true, 0, "789"}, {"missing", 10, false, ERR_FOPEN, ""},
    };
    for (const auto& c : cases) {
        // Filled beforehand, so a case passes only if the call replaces the text, or empties it
        // when the file is missing.
        std::string text = "stale";
        EXPECT_EQ(read_regular_file((dir / c.name).c_str(), text, c.max, c.tail, "x"), c.rc) << c.name;
        EXPECT_EQ(text, c.text) << c.name << " " << c.max << " " << c.tail;
    }
}

// A FIFO that no one writes, a device that never ends, a directory: each
// is absent at once, said once however often it is read.
TEST(ReadRegularFile, SpecialFilesAreAbsentAndToldOncePerPath) {
    TEMP_DIR dir("files");
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
    // The device is reached through a link, so its kind has to be found behind the link, while the
    // message names the link's own path.
    ASSERT_EQ(symlink("/dev/zero", (dir / "zero").c_str()), 0);
    ASSERT_EQ(mkdir((dir / "dir").c_str(), 0755), 0);
    testing::internal::CaptureStderr();
    double start = monotonic_time();
    // The repeated rounds show that the message is remembered for each path. The second round asks
    // for the tail, which is refused in the same way.
    for (int round = 0; round < 3; round++) {
        for (const char* name : {"fifo", "zero", "dir"}) {
            std::string text = "stale";
            EXPECT_EQ(read_regular_file((dir / name).c_str(), text, 1 << 20, round == 1, "progress file"), ERR_FOPEN);
            EXPECT_EQ(text, "");
        }
    }
    std::string told = testing::internal::GetCapturedStderr();
    // An ordinary open of the FIFO for reading would wait for a writer that never comes.
    EXPECT_LT(monotonic_time() - start, 1);
    for (const std::string& line : {"progress file " + (dir / "fifo") + " is a FIFO, not a regular file; taken as absent\n",
                                    "progress file " + (dir / "zero") + " is a character device, not a regular file; "
                                    "taken as absent\n",
                                    "progress file " + (dir / "dir") + " is a directory, not a regular file; taken as "
                                    "absent\n"}) {
        // The first search shows that the line was said, the second, starting one character later,
        // that it was not said again.
        size_t at = told.find(line);
        EXPECT_NE(at, std::string::npos) << line << told;
        EXPECT_EQ(told.find(line, at + 1), std::string::npos) << line << told;
    }
    // Without a word to say, nothing is said.
    testing::internal::CaptureStderr();
    std::string text;
    EXPECT_EQ(read_regular_file((dir / "dir").c_str(), text, 10, false, nullptr), ERR_FOPEN);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// A producer that waits in open() for the FIFO's reader is not let go by a
// look at the FIFO: it would write into a pipe closed at once, and die.
TEST(ReadRegularFile, AWriterWaitingOnAFifoStaysWaiting) {
    TEMP_DIR dir("files");
    std::string fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    pid_t writer = fork();
    if (writer == 0) {
        // Opening a FIFO for writing blocks until a reader opens it, so the child sleeps here for
        // now.
        int fd = open(fifo.c_str(), O_WRONLY);
        _exit(fd >= 0 && write(fd, "x", 1) == 1 ? 0 : 1);
    }
    EXPECT_TRUE(wait_state(writer, 'S'));
    std::string text;
    EXPECT_EQ(read_regular_file(fifo.c_str(), text, 10), ERR_FOPEN);
    // Gives a writer that was let go time to run on, so the state check below does not find it
    // asleep by mere chance.
    usleep(200000);
    EXPECT_EQ(proc_state(writer), 'S');
    // The real reader gets what the writer meant for it.
    int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    // The nonblocking open returns at once, perhaps before the writer has written, so poll() waits
    // up to five seconds for the byte.
    struct pollfd ready = {fd, POLLIN, 0};
    poll(&ready, 1, 5000);
    char c = 0;
    EXPECT_EQ(read(fd, &c, 1), 1);
    EXPECT_EQ(c, 'x');
    close(fd);
    // Its write is done once the byte is read, but it may not have ended
    // yet: it gets time to end by itself, and is killed only after that.
    int status = 0;
    pid_t ended = 0;
    // waitpid() gives 0 while the child still runs; 500 rounds of 10 ms allow it about five
    // seconds.
    for (int i = 0; i < 500 && ended == 0; i++) {
        ended = waitpid(writer, &status, WNOHANG);
        if (ended == 0) usleep(10000);
    }
    if (ended == 0) {
        kill(writer, SIGKILL);
        waitpid(writer, &status, 0);
    }
    EXPECT_EQ(ended, writer) << "the writer did not end after its write";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(FreeDescriptors, TheLimitLessThoseOpen) {
    long limit;
    long before = free_descriptors(limit);
    // One more open descriptor must lower the count by exactly one, so nothing else may be opened
    // or closed between the two calls.
    int fd = open("/dev/null", O_RDONLY);
    long after = free_descriptors(limit);
    close(fd);
    struct rlimit rl;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    if (rl.rlim_cur == RLIM_INFINITY) GTEST_SKIP() << "no descriptor limit";
    EXPECT_EQ(limit, static_cast<long>(rl.rlim_cur));
    EXPECT_EQ(after, before - 1);
    EXPECT_LT(before, limit);
}
