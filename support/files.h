// File-system helpers: file tests, deleting and renaming with retries,
// copying, replacing a file whole, directories, paths, and the exclusive
// lock on a lock file.
#pragma once

#include <dirent.h>
#include <string>

// Path of the last file that tamso_delete_file finally failed to delete.
extern "C" __attribute__((visibility("default"))) char tamso_failed_file[4096];

// What the entry itself is: a symbolic link is neither a file nor a directory.
bool is_regular_file(const char* path);
bool is_directory(const char* path);
bool is_symbolic_link(const char* path);
// Whether there is a directory to enter at path, through any symbolic links.
bool directory_exists(const char* path);
int get_file_size(const char* path, double& size);

// Both retry for about five seconds with random pauses before giving up.
int tamso_delete_file(const char* path);
int tamso_rename(const char* old_path, const char* new_path);
int tamso_copy_file(const char* src, const char* dst);
// Gives path the content `content`, whole or not at all: writes it to temp
// (beside path), puts it on disk, renames it over path with tamso_rename
// and puts the directory on disk, so that a crash or a power loss leaves
// the old content or the new one, never a cut file. 0, or ERR_FOPEN,
// ERR_WRITE or ERR_RENAME with errno telling why; temp is gone either way.
int tamso_replace_file(const char* path, const char* temp, const std::string& content);
int tamso_make_dir(const char* path);

// out: the working directory, then "/" and relative when relative is not empty.
void make_absolute_path(const char* relative, char* out);

typedef DIR* DIR_HANDLE;

DIR_HANDLE open_dir(const char* path);
DIR_HANDLE open_dir(DIR_HANDLE& handle, const std::string& path);
// Every name but "." and ".."; ERR_READDIR at the end. name may be null.
int next_dir_entry(char* name, DIR_HANDLE dir, int len);
// Only the visible names: never one that begins with '.'; false at the end.
bool next_visible_dir_entry(DIR_HANDLE dir, std::string& name);
void close_dir(DIR_HANDLE dir);

// An exclusive advisory lock on a lock file, held by this process only.
struct FILE_LOCKER {
    int fd = -1;
    bool locked = false;

    FILE_LOCKER() = default;
    FILE_LOCKER(const FILE_LOCKER&) = delete;
    FILE_LOCKER& operator=(const FILE_LOCKER&) = delete;
    ~FILE_LOCKER();

    int lock(const char* path);
    int unlock(const char* path);
};
