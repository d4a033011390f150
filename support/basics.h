// The helpers every subsystem uses: the message prefix and the log's two
// forms of line, the file test and the opening of files.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

// "HH:MM:SS (pid):" into buf, bounded by len; safe from any thread.
char* tamso_msg_prefix(char* buf, size_t len);
// The log's two forms of line, each written to standard error in a single
// write so that lines from the two threads never interleave; the formatted
// text brings its own newline.
//
// tamso_message: the prefix, a blank, then the text. Every message of the
// runtime and the wrapper takes this form, except those below.
__attribute__((format(printf, 1, 2))) void tamso_message(const char* format, ...);
// tamso_bare_message: the text alone, for the lines whose wording stands
// without the prefix: the fatal set-up failures, the init data's reader,
// and the reports of a failed system call in perror's "what: reason" form.
__attribute__((format(printf, 1, 2))) void tamso_bare_message(const char* format, ...);
// The same line as a text, for a process that must not format it itself
// (a child between fork and exec).
__attribute__((format(printf, 1, 2))) std::string tamso_format_message(const char* format, ...);
bool tamso_file_exists(const char* path);
// Every file returned is close-on-exec, so tasks never inherit it.
FILE* tamso_fopen(const char* path, const char* mode);
