// Status codes: 0 is success, every failure is one of these negative codes.
// They pass through the layers unchanged and are printed as numbers ("%d").
#pragma once

constexpr int ERR_MALLOC = -101;         // malloc() failed
constexpr int ERR_WRITE = -103;          // write() failed
constexpr int ERR_FWRITE = -105;         // fwrite() failed
constexpr int ERR_FOPEN = -108;          // fopen() failed
constexpr int ERR_RENAME = -109;         // rename() failed
constexpr int ERR_UNLINK = -110;         // unlink() failed
constexpr int ERR_XML_SYNTAX = -112;     // unexpected XML tag or syntax
constexpr int ERR_NULL = -116;           // unexpected null pointer
constexpr int ERR_OPEN = -121;           // open() failed
constexpr int ERR_READDIR = -143;        // readdir() failed (no further entry)
constexpr int ERR_SHMGET = -144;         // shmget() failed
constexpr int ERR_SHMCTL = -145;         // shmctl() failed
constexpr int ERR_SHMAT = -146;          // shmat() failed
constexpr int ERR_FORK = -147;           // fork() failed
constexpr int ERR_EXEC = -148;           // exec() failed
constexpr int ERR_FCNTL = -154;          // fcntl() failed (a lock: another process holds it)
constexpr int ERR_NOT_FOUND = -161;      // not found
constexpr int ERR_INVALID_PARAM = -178;  // invalid parameter
constexpr int ERR_SIGNAL_OP = -179;      // signal op
constexpr int ERR_MKDIR = -192;          // mkdir() failed
