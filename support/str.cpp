/*
 * Copies, cuts and rewrites short texts, with no state shared between calls. The functions on C
 * strings write into the caller's memory, and only the copy and append pair take a size to check
 * against. Those on std::string return fresh values and leave their input alone.
 */
#include "support/str.h"

#include <algorithm>
#include <cctype>
#include <csignal>

#if !defined(__GLIBC__) || !__GLIBC_PREREQ(2, 38)
// Returns the full length of src, so a result of size or more means a cut: "abcdef" into 4 bytes
// stores "abc" and returns 6.
size_t strlcpy(char* dst, const char* src, size_t size) {
    size_t len = strlen(src);
    if (size == 0) return len;
    size_t n = len < size - 1 ? len : size - 1;
    memcpy(dst, src, n);
    dst[n] = 0;
    return len;
}

size_t strlcat(char* dst, const char* src, size_t size) {
    size_t used = strnlen(dst, size);
    // No terminator within size bytes: dst stays untouched.
    if (used == size) return size + strlen(src);
    return used + strlcpy(dst + used, src, size - used);
}
#endif

int split_command_line(char* line, char** argv) {
    int count = 0;
    char* p = line;
    while (*p) {
        if (isspace(static_cast<unsigned char>(*p))) {
            p++;
            continue;
        }
        if (*p == '\'' || *p == '"') {
            char quote = *p++;
            // Words point into line itself, so line must outlive argv.
            argv[count++] = p;
            // The first character of a quoted word is taken as it is, even a quote.
            if (*p) p++;
            while (*p && *p != quote) p++;
            if (*p) *p++ = 0;
            continue;
        }
        argv[count++] = p;
        while (*p && !isspace(static_cast<unsigned char>(*p))) p++;
        if (*p) *p++ = 0;
    }
    argv[count] = nullptr;
    return count;
}

static bool keeps(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

void url_to_dir_name(const char* url, char* out) {
    const char* start = strstr(url, "://");
    start = start ? start + 3 : url;
    char* q = out;
    for (const char* p = start; *p; p++) *q++ = keeps(*p) ? *p : '_';
    *q = 0;
    if (q > out && q[-1] == '_') q[-1] = 0;
}

std::vector<std::string> path_parts(const std::string& path) {
    std::vector<std::string> parts;
    size_t from = 0;
    while (from <= path.size()) {
        // Without a further slash, find gives npos; min caps it at the size, so the last part ends
        // the loop.
        size_t slash = std::min(path.find('/', from), path.size());
        std::string part = path.substr(from, slash - from);
        if (!part.empty() && part != ".") parts.push_back(part);
        from = slash + 1;
    }
    return parts;
}

std::string signal_name(int sig) {
    const char* abbrev = sigabbrev_np(sig);
    return abbrev ? std::string("SIG") + abbrev : "";
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    // Empty lines are kept: "a\n\nb\n" gives "a", "" and "b".
    for (size_t from = 0; from < text.size();) {
        size_t end = std::min(text.find('\n', from), text.size());
        lines.push_back(text.substr(from, end - from));
        from = end + 1;
    }
    return lines;
}
