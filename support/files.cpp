#include "support/files.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/basics.h"
#include "support/errors.h"
#include "support/procs.h"
#include "support/str.h"

extern char** environ;

// Exported from the program for readers outside these helpers.
char tamso_failed_file[4096] = {};

static bool lstat_mode_is(const char* path, mode_t type) {
    struct stat st;
    return lstat(path, &st) == 0 && (st.st_mode & S_IFMT) == type;
}

bool is_regular_file(const char* path) {
    return lstat_mode_is(path, S_IFREG);
}

bool is_directory(const char* path) {
    return lstat_mode_is(path, S_IFDIR);
}

bool is_symbolic_link(const char* path) {
    return lstat_mode_is(path, S_IFLNK);
}

bool directory_exists(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

int get_file_size(const char* path, double& size) {
    struct stat st;
    if (stat(path, &st) != 0) return ERR_NOT_FOUND;
    size = static_cast<double>(st.st_size);
    return 0;
}

// Up to two seconds; the generator is never seeded, so runs repeat their pauses.
static void random_pause() {
    tamso_sleep(2.0 * rand() / 2147483647.0);
}

int tamso_delete_file(const char* path) {
    if (!tamso_file_exists(path)) return 0;
    if (unlink(path) == 0) return 0;
    double start = monotonic_time();
    do {
        random_pause();
        if (unlink(path) == 0) return 0;
    } while (monotonic_time() < start + 5);
    strlcpy(tamso_failed_file, path, sizeof tamso_failed_file);
    return ERR_UNLINK;
}

// Runs mv with the two paths as arguments of their own, no shell between,
// so blanks, quotes and '$' in a path mean nothing; "--" keeps a path that
// begins with '-' from being taken for an option, and -T makes the new path
// the name itself: a directory there is an error, never a place to move
// into. Its messages are dropped: these helpers report through their
// results only.
static int move_with_mv(const char* old_path, const char* new_path) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>("mv"), const_cast<char*>("-T"), const_cast<char*>("--"),
                    const_cast<char*>(old_path), const_cast<char*>(new_path), nullptr};
    pid_t pid;
    int rc = posix_spawnp(&pid, "mv", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return ERR_RENAME;
    int status;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return ERR_RENAME;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : ERR_RENAME;
}

static int rename_once(const char* old_path, const char* new_path) {
    if (rename(old_path, new_path) == 0) return 0;
    return move_with_mv(old_path, new_path);
}

int tamso_rename(const char* old_path, const char* new_path) {
    int rc = rename_once(old_path, new_path);
    if (rc == 0) return 0;
    double start = monotonic_time();
    do {
        random_pause();
        rc = rename_once(old_path, new_path);
        if (rc == 0) return 0;
    } while (monotonic_time() < start + 5);
    return rc;
}

int tamso_copy_file(const char* src, const char* dst) {
    FILE* in = tamso_fopen(src, "r");
    if (!in) return ERR_FOPEN;
    FILE* out = tamso_fopen(dst, "w");
    if (!out) {
        fclose(in);
        return ERR_FOPEN;
    }
    // On the heap: the runtime's timer thread has a small stack.
    const size_t block = 65536;
    std::unique_ptr<char[]> buf(new char[block]);
    int rc = 0;
    for (;;) {
        size_t n = fread(buf.get(), 1, block, in);
        if (n == 0) break;
        if (fwrite(buf.get(), 1, n, out) != n) {
            rc = ERR_FWRITE;
            break;
        }
    }
    fclose(in);
    if (fclose(out) != 0 && rc == 0) rc = ERR_FWRITE;
    // Owner, group and mode follow the source where we may set them.
    struct stat st;
    if (lstat(src, &st) == 0) {
        if (chown(dst, st.st_uid, st.st_gid) != 0) errno = 0;
        chmod(dst, st.st_mode & 07777);
    }
    return rc;
}

// The directory that holds path: its rename is on disk only once the
// directory is. Best effort: some file systems cannot sync a directory, and
// the new content is in place all the same.
static void sync_parent_dir(const char* path) {
    const char* slash = strrchr(path, '/');
    std::string dir = !slash ? "." : slash == path ? "/" : std::string(path, slash - path);
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

int tamso_replace_file(const char* path, const char* temp, const std::string& content) {
    FILE* f = tamso_fopen(temp, "w");
    if (!f) return ERR_FOPEN;
    bool written = fwrite(content.data(), 1, content.size(), f) == content.size() && fflush(f) == 0 &&
                   fsync(fileno(f)) == 0;
    int error = errno;
    if (fclose(f) != 0 && written) {
        written = false;
        error = errno;
    }
    int rc = written ? tamso_rename(temp, path) : ERR_WRITE;
    if (rc == ERR_RENAME) error = errno;
    if (rc) {
        unlink(temp);
        errno = error;
        return rc;
    }
    sync_parent_dir(path);
    return 0;
}

int tamso_make_dir(const char* path) {
    if (is_directory(path)) return 0;
    mode_t old_mask = umask(0);
    int rc = mkdir(path, 0771);
    umask(old_mask);
    return rc == 0 ? 0 : ERR_MKDIR;
}

void make_absolute_path(const char* relative, char* out) {
    if (!getcwd(out, 4096)) out[0] = 0;
    if (relative[0]) {
        strcat(out, "/");
        strcat(out, relative);
    }
}

DIR_HANDLE open_dir(const char* path) {
    DIR* dir = opendir(path);
    // A task must never inherit a directory we are listing.
    if (dir) fcntl(dirfd(dir), F_SETFD, FD_CLOEXEC);
    return dir;
}

DIR_HANDLE open_dir(DIR_HANDLE& handle, const std::string& path) {
    handle = open_dir(path.c_str());
    return handle;
}

int next_dir_entry(char* name, DIR_HANDLE dir, int len) {
    while (struct dirent* entry = readdir(dir)) {
        if (!strcmp(entry->d_name, ".") || !strcmp(entry->d_name, "..")) continue;
        if (name && len > 0) strlcpy(name, entry->d_name, static_cast<size_t>(len));
        return 0;
    }
    return ERR_READDIR;
}

bool next_visible_dir_entry(DIR_HANDLE dir, std::string& name) {
    if (!dir) return false;
    while (struct dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        name = entry->d_name;
        return true;
    }
    return false;
}

void close_dir(DIR_HANDLE dir) {
    if (dir) closedir(dir);
}

FILE_LOCKER::~FILE_LOCKER() {
    if (fd >= 0) close(fd);
}

int FILE_LOCKER::lock(const char* path) {
    if (fd < 0) {
        fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0664);
        if (fd < 0) return ERR_OPEN;
    }
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    if (fcntl(fd, F_SETLK, &fl) != 0) return ERR_FCNTL;
    locked = true;
    return 0;
}

int FILE_LOCKER::unlock(const char* path) {
    close(fd);
    fd = -1;
    tamso_delete_file(path);
    locked = false;
    return 0;
}
