// The small regular-expression matcher that selects output files: a
// compiler from pattern text to a compact byte program, a backtracking
// search for the leftmost match, and template substitution from a match.
// No global state: compiled records may be matched from any thread.
#pragma once

namespace regexp {

constexpr int RE_MAGIC = 0x9C;  // first byte of every program

// One block: this header, then the program. Never written after
// re_comp_w returns.
struct REGEXP {
    int sub_count;             // groups plus one (slot 0 is the whole match)
    char first_char;           // 0, or the character every match begins with
    char anchored;             // 1 when every match begins at offset 0
    const char* required;      // null, or a literal inside the program
    int required_len;          // every match contains
    unsigned char program[];   // RE_MAGIC, then the nodes
};

// Byte offsets into the subject; -1 means not set.
struct REGMATCH {
    int start;
    int end;
};

// 0 and *out set, or a negative code (one "REGEXP ERROR: " line, *out untouched).
int re_comp_w(REGEXP** out, const char* pattern);
// The same, with a failure's message written into message (len bytes, at
// least 1) instead of to standard error; message is untouched on success.
int re_comp_w(REGEXP** out, const char* pattern, char* message, int len);
// 1 match, 0 none, or a negative code; writes slots 0..nmatch-1 when slots is not null.
int regexec(const REGEXP* re, const char* subject, int nmatch, REGMATCH* slots);
// Groups plus one, or -1.
int re_nsubexp(const REGEXP* re);
// Matches subject into slots[10]; the size of the substitution including its
// NUL, or regexec's 0 / negative result.
int regsub_size(const REGEXP* re, const char* subject, const char* tmpl, REGMATCH* slots);
// Writes the substitution into dest, which holds regsub_size bytes; 1 or negative.
int regsub(const char* subject, const char* tmpl, const REGMATCH* slots, char* dest);
// 1 and *out a new string (the caller frees it with free), or 0 / negative
// with *out null.
int regsub_alloc(const REGEXP* re, const char* subject, const char* tmpl, char** out);
// The text of a code into buf, cut to size-1 bytes and NUL-terminated.
void re_error_text(int code, const REGEXP* re, char* buf, int size);
void re_free(REGEXP* re);

}  // namespace regexp
