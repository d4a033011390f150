// The helpers every subsystem uses: the message prefix, the file test and
// the opening of files.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

// "HH:MM:SS (pid):" into buf, bounded by len; safe from any thread.
char* tamso_msg_prefix(char* buf, size_t len);
// Writes one line of the log to standard error: the prefix, a blank, then
// the formatted text (which brings its own newline), in a single write so
// that lines from the two threads never interleave.
__attribute__((format(printf, 1, 2))) void tamso_message(const char* format, ...);
// The same line as a text, for a process that must not format it itself
// (a child between fork and exec).
__attribute__((format(printf, 1, 2))) std::string tamso_format_message(const char* format, ...);
bool tamso_file_exists(const char* path);
// Every file returned is close-on-exec, so tasks never inherit it.
FILE* tamso_fopen(const char* path, const char* mode);
