#include "support/basics.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

char* tamso_msg_prefix(char* buf, size_t len) {
    auto fallback = [&](const char* text) {
        snprintf(buf, len, "%s", text);
        return buf;
    };
    time_t now = time(nullptr);
    if (now == static_cast<time_t>(-1)) return fallback("time() failed");
    struct tm local;
    if (!localtime_r(&now, &local)) return fallback("localtime() failed");
    char clock[64];
    if (strftime(clock, sizeof clock, "%H:%M:%S", &local) == 0) return fallback("strftime() failed");
    if (snprintf(buf, len, "%s (%d):", clock, static_cast<int>(getpid())) < 0)
        return fallback("sprintf() failed");
    buf[len - 1] = 0;
    return buf;
}

// The formatted text after `lead` and a blank, or alone when lead is null.
static std::string format_line(const char* lead, const char* format, va_list args) {
    va_list again;
    va_copy(again, args);
    int len = vsnprintf(nullptr, 0, format, args);
    std::string line;
    if (len >= 0) {
        size_t start = lead ? strlen(lead) + 1 : 0;
        line.assign(start + len, ' ');
        if (lead) memcpy(line.data(), lead, start - 1);
        vsnprintf(line.data() + start, len + 1, format, again);
    }
    va_end(again);
    return line;
}

static std::string prefixed_line(const char* format, va_list args) {
    char prefix[256];
    tamso_msg_prefix(prefix, sizeof prefix);
    return format_line(prefix, format, args);
}

std::string tamso_format_message(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string line = prefixed_line(format, args);
    va_end(args);
    return line;
}

void tamso_message(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string line = prefixed_line(format, args);
    va_end(args);
    fwrite(line.data(), 1, line.size(), stderr);
}

void tamso_bare_message(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string line = format_line(nullptr, format, args);
    va_end(args);
    fwrite(line.data(), 1, line.size(), stderr);
}

bool tamso_file_exists(const char* path) {
    struct stat st;
    return stat(path, &st) == 0;
}

// The build asks for 64-bit file offsets everywhere, so plain fopen opens
// files of any size on 32-bit platforms too.
static_assert(sizeof(off_t) == 8, "_FILE_OFFSET_BITS=64 is not in effect");

FILE* tamso_fopen(const char* path, const char* given_mode) {
    bool reading = false;
    for (const char* m = given_mode; *m; m++) reading |= (*m == 'r');
    if (reading && !tamso_file_exists(path)) return nullptr;

    // "e" opens the file close-on-exec at once: no window in which a fork
    // could pass it on, and no second system call to set the flag.
    std::string mode = std::string(given_mode) + "e";
    FILE* f = fopen(path, mode.c_str());
    if (f) return f;
    // A signal may interrupt the open: retry a few times after a random pause,
    // but give up at once on any other reason. errno is read after the pause,
    // so an interrupted pause also leads to a retry.
    for (int i = 0; i < 5; i++) {
        double pause = static_cast<double>(rand()) / 2147483647.0;
        struct timespec ts = {0, static_cast<long>(pause * 999999999.0)};
        nanosleep(&ts, nullptr);
        if (errno != EINTR) return nullptr;
        f = fopen(path, mode.c_str());
        if (f) return f;
    }
    return nullptr;
}
