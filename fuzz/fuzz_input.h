// What every fuzz target shares: the input as a stdio file, a sink for
// record writers, and a scratch directory of the process's own to work in.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

// The input as a read-only stream; null for an empty input, which
// fmemopen refuses.
inline FILE* input_file(const uint8_t* data, size_t size) {
    if (size == 0) return nullptr;
    return fmemopen(const_cast<uint8_t*>(data), size, "r");
}

// Writers print here; what they print is not looked at, only that
// printing it does not fault.
inline FILE* sink() {
    static FILE* f = fopen("/dev/null", "w");
    return f;
}

// Extracted permissions may lock us out of a directory; open them up
// before removing anything (links are never followed).
inline void open_up(const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        if (e.is_directory(ec) && !e.is_symlink(ec)) open_up(e.path());
    }
}

// Empties dir.
inline void empty_dir(const std::string& dir) {
    open_up(dir);
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        std::filesystem::remove_all(e.path(), ec);
    }
}

// A fresh directory under the system's temporary one, made once per fuzzing
// process and removed when it exits; the working directory of file-based
// targets.
// (A plain array, so that it outlives the clean-up at exit.)
inline std::string scratch_dir() {
    static char name[] = "/tmp/tamso_fuzz_XXXXXX";
    static bool made = [] {
        if (!mkdtemp(name)) abort();
        atexit([] {
            empty_dir(name);
            rmdir(name);
        });
        return true;
    }();
    (void)made;
    return name;
}

inline void write_file(const std::string& path, const uint8_t* data, size_t size) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) abort();
    if (size && fwrite(data, 1, size, f) != size) abort();
    fclose(f);
}

// The first len bytes of a file, or fewer.
inline std::string read_head(const std::filesystem::path& path, size_t len) {
    std::string head(len, '\0');
    FILE* f = fopen(path.c_str(), "rb");
    size_t n = f ? fread(head.data(), 1, len, f) : 0;
    if (f) fclose(f);
    head.resize(n);
    return head;
}
