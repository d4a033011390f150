// String helpers: bounded copy and append, command-line splitting, the
// parts of a path, signal names and the directory-name form of a project URL.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

// The C library may bring its own (glibc from 2.38 does); ours stands in otherwise.
#if !defined(__GLIBC__) || !__GLIBC_PREREQ(2, 38)
size_t strlcpy(char* dst, const char* src, size_t size);
size_t strlcat(char* dst, const char* src, size_t size);
#endif

// Splits line in place; argv needs room for the words plus a null pointer.
int split_command_line(char* line, char** argv);
// out needs room for strlen(url) + 1.
void url_to_dir_name(const char* url, char* out);
// The parts of a path, with empty and "." parts left out: "./a//b/" gives
// "a" and "b".
std::vector<std::string> path_parts(const std::string& path);
// A signal's name: "SIGTERM" for 15; "" for a number that names no signal.
std::string signal_name(int sig);
// The lines of text without their '\n'; a last line without one counts too.
std::vector<std::string> split_lines(const std::string& text);
