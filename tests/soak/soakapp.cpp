// The soak's job program. As a task ("work") it does a number of units of
// work, each recorded once in NAME.log with the process that did it, saves
// its state every few units (NAME.ckpt, the task's checkpoint file) and
// carries on from there when started again; at the end it writes
// NAME.result, whose contents depend only on the salt and the shape. It
// notes in the log what it sees at its start that a sound wrapper never
// lets happen: the task before it unfinished, the wrapper's checkpoint
// saying this task is done, the job already finished. As a daemon it waits
// for SIGTERM and then rewrites its result file, slowly.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/soak/shape.h"

static std::string self;  // the task's name, for messages

[[noreturn]] static void fail(const std::string& what) {
    fprintf(stderr, "soakapp %s: %s: %s\n", self.c_str(), what.c_str(), strerror(errno));
    exit(3);
}

static std::string read_text(const std::string& path) {
    std::string text;
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0 && text.size() < (1u << 20)) text.append(buf, n);
    close(fd);
    return text;
}

static void append_line(const std::string& path, const std::string& line) {
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) fail("can't open " + path);
    std::string text = line + "\n";
    ssize_t n = write(fd, text.data(), text.size());
    if (n != static_cast<ssize_t>(text.size()) || close(fd) != 0) fail("can't write " + path);
}

// Whole or not at all, as a program that saves its state must.
static void replace_file(const std::string& path, const std::string& text) {
    std::string temp = path + ".tmp";
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) fail("can't create " + temp);
    ssize_t n = write(fd, text.data(), text.size());
    if (n != static_cast<ssize_t>(text.size()) || fsync(fd) != 0 || close(fd) != 0) fail("can't write " + temp);
    if (rename(temp.c_str(), path.c_str()) != 0) fail("can't rename " + temp);
}

static std::string last_line(const std::string& text) {
    size_t end = text.size();
    if (end && text[end - 1] == '\n') end--;
    size_t start = text.rfind('\n', end ? end - 1 : 0);
    start = start == std::string::npos || end == 0 ? 0 : start + 1;
    return text.substr(start, end - start);
}

static void pause_ms(int ms) { usleep(static_cast<useconds_t>(ms) * 1000); }

// The unit's value, worked out by a child ("fork"), by a grandchild that
// its parent leaves behind ("double"), or here.
static uint64_t unit_value(const std::string& mode, uint64_t salt, int k) {
    uint64_t v = soak_unit_value(salt, self, k);
    if (mode == "fork") {
        int p[2];
        if (pipe(p)) fail("pipe");
        pid_t pid = fork();
        if (pid < 0) fail("fork");
        if (pid == 0) {
            pause_ms(10);
            ssize_t n = write(p[1], &v, sizeof v);
            _exit(n == sizeof v ? 0 : 1);
        }
        close(p[1]);
        uint64_t got = 0;
        ssize_t n = read(p[0], &got, sizeof got);
        close(p[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        if (n != sizeof got || status != 0) fail("the unit's child failed");
        return got;
    }
    if (mode == "double") {
        std::string file = self + ".unit." + std::to_string(k);
        pid_t pid = fork();
        if (pid < 0) fail("fork");
        if (pid == 0) {
            if (fork() == 0) {
                pause_ms(20);
                replace_file(file, std::to_string(v));
                _exit(0);
            }
            _exit(0);
        }
        waitpid(pid, nullptr, 0);
        for (int i = 0; i < 1000; i++) {
            std::string text = read_text(file);
            if (!text.empty()) {
                unlink(file.c_str());
                return strtoull(text.c_str(), nullptr, 10);
            }
            pause_ms(10);
        }
        errno = ETIMEDOUT;
        fail("the unit's grandchild wrote nothing");
    }
    return v;
}

// work MARK NAME UNITS STEP_MS CKPT_EVERY MODE INDEX [PREVIOUS]
static int work(int argc, char** argv) {
    if (argc < 9) return fprintf(stderr, "soakapp: work needs 7 or 8 values\n"), 2;
    self = argv[3];
    int units = atoi(argv[4]), step_ms = atoi(argv[5]), every = atoi(argv[6]), index = atoi(argv[8]);
    std::string mode = argv[7];
    std::string log = self + ".log", state = self + ".ckpt";
    std::string salt_text = read_text("salt.txt");
    if (salt_text.empty()) {
        errno = ENOENT;
        fail("no salt.txt");
    }
    uint64_t salt = strtoull(salt_text.c_str(), nullptr, 10);

    std::string flags;
    if (argc > 9 && last_line(read_text(std::string(argv[9]) + ".log")).rfind("done", 0) != 0) flags += " early";
    std::string checkpoint = read_text("wrapper_checkpoint.txt");
    if (!checkpoint.empty() && atoi(checkpoint.c_str()) > index) flags += " rerun";
    if (access("tamso_finish_called", F_OK) == 0) flags += " afterfinish";
    int next = atoi(read_text(state).c_str());
    std::string pid = std::to_string(getpid());
    append_line(log, "start " + pid + " " + std::to_string(next) + flags);

    if (mode == "orphan" && fork() == 0) {
        // A worker its task leaves behind: the wrapper must end it with
        // the task. It gives up by itself after two minutes.
        if (fork() == 0) {
            for (int i = 0; i < 1200; i++) pause_ms(100);
        }
        _exit(0);
    }
    for (int k = next; k < units; k++) {
        pause_ms(step_ms);
        uint64_t v = unit_value(mode, salt, k);
        append_line(log, "unit " + std::to_string(k) + " " + pid + " " + std::to_string(v));
        append_line(self + ".frac", std::to_string((k + 1.0) / units));
        if ((k + 1) % every == 0 || k + 1 == units) {
            append_line(log, "ckpt " + std::to_string(k + 1) + " " + pid);
            replace_file(state, std::to_string(k + 1));
        }
    }
    replace_file(self + ".result", soak_result(salt, self, units));
    append_line(log, "done " + pid);
    while (wait(nullptr) > 0) {
    }
    return 0;
}

static volatile sig_atomic_t stop;

static void on_term(int) { stop = 1; }

// daemon MARK NAME
static int daemon_main(int argc, char** argv) {
    if (argc < 4) return fprintf(stderr, "soakapp: daemon needs 2 values\n"), 2;
    self = argv[3];
    signal(SIGTERM, on_term);
    while (!stop) pause_ms(20);
    // Rewritten in two parts, as a program that writes a report as it
    // stops would: whoever packs it must wait for the daemon to end.
    std::string path = self + ".result", text = soak_daemon_result(self);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) fail("can't open " + path);
    size_t half = text.size() / 2;
    bool ok = write(fd, text.data(), half) == static_cast<ssize_t>(half);
    pause_ms(50);
    ok = ok && write(fd, text.data() + half, text.size() - half) == static_cast<ssize_t>(text.size() - half);
    if (!ok || close(fd) != 0) fail("can't write " + path);
    return 0;
}

int main(int argc, char** argv) {
    std::string what = argc > 1 ? argv[1] : "";
    if (what == "work") return work(argc, argv);
    if (what == "daemon") return daemon_main(argc, argv);
    fprintf(stderr, "usage: soakapp work MARK NAME UNITS STEP_MS CKPT_EVERY MODE INDEX [PREVIOUS]\n"
                    "       soakapp daemon MARK NAME\n");
    return 2;
}
