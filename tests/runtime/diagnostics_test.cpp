// Every case runs in a forked child inside its own directory, since set-up
// redirects the process's streams and installs its signal handlers.
#include "runtime/diagnostics.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/errors.h"
#include "tests/testing.h"

namespace fs = std::filesystem;

namespace {

// GoogleTest builds a new fixture, and so a new directory, for each test. A body reports through
// its return value, 0 for success and another number for each step that can fail; it uses no gtest
// assertions, because a failure recorded in the child would be lost with it.
class Diagnostics : public testing::Test {
protected:
    TEMP_DIR dir{"diagnostics"};

    // Runs body in a child inside dir; the child's exit status is body's
    // result unless it ends otherwise. Returns the wait status.
    int in_child(const std::function<int()>& body) const {
        // Empties the stdio buffers before the fork; otherwise the child would hold a copy of
        // pending output and could write it a second time.
        fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            if (chdir(dir.path.c_str())) _exit(120);
            // _exit skips the atexit handlers and does not flush stdio, so a body that writes to
            // stdout has to call fflush itself. Only the low 8 bits of the result reach the
            // parent.
            _exit(body());
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return status;
    }

    void expect_exit(int status, int code) const {
        // A failed ASSERT leaves only this helper; the calling test goes on to its next line.
        ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), code);
    }
};

// Blank lines are kept as empty strings, while a final newline adds no element: "a\n\nb\n" gives
// "a", "" and "b". The crash test's line count relies on both.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream s(text);
    for (std::string line; std::getline(s, line);) out.push_back(line);
    return out;
}

TEST_F(Diagnostics, AppendsToExistingFilesAndCountsFromTheirSize) {
    write_file(dir / "stderr.txt", "0123456789");
    write_file(dir / "stdout.txt", "abc");
    int status = in_child([] {
        if (diagnostics_setup(STDERR_APPEND | STDOUT_APPEND, "stdout", "stderr")) return 1;
        // Written straight to the stream, so it does not enter the count: the file now has 15
        // bytes, yet the check against a limit of 10 leaves it in place, and "kept" lands in the
        // same file.
        fputs("line\n", stderr);
        // The stderr count starts at the file's 10 bytes; stdout's at 3.
        diagnostics_set_max_file_sizes(3, 10);
        if (diagnostics_check_file_sizes()) return 2;
        fputs("kept\n", stderr);
        // The stdout limit comes first, then the one for stderr. Both are now one byte below the
        // counts (3 over 2, 10 over 9), so the check moves both files to .old and starts new ones.
        // Its result is 0 whether or not files were moved; nonzero means failure.
        diagnostics_set_max_file_sizes(2, 9);
        if (diagnostics_check_file_sizes()) return 3;
        fputs("after\n", stderr);  // unbuffered: there even though the child _exits
        fputs("out\n", stdout);
        fflush(stdout);
        return 0;
    });
    expect_exit(status, 0);
    EXPECT_EQ(read_file(dir / "stderr.old"), "0123456789line\nkept\n");
    EXPECT_EQ(read_file(dir / "stderr.txt"), "after\n");
    EXPECT_EQ(read_file(dir / "stdout.old"), "abc");
    EXPECT_EQ(read_file(dir / "stdout.txt"), "out\n");
}

TEST_F(Diagnostics, TruncateAndCopyOld) {
    write_file(dir / "stderr.txt", "old err\n");
    write_file(dir / "stdout.txt", "old out\n");
    int status = in_child([] {
        // The copy has to happen before the truncation, whatever the order of the flags; otherwise
        // the .old files would come out empty.
        int flags = COPY_OLD_STDERR | COPY_OLD_STDOUT | STDERR_TRUNCATE | STDOUT_TRUNCATE;
        if (diagnostics_setup(flags, "stdout", "stderr")) return 1;
        fputs("new err\n", stderr);
        fputs("new out\n", stdout);
        fflush(stdout);
        return 0;
    });
    expect_exit(status, 0);
    EXPECT_EQ(read_file(dir / "stderr.old"), "old err\n");
    EXPECT_EQ(read_file(dir / "stdout.old"), "old out\n");
    EXPECT_EQ(read_file(dir / "stderr.txt"), "new err\n");
    EXPECT_EQ(read_file(dir / "stdout.txt"), "new out\n");
}

TEST_F(Diagnostics, TraceLines) {
    int status = in_child([] {
        if (diagnostics_setup(STDERR_APPEND | TRACE_STDERR, "stdout", "stderr")) return 1;
        // Returns the length of the whole line, time stamp and newline included: 26 characters of
        // bracketed time, 8 for " TRACE: " and 8 for "hello 5\n" make 42, so the limit below is
        // 41. The number also fits into an exit status, which carries it to the parent.
        int n = diagnostics_trace("hello %d", 5);
        // The line counts towards the limit: one byte over it starts afresh.
        diagnostics_set_max_file_sizes(0, n - 1);
        if (diagnostics_check_file_sizes()) return 2;
        return n;
    });
    // The exit status is a length here, so expect_exit() with a fixed code does not fit; it is
    // compared with the size of the file further down.
    ASSERT_TRUE(WIFEXITED(status));
    std::string line = read_file(dir / "stderr.old");
    EXPECT_TRUE(std::regex_match(
        line, std::regex(R"(\[\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}\] TRACE: hello 5\n)")))
        << line;
    EXPECT_EQ(WEXITSTATUS(status), (int)line.size());
    EXPECT_EQ(read_file(dir / "stderr.txt"), "");

    // Without TRACE_STDERR the call returns 0, the count of characters written.
    status = in_child([] {
        if (diagnostics_setup(STDERR_APPEND, "stdout", "stderr")) return 1;
        return diagnostics_trace("untraced");
    });
    expect_exit(status, 0);
}

TEST_F(Diagnostics, InvalidPairsTouchNothing) {
    write_file(dir / "stderr.txt", "kept");
    write_file(dir / "stdout.txt", "kept");
    // The directory exists, so that .TAMSO could be created in it; its absence afterwards then
    // shows that the flags were refused before anything was set up.
    mkdir((dir / "home").c_str(), 0700);
    // Each of these flags would leave a trace if acted on: a .old copy of a file or the directory
    // under HOME.
    const int others = COPY_OLD_STDERR | COPY_OLD_STDOUT | FILES_IN_HOME;
    for (int pair : {STDERR_APPEND | STDERR_TRUNCATE, STDOUT_APPEND | STDOUT_TRUNCATE}) {
        std::string home = dir / "home";
        int status = in_child([&] {
            setenv("HOME", home.c_str(), 1);
            if (diagnostics_setup(pair | others, "stdout", "stderr") != ERR_INVALID_PARAM) return 1;
            // Set-up has run once: a second one fails until finish.
            if (!diagnostics_initialized()) return 2;
            // Flags of 0 are valid, as the call after diagnostics_finish() shows, so this refusal
            // comes only from set-up having run already.
            if (diagnostics_setup(0, "stdout", "stderr") != ERR_INVALID_PARAM) return 3;
            diagnostics_finish();
            if (diagnostics_initialized()) return 4;
            if (diagnostics_setup(0, "stdout", "stderr") != 0) return 5;
            struct sigaction action;
            sigaction(SIGSEGV, nullptr, &action);
            // The set-up after finish must be a full one: it has to install the handler, not just
            // return 0.
            return action.sa_handler == tamso_catch_signal ? 0 : 6;
        });
        expect_exit(status, 0);
        EXPECT_FALSE(fs::exists(dir / "home/.TAMSO"));
        EXPECT_FALSE(fs::exists(dir / "stderr.old"));
        EXPECT_FALSE(fs::exists(dir / "stdout.old"));
        EXPECT_EQ(read_file(dir / "stderr.txt"), "kept");
        EXPECT_EQ(read_file(dir / "stdout.txt"), "kept");
    }
}

TEST_F(Diagnostics, FilesInHome) {
    mkdir((dir / "home").c_str(), 0700);
    std::string home = dir / "home";
    auto run = [&](int flags) {
        return in_child([&] {
            setenv("HOME", home.c_str(), 1);
            if (diagnostics_setup(flags | FILES_IN_HOME, "stdout", "stderr")) return 1;
            fputs("err\n", stderr);
            fputs("out\n", stdout);
            fflush(stdout);
            return 0;
        });
    };
    // The first run leaves "err\n" and "out\n". The second copies these to .old and then appends,
    // so the current files hold each line twice and the .old files once.
    expect_exit(run(STDERR_TRUNCATE | STDOUT_TRUNCATE), 0);  // creates home/.TAMSO
    expect_exit(run(COPY_OLD_STDERR | COPY_OLD_STDOUT | STDERR_APPEND | STDOUT_APPEND), 0);
    EXPECT_EQ(read_file(dir / "home/.TAMSO/stderr.txt"), "err\nerr\n");
    EXPECT_EQ(read_file(dir / "home/.TAMSO/stdout.txt"), "out\nout\n");
    EXPECT_EQ(read_file(dir / "home/.TAMSO/stderr.old"), "err\n");
    EXPECT_EQ(read_file(dir / "home/.TAMSO/stdout.old"), "out\n");
    // With FILES_IN_HOME the working directory gets no log.
    EXPECT_FALSE(fs::exists(dir / "stderr.txt"));

    // Without HOME there is no place for the files, and set-up reports that instead of falling
    // back to the working directory.
    int status = in_child([] {
        unsetenv("HOME");
        return diagnostics_setup(STDERR_APPEND | FILES_IN_HOME, "stdout", "stderr") == ERR_INVALID_PARAM
                   ? 0
                   : 1;
    });
    expect_exit(status, 0);
}

TEST_F(Diagnostics, GraphicsNames) {
    int status = in_child([] {
        if (tamso_init_graphics_diagnostics(STDERR_TRUNCATE)) return 1;
        fputs("gfx\n", stderr);
        // The caller passed only STDERR_TRUNCATE, so the graphics variant adds READ_INIT_DATA
        // itself. The directory has no init_data.xml, which does not make it fail.
        return diagnostics_flag_set(READ_INIT_DATA) ? 0 : 2;
    });
    expect_exit(status, 0);
    EXPECT_EQ(read_file(dir / "stderrgfx.txt"), "gfx\n");
}

TEST_F(Diagnostics, FailedRedirectStopsSetUp) {
    // A directory under the log's name makes the open fail even for root, which a file without
    // write permission would not.
    mkdir((dir / "stderr.txt").c_str(), 0700);  // cannot be opened as a file
    int status = in_child([] {
        // compared with what was there, which is a sanitizer's handler in
        // sanitized builds
        struct sigaction before, after;
        sigaction(SIGSEGV, nullptr, &before);
        if (diagnostics_setup(STDERR_APPEND, "stdout", "stderr") != ERR_FOPEN) return 1;
        sigaction(SIGSEGV, nullptr, &after);
        // An unchanged handler shows that the streams are redirected before the signal handlers
        // are installed, and that a failure there ends set-up.
        return after.sa_handler == before.sa_handler ? 0 : 2;
    });
    expect_exit(status, 0);
}

TEST_F(Diagnostics, ReadsInitDataLines) {
    // The port is given in hexadecimal: 0x1f90 is 4096 + 3840 + 144 = 8080, and the address is
    // expected in decimal. The symstore line stands after the closing tag and must be ignored,
    // which leaves the empty field between the first two bars of the result.
    write_file(dir / "init_data.xml",
               "<app_init_data>\n"
               "<tamso_dir>/var/lib/client</tamso_dir>\n"
               "<proxy_info>\n"
               "<use_http_proxy/>\n"
               "<http_server_name>proxy.example</http_server_name>\n"
               "<http_server_port>0x1f90</http_server_port>\n"
               "</proxy_info>\n"
               "</app_init_data>\n"
               "<symstore>after the end</symstore>\n");
    int status = in_child([this] {
        if (tamso_init_diagnostics(0)) return 1;
        // The parsed values live in the child's memory, so they go back through a file; fclose
        // writes it out before the child leaves by _exit.
        FILE* f = fopen((dir / "result").c_str(), "w");
        fprintf(f, "%s|%s|%d|%s", diagnostics_client_dir(), diagnostics_symstore(),
                diagnostics_use_proxy(), diagnostics_proxy_address());
        fclose(f);
        return 0;
    });
    expect_exit(status, 0);
    EXPECT_EQ(read_file(dir / "result"), "/var/lib/client||1|proxy.example:8080");

    // No file at all is not an error.
    fs::remove(dir / "init_data.xml");
    status = in_child([] { return tamso_init_diagnostics(0) ? 1 : 0; });
    expect_exit(status, 0);
}

TEST_F(Diagnostics, HandlersKeepMaskAndFlagsAndIgnoredSignals) {
    int status = in_child([] {
        // Gives SIGBUS a mask and a flag of its own before set-up, which must replace only the
        // handler and keep the other two.
        struct sigaction set {};
        set.sa_handler = SIG_DFL;
        sigemptyset(&set.sa_mask);
        sigaddset(&set.sa_mask, SIGUSR1);
        set.sa_flags = SA_RESTART;
        sigaction(SIGBUS, &set, nullptr);
        // Has to come before set-up, which leaves a signal alone if it finds it ignored.
        signal(SIGPIPE, SIG_IGN);
        if (diagnostics_setup(0, "stdout", "stderr")) return 1;
        struct sigaction got;
        sigaction(SIGBUS, nullptr, &got);
        if (got.sa_handler != tamso_catch_signal) return 2;
        if (!sigismember(&got.sa_mask, SIGUSR1) || !(got.sa_flags & SA_RESTART)) return 3;
        for (int sig : {SIGILL, SIGABRT, SIGSEGV, SIGSYS}) {
            sigaction(sig, nullptr, &got);
            if (got.sa_handler != tamso_catch_signal) return 4;
        }
        sigaction(SIGPIPE, nullptr, &got);
        return got.sa_handler == SIG_IGN ? 0 : 5;
    });
    expect_exit(status, 0);
    // The handler is a dynamic symbol of the program.
    EXPECT_EQ(dlsym(RTLD_DEFAULT, "tamso_catch_signal"), (void*)tamso_catch_signal);
}

// Writes to a pipe whose reader is gone; the child goes on afterwards.
int write_to_closed_pipe() {
    int fds[2];
    if (pipe(fds)) return 10;
    // With no reader left, the write raises SIGPIPE. Its default action would kill the child, so
    // the -1 with EPIPE is seen only if the signal is ignored or its handler returns. The codes 10
    // and 11 stay apart from the callers' 1.
    close(fds[0]);
    ssize_t n = write(fds[1], "x", 1);
    if (n != -1 || errno != EPIPE) return 11;
    fputs("went on\n", stderr);
    return 0;
}

TEST_F(Diagnostics, SigpipeReportedOnceAndProgramGoesOn) {
    int status = in_child([] {
        if (diagnostics_setup(STDERR_TRUNCATE, "stdout", "stderr")) return 1;
        return write_to_closed_pipe();
    });
    expect_exit(status, 0);
    // The whole file is compared, so a second report or a stack trace would fail the test too.
    EXPECT_EQ(read_file(dir / "stderr.txt"), "SIGPIPE: write on a pipe with no reader\nwent on\n");
}

TEST_F(Diagnostics, IgnoredSigpipeStaysIgnored) {
    int status = in_child([] {
        signal(SIGPIPE, SIG_IGN);
        if (diagnostics_setup(STDERR_TRUNCATE, "stdout", "stderr")) return 1;
        return write_to_closed_pipe();
    });
    expect_exit(status, 0);
    // The same write as in the test above, but no SIGPIPE line: the handler was not installed over
    // SIG_IGN.
    EXPECT_EQ(read_file(dir / "stderr.txt"), "went on\n");
}

TEST_F(Diagnostics, SighupReturns) {
    int status = in_child([] {
        if (diagnostics_setup(STDERR_TRUNCATE, "stdout", "stderr")) return 1;
        // Called as a plain function, so the next line runs only if the handler returns for this
        // signal.
        tamso_catch_signal(SIGHUP);
        fputs("went on\n", stderr);
        return 0;
    });
    expect_exit(status, 0);
    EXPECT_EQ(read_file(dir / "stderr.txt"), "SIGHUP: terminal line hangup\nwent on\n");
}

// Not reported as undefined behaviour in sanitized builds: the fault is the point.
__attribute__((no_sanitize_undefined)) void real_segfault() {
    // volatile keeps the compiler from dropping or replacing the store through the null pointer,
    // so a real fault happens.
    volatile int* p = nullptr;
    *p = 1;
}

// One way to crash and what must follow. exit_code goes to set_crash_exit_code() before the crash;
// status is the exit status expected from the child, 193 where no code was set.
struct CrashCase {
    const char* name;
    std::function<void()> crash;
    int exit_code;  // -1: left at its default
    std::string first_line;
    int status;
};

TEST_F(Diagnostics, CrashWritesStackTraceAndExits) {
    // The cases cover a real fault, abort, a raised signal and a direct call of the handler with a
    // signal it has no text for, which is then reported by number (SIGUSR1 is 10 here).
    const CrashCase cases[] = {
        {"segv", real_segfault, -1, "SIGSEGV: segmentation violation", 193},
        {"abort", [] { abort(); }, -1, "SIGABRT: abort called", 193},
        {"ill", [] { raise(SIGILL); }, -1, "SIGILL: illegal instruction", 193},
        {"unknown", [] { tamso_catch_signal(SIGUSR1); }, -1, "unknown signal 10", 193},
        // A fault after the exit status was settled keeps that status.
        {"after exit 0", real_segfault, 0, "SIGSEGV: segmentation violation", 0},
        {"after exit 7", real_segfault, 7, "SIGSEGV: segmentation violation", 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int status = in_child([&] {
            // The cases share one directory, so each truncates the log; otherwise lines[0] would
            // still come from the first case.
            if (diagnostics_setup(STDERR_TRUNCATE, "stdout", "stderr")) return 1;
            if (c.exit_code >= 0) set_crash_exit_code(c.exit_code);
            c.crash();
            // Reached only if the crash came back; 2 matches no expected status, so that shows as
            // a failure.
            return 2;
        });
        expect_exit(status, c.status);
        std::vector<std::string> lines = lines_of(read_file(dir / "stderr.txt"));
        // Makes sure that the fixed lines can be indexed before the frame count is known.
        ASSERT_GE(lines.size(), 4u);
        EXPECT_EQ(lines[0], c.first_line);
        std::smatch m;
        // m refers to the text of lines[1] without copying it, so lines must stay unchanged while
        // m is used.
        ASSERT_TRUE(std::regex_match(lines[1], m, std::regex(R"(Stack trace \((\d+) frames\):)")))
            << lines[1];
        size_t frames = std::stoul(m[1]);
        EXPECT_GT(frames, 0u);
        // The frames are surrounded by four lines: the signal, the head, a blank one and
        // "Exiting...". With 5 frames there are 9 lines, the frames at 2 to 6, the blank at 7 and
        // the last at 8.
        ASSERT_EQ(lines.size(), frames + 4);
        // The handler's own frame is named: it is exported.
        bool named = false;
        for (size_t i = 2; i < frames + 2; ++i) named |= lines[i].find("tamso_catch_signal") != std::string::npos;
        EXPECT_TRUE(named);
        EXPECT_EQ(lines[frames + 2], "");
        EXPECT_EQ(lines[frames + 3], "Exiting...");
    }
}

}  // namespace
