// The job's log and crash reports: standard error (and optionally standard
// output) pointed at files in the slot, trace lines, size limits, and the
// handler that writes a stack trace when the program faults.
#pragma once

// Diagnostics flags; 0x0001, 0x0002 and 0x0004 are stored and have no effect.
constexpr int COPY_OLD_STDERR = 0x0008;
constexpr int COPY_OLD_STDOUT = 0x0010;
constexpr int STDERR_APPEND = 0x0020;
constexpr int STDOUT_APPEND = 0x0040;
constexpr int STDERR_TRUNCATE = 0x0080;
constexpr int STDOUT_TRUNCATE = 0x0100;
constexpr int TRACE_STDERR = 0x0200;
constexpr int TRACE_STDOUT = 0x0400;
constexpr int READ_INIT_DATA = 0x1000;
constexpr int FILES_IN_HOME = 0x2000;

// From now on what is written to standard error goes to the console and
// is kept as well, until diagnostics_setup opens the stderr file and writes
// it there first; a process that ends before that appends it to stderr.txt
// as it exits. So the log has every message from the program's start, in
// the order said.
void diagnostics_hold_early_messages();

// diagnostics_setup with READ_INIT_DATA added and the names "stdout", "stderr".
int tamso_init_diagnostics(int flags);
// The same with the names "stdoutgfx", "stderrgfx".
int tamso_init_graphics_diagnostics(int flags);
// Once per process until diagnostics_finish; 0, ERR_INVALID_PARAM or ERR_FOPEN.
int diagnostics_setup(int flags, const char* stdout_name, const char* stderr_name);
// Streams and handlers stay as they are.
void diagnostics_finish();
bool diagnostics_initialized();

// "[date] TRACE: text" to the traced streams; the length of the last line, or 0.
int diagnostics_trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Starts an appended file afresh (keeping a ".old" copy) once it is over its limit.
int diagnostics_check_file_sizes();
// 0 leaves a limit as it is.
void diagnostics_set_max_file_sizes(int stdout_max, int stderr_max);
// The crash handler's exit status from now on (193 until set).
void set_crash_exit_code(int status);
// From now on the crash handler kills every descendant before it ends the
// process, for a program whose children must not outlive it.
void set_crash_kills_descendants();

bool diagnostics_flag_set(int mask);
const char* diagnostics_client_dir();
const char* diagnostics_symstore();
bool diagnostics_use_proxy();
const char* diagnostics_proxy_address();

// Reports the signal; SIGHUP and SIGPIPE return, every other signal writes
// a stack trace and ends the process with the crash exit code.
extern "C" __attribute__((visibility("default"))) void tamso_catch_signal(int signal);
