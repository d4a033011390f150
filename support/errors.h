// Status codes: 0 is success, every failure is one of these negative codes.
// They pass through the layers unchanged and are printed as numbers ("%d");
// only tools that explain an exit status show their texts (error_text).
#pragma once

constexpr int ERR_MALLOC = -101;
constexpr int ERR_WRITE = -103;
constexpr int ERR_FWRITE = -105;
constexpr int ERR_FOPEN = -108;
constexpr int ERR_RENAME = -109;
constexpr int ERR_UNLINK = -110;
constexpr int ERR_XML_SYNTAX = -112;
constexpr int ERR_NULL = -116;
constexpr int ERR_OPEN = -121;
constexpr int ERR_READDIR = -143;  // also: no further directory entry
constexpr int ERR_SHMGET = -144;
constexpr int ERR_SHMCTL = -145;
constexpr int ERR_SHMAT = -146;
constexpr int ERR_FORK = -147;
constexpr int ERR_EXEC = -148;
constexpr int ERR_FCNTL = -154;  // for a lock: another process holds it
constexpr int ERR_NOT_FOUND = -161;
constexpr int ERR_INVALID_PARAM = -178;
constexpr int ERR_SIGNAL_OP = -179;
constexpr int ERR_MKDIR = -192;

// The text that stands for each code; a new code gets its row here.
struct ERROR_TEXT {
    int code;
    const char* text;
};

constexpr ERROR_TEXT ERROR_TEXTS[] = {
    {ERR_MALLOC, "malloc() failed"},
    {ERR_WRITE, "write() failed"},
    {ERR_FWRITE, "fwrite() failed"},
    {ERR_FOPEN, "fopen() failed"},
    {ERR_RENAME, "rename() failed"},
    {ERR_UNLINK, "unlink() failed"},
    {ERR_XML_SYNTAX, "unexpected XML tag or syntax"},
    {ERR_NULL, "unexpected null pointer"},
    {ERR_OPEN, "open() failed"},
    {ERR_READDIR, "readdir() failed"},
    {ERR_SHMGET, "shmget() failed"},
    {ERR_SHMCTL, "shmctl() failed"},
    {ERR_SHMAT, "shmat() failed"},
    {ERR_FORK, "fork() failed"},
    {ERR_EXEC, "exec() failed"},
    {ERR_FCNTL, "fcntl() failed"},
    {ERR_NOT_FOUND, "not found"},
    {ERR_INVALID_PARAM, "invalid parameter"},
    {ERR_SIGNAL_OP, "signal op"},
    {ERR_MKDIR, "mkdir() failed"},
};

// The text of code, or null for a number that is none of ours.
constexpr const char* error_text(int code) {
    for (const ERROR_TEXT& e : ERROR_TEXTS) {
        if (e.code == code) return e.text;
    }
    return nullptr;
}
