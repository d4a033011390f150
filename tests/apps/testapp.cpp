// The fixture program that tests run as a task. Its options are actions,
// done one after the other in the order given; see usage() below.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

static void usage() {
    puts(
        "usage: testapp [ACTION...]   actions run in the order given\n"
        "  --sleep S               sleep S seconds (fractions allowed), rewriting the\n"
        "                          checkpoint file meanwhile if one was set\n"
        "  --burn S                use S seconds of CPU time\n"
        "  --exit N                exit at once with code N (default at the end: 0)\n"
        "  --fraction FILE X       append the line X to FILE (a fraction-done report)\n"
        "  --checkpoint FILE N     from now on, rewrite FILE every N seconds while sleeping\n"
        "  --write FILE TEXT       write TEXT and a newline to FILE (replacing it)\n"
        "  --pid-file FILE         write this process's id to FILE\n"
        "  --ignore-term           ignore SIGTERM (children inherit it)\n"
        "  --children N            fork N children that run the remaining actions; this\n"
        "                          process waits for them all and then exits 0\n"
        "  --print-args            print each argument as \"arg[I]=TEXT\"\n"
        "  --print-env             print each environment entry as \"env:ENTRY\"\n"
        "  --print-cwd             print \"cwd:DIR\"\n"
        "  --print-nice            print \"nice:N\"\n"
        "  --help                  this text\n"
        "Printing goes to standard output. Other arguments are passed over, so a\n"
        "task can be given anything to print with --print-args.");
}

static double now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

static double cpu_now() {
    struct timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

static void write_text(const char* path, const char* mode, const std::string& text) {
    FILE* f = fopen(path, mode);
    if (!f) {
        fprintf(stderr, "testapp: can't open %s: %s\n", path, strerror(errno));
        exit(2);
    }
    fprintf(f, "%s\n", text.c_str());
    fclose(f);
}

static std::string checkpoint_file;
static double checkpoint_period = 0;
static double next_checkpoint = 0;
static int checkpoints_written = 0;

static void sleep_for(double seconds) {
    double until = now() + seconds;
    while (now() < until) {
        if (!checkpoint_file.empty() && now() >= next_checkpoint) {
            write_text(checkpoint_file.c_str(), "w", std::to_string(++checkpoints_written));
            next_checkpoint = now() + checkpoint_period;
        }
        double left = until - now();
        usleep(static_cast<useconds_t>((left < 0.05 ? left : 0.05) * 1e6) + 1);
    }
}

static void burn(double seconds) {
    double until = cpu_now() + seconds;
    volatile unsigned long x = 0;
    while (cpu_now() < until) {
        for (int i = 0; i < 100000; i++) x = x + i;
    }
}

// Returns in each of the n children, which go on with the remaining
// actions; the parent waits for all of them and exits.
static void fork_children(int n) {
    for (int i = 0; i < n; i++) {
        pid_t pid = fork();
        if (pid < 0) {
            perror("testapp: fork");
            exit(2);
        }
        if (pid == 0) return;
    }
    while (wait(nullptr) > 0 || errno == EINTR) {
    }
    exit(0);
}

int main(int argc, char** argv) {
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto arg = [&](int k) -> const char* {
            if (i + k >= argc) {
                fprintf(stderr, "testapp: %s needs %d value(s)\n", a.c_str(), k);
                exit(2);
            }
            return argv[i + k];
        };
        if (a == "--help") {
            usage();
            return 0;
        } else if (a == "--sleep") {
            sleep_for(atof(arg(1)));
            i += 1;
        } else if (a == "--burn") {
            burn(atof(arg(1)));
            i += 1;
        } else if (a == "--exit") {
            fflush(stdout);
            return atoi(arg(1));
        } else if (a == "--fraction") {
            write_text(arg(1), "a", arg(2));
            i += 2;
        } else if (a == "--checkpoint") {
            checkpoint_file = arg(1);
            checkpoint_period = atof(arg(2));
            next_checkpoint = now() + checkpoint_period;
            i += 2;
        } else if (a == "--write") {
            write_text(arg(1), "w", arg(2));
            i += 2;
        } else if (a == "--pid-file") {
            write_text(arg(1), "w", std::to_string(getpid()));
            i += 1;
        } else if (a == "--ignore-term") {
            signal(SIGTERM, SIG_IGN);
        } else if (a == "--children") {
            int n = atoi(arg(1));
            i += 1;
            fflush(stdout);
            fork_children(n);
        } else if (a == "--print-args") {
            for (int k = 0; k < argc; k++) printf("arg[%d]=%s\n", k, argv[k]);
        } else if (a == "--print-env") {
            for (char** e = environ; *e; e++) printf("env:%s\n", *e);
        } else if (a == "--print-cwd") {
            char cwd[4096];
            printf("cwd:%s\n", getcwd(cwd, sizeof cwd) ? cwd : "?");
        } else if (a == "--print-nice") {
            errno = 0;
            printf("nice:%d\n", getpriority(PRIO_PROCESS, 0));
        }
        fflush(stdout);
    }
    return 0;
}
