#include "runtime/diagnostics.h"

#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "runtime/slot_files.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/procs.h"
#include "support/xml.h"

namespace {

constexpr int PATH_LEN = 4096;
constexpr double DEFAULT_MAX_FILE_SIZE = 2097152;  // 2 MiB
constexpr int DEFAULT_CRASH_EXIT_CODE = 193;
constexpr int MAX_FRAMES = 64;

struct DIAGNOSTICS_STATE {
    bool initialized = false;
    int flags = 0;
    char stderr_file[PATH_LEN] = "";
    char stderr_old[PATH_LEN] = "";
    char stdout_file[PATH_LEN] = "";
    char stdout_old[PATH_LEN] = "";
    FILE* redirected_stderr = nullptr;
    FILE* redirected_stdout = nullptr;
    double stderr_bytes = 0;
    double stdout_bytes = 0;
    double max_stderr_size = DEFAULT_MAX_FILE_SIZE;
    double max_stdout_size = DEFAULT_MAX_FILE_SIZE;
    char client_dir[PATH_LEN] = "";
    char symstore[256] = "";
    bool use_proxy = false;
    char proxy_address[256] = "";
};

DIAGNOSTICS_STATE diag;

// Messages said before the log is opened: standard error is then a stream
// that writes to the console and keeps a copy here, until set-up writes the
// copy into the stderr file and points standard error there.
struct EARLY_MESSAGES {
    FILE* console = nullptr;  // the standard error stream we replaced
    FILE* tee = nullptr;
    std::string text;
};
EARLY_MESSAGES early;

// A console that is gone does not lose the copy.
ssize_t tee_write(void*, const char* buf, size_t size) {
    early.text.append(buf, size);
    fwrite(buf, 1, size, early.console);
    fflush(early.console);
    return static_cast<ssize_t>(size);
}

// Standard error as it was, with the copy still to be written.
void stop_holding() {
    if (!early.tee) return;
    fflush(early.tee);
    stderr = early.console;
    fclose(early.tee);
    early.tee = nullptr;
}

// The copy into the log, at its end, where it would have gone.
void write_early_messages(FILE* log) {
    if (early.text.empty()) return;
    fwrite(early.text.data(), 1, early.text.size(), log);
    fflush(log);
    early.text.clear();
}

// A process that ends before the log was opened leaves what it said there
// all the same: the project gets back stderr.txt, not the console.
void write_early_messages_at_exit() {
    if (!early.tee) return;
    stop_holding();
    FILE* log = fopen("stderr.txt", "ae");
    if (!log) return;
    write_early_messages(log);
    fclose(log);
}

// Read by the crash handler on whichever thread faulted.
std::atomic<int> crash_exit_code{DEFAULT_CRASH_EXIT_CODE};
std::atomic<bool> crash_kills_descendants{false};

void make_paths(const char* dir, const char* stdout_name, const char* stderr_name) {
    const char* sep = dir[0] ? "/" : "";
    snprintf(diag.stdout_file, PATH_LEN, "%s%s%s.txt", dir, sep, stdout_name);
    snprintf(diag.stdout_old, PATH_LEN, "%s%s%s.old", dir, sep, stdout_name);
    snprintf(diag.stderr_file, PATH_LEN, "%s%s%s.txt", dir, sep, stderr_name);
    snprintf(diag.stderr_old, PATH_LEN, "%s%s%s.old", dir, sep, stderr_name);
}

// The file takes the place of the stream's descriptor. freopen would close
// the stream before it tries the file, so a file that cannot be opened (a
// directory under its name, a full or read-only slot) would leave the
// process no standard error to tell of it; here the stream stays as it was.
int redirect(const char* path, const char* mode, FILE* stream, FILE*& redirected) {
    int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC | (mode[0] == 'a' ? O_APPEND : O_TRUNC), 0666);
    if (fd < 0) return ERR_FOPEN;
    fflush(stream);
    bool moved = dup2(fd, fileno(stream)) >= 0;
    close(fd);
    if (!moved) return ERR_FOPEN;
    clearerr(stream);
    redirected = stream;
    if (stream == stderr) setvbuf(stderr, nullptr, _IONBF, 0);
    return 0;
}

int redirect_stderr(const char* mode) {
    stop_holding();
    int rc = redirect(diag.stderr_file, mode, stderr, diag.redirected_stderr);
    if (rc == 0) write_early_messages(stderr);
    return rc;
}

int redirect_streams() {
    int rc;
    if (diag.flags & STDERR_APPEND) {
        get_file_size(diag.stderr_file, diag.stderr_bytes);
        if ((rc = redirect_stderr("a"))) return rc;
    }
    if (diag.flags & STDERR_TRUNCATE) {
        if ((rc = redirect_stderr("w"))) return rc;
    }
    if (diag.flags & STDOUT_APPEND) {
        get_file_size(diag.stdout_file, diag.stdout_bytes);
        if ((rc = redirect(diag.stdout_file, "a", stdout, diag.redirected_stdout))) return rc;
    }
    if (diag.flags & STDOUT_TRUNCATE) {
        if ((rc = redirect(diag.stdout_file, "w", stdout, diag.redirected_stdout))) return rc;
    }
    return 0;
}

int install_crash_handlers() {
    // backtrace loads its unwinder on first use; do that now rather than
    // inside the handler, where allocating may deadlock.
    void* frame;
    backtrace(&frame, 1);
    for (int sig : {SIGILL, SIGABRT, SIGBUS, SIGSEGV, SIGSYS, SIGPIPE}) {
        struct sigaction action;
        if (sigaction(sig, nullptr, &action)) return ERR_SIGNAL_OP;
        if (action.sa_handler == SIG_IGN) continue;
        action.sa_handler = tamso_catch_signal;
        action.sa_flags &= ~SA_SIGINFO;  // the handler takes the signal number only
        if (sigaction(sig, &action, nullptr)) return ERR_SIGNAL_OP;
    }
    return 0;
}

// The first of the few values we look for that the line holds.
void read_init_data_line(const char* line, char* host, int host_len, int& port) {
    if (find_element_text(line, "<tamso_dir>", diag.client_dir, sizeof diag.client_dir)) return;
    if (find_element_text(line, "<symstore>", diag.symstore, sizeof diag.symstore)) return;
    if (strstr(line, "<use_http_proxy/>")) {
        diag.use_proxy = true;
        return;
    }
    if (find_element_text(line, "<http_server_name>", host, host_len)) return;
    if (const char* p = strstr(line, "<http_server_port>")) {
        errno = 0;
        long n = strtol(p + strlen("<http_server_port>"), nullptr, 0);
        if (errno == 0) port = (int)n;
    }
}

// A few values of the client's init data, found line by line.
void read_init_data_lines() {
    FILE* f = fopen(INIT_DATA_FILE, "re");
    if (!f) return;
    IO_STREAM in;
    in.attach_file(f);
    char line[256], host[256] = "";
    int port = 0;
    while (in.read_line(line, sizeof line)) {
        read_init_data_line(line, host, sizeof host, port);
        if (strstr(line, "</app_init_data>")) break;
    }
    fclose(f);
    if (diag.use_proxy) snprintf(diag.proxy_address, sizeof diag.proxy_address, "%s:%d", host, port);
}

// Appends the decimal digits of n by hand: no formatting in a signal handler.
int format_count(char* out, int n) {
    char digits[16];
    int len = 0;
    do {
        digits[len++] = (char)('0' + n % 10);
        n /= 10;
    } while (n > 0);
    for (int i = 0; i < len; ++i) out[i] = digits[len - 1 - i];
    return len;
}

void write_stack_trace() {
    void* frames[MAX_FRAMES];
    int n = backtrace(frames, MAX_FRAMES);
    char head[64] = "Stack trace (";
    int len = (int)strlen(head);
    len += format_count(head + len, n);
    const char tail[] = " frames):\n";
    memcpy(head + len, tail, sizeof tail - 1);
    len += (int)sizeof tail - 1;
    ssize_t ignored = write(STDERR_FILENO, head, len);
    (void)ignored;
    backtrace_symbols_fd(frames, n, STDERR_FILENO);
}

const char* signal_text(int sig) {
    switch (sig) {
        case SIGHUP: return "SIGHUP: terminal line hangup\n";
        case SIGINT: return "SIGINT: interrupt program\n";
        case SIGILL: return "SIGILL: illegal instruction\n";
        case SIGABRT: return "SIGABRT: abort called\n";
        case SIGBUS: return "SIGBUS: bus error\n";
        case SIGSEGV: return "SIGSEGV: segmentation violation\n";
        case SIGPIPE: return "SIGPIPE: write on a pipe with no reader\n";
        case SIGSYS: return "SIGSYS: system call given invalid argument\n";
        default: return nullptr;
    }
}

// Starts an appended file afresh once its count is over the limit, keeping
// the full file as the ".old" copy.
int restart_file(const char* path, const char* old, FILE* stream, FILE*& redirected, double& bytes) {
    if (!redirected) return ERR_FOPEN;
    // Flushed, so the copy holds everything; the stream itself stays open.
    fflush(stream);
    tamso_copy_file(path, old);
    bytes = 0;
    return redirect(path, "w", stream, redirected);
}

}  // namespace

void diagnostics_hold_early_messages() {
    if (early.tee) return;
    cookie_io_functions_t io = {nullptr, tee_write, nullptr, nullptr};
    FILE* tee = fopencookie(nullptr, "w", io);
    if (!tee) return;
    setvbuf(tee, nullptr, _IONBF, 0);
    early.console = stderr;
    early.tee = tee;
    stderr = tee;
    atexit(write_early_messages_at_exit);
}

int tamso_init_diagnostics(int flags) {
    return diagnostics_setup(flags | READ_INIT_DATA, STDOUT_BASE, STDERR_BASE);
}

int tamso_init_graphics_diagnostics(int flags) {
    return diagnostics_setup(flags | READ_INIT_DATA, "stdoutgfx", "stderrgfx");
}

int diagnostics_setup(int flags, const char* stdout_name, const char* stderr_name) {
    if (diag.initialized) return ERR_INVALID_PARAM;
    diag.initialized = true;
    diag.flags = flags;
    diag.stderr_file[0] = diag.stderr_old[0] = diag.stdout_file[0] = diag.stdout_old[0] = 0;
    diag.client_dir[0] = diag.symstore[0] = diag.proxy_address[0] = 0;
    diag.use_proxy = false;

    if ((flags & STDERR_APPEND) && (flags & STDERR_TRUNCATE)) return ERR_INVALID_PARAM;
    if ((flags & STDOUT_APPEND) && (flags & STDOUT_TRUNCATE)) return ERR_INVALID_PARAM;

    if (flags & FILES_IN_HOME) {
        const char* home = getenv("HOME");
        if (!home) return ERR_INVALID_PARAM;
        char dir[PATH_LEN];
        snprintf(dir, sizeof dir, "%s/.TAMSO", home);
        if (!is_directory(dir)) tamso_make_dir(dir);
        make_paths(dir, stdout_name, stderr_name);
    } else {
        make_paths("", stdout_name, stderr_name);
    }

    if (flags & COPY_OLD_STDERR) tamso_copy_file(diag.stderr_file, diag.stderr_old);
    if (flags & COPY_OLD_STDOUT) tamso_copy_file(diag.stdout_file, diag.stdout_old);

    int rc = redirect_streams();
    if (rc) return rc;
    if ((rc = install_crash_handlers())) return rc;
    if (flags & READ_INIT_DATA) read_init_data_lines();
    return 0;
}

void diagnostics_finish() { diag.initialized = false; }

bool diagnostics_initialized() { return diag.initialized; }

int diagnostics_trace(const char* format, ...) {
    if (!(diag.flags & (TRACE_STDERR | TRACE_STDOUT))) return 0;
    char text[4096];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);

    char when[64] = "";
    time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local) && asctime_r(&local, when)) {
        if (char* p = strrchr(when, '\n')) *p = 0;
        if (char* p = strrchr(when, '\r')) *p = 0;
    }

    int n = 0;
    if (diag.flags & TRACE_STDERR) {
        n = fprintf(stderr, "[%s] TRACE: %s\n", when, text);
        if (n > 0) diag.stderr_bytes += n;
    }
    if (diag.flags & TRACE_STDOUT) {
        n = fprintf(stdout, "[%s] TRACE: %s\n", when, text);
        if (n > 0) diag.stdout_bytes += n;
    }
    return n > 0 ? n : 0;
}

int diagnostics_check_file_sizes() {
    int rc;
    if ((diag.flags & STDERR_APPEND) && diag.stderr_bytes > diag.max_stderr_size) {
        rc = restart_file(diag.stderr_file, diag.stderr_old, stderr, diag.redirected_stderr,
                          diag.stderr_bytes);
        if (rc) return rc;
    }
    if ((diag.flags & STDOUT_APPEND) && diag.stdout_bytes > diag.max_stdout_size) {
        rc = restart_file(diag.stdout_file, diag.stdout_old, stdout, diag.redirected_stdout,
                          diag.stdout_bytes);
        if (rc) return rc;
    }
    return 0;
}

void diagnostics_set_max_file_sizes(int stdout_max, int stderr_max) {
    if (stdout_max) diag.max_stdout_size = stdout_max;
    if (stderr_max) diag.max_stderr_size = stderr_max;
}

void set_crash_exit_code(int status) { crash_exit_code = status; }

void set_crash_kills_descendants() { crash_kills_descendants = true; }

bool diagnostics_flag_set(int mask) { return (diag.flags & mask) != 0; }
const char* diagnostics_client_dir() { return diag.client_dir; }
const char* diagnostics_symstore() { return diag.symstore; }
bool diagnostics_use_proxy() { return diag.use_proxy; }
const char* diagnostics_proxy_address() { return diag.proxy_address; }

extern "C" void tamso_catch_signal(int signal) {
    const char* text = signal_text(signal);
    if (text) fputs(text, stderr);
    else fprintf(stderr, "unknown signal %d\n", signal);
    if (signal == SIGHUP || signal == SIGPIPE) return;
    // Before the trace, which may itself fault: the processes we started
    // must not run on without us.
    if (crash_kills_descendants) kill_descendants_on_crash();
    write_stack_trace();
    fputs("\nExiting...\n", stderr);
    _exit(crash_exit_code);
}
