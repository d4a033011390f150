// The fixture program that tests run as a task. Its options are actions,
// done one after the other in the order given; see usage() below.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Plays a script from the command line: main reads argv from left to right and carries out each
// recognised option before it looks at the next. Options that only set something up, such as the
// checkpoint file or the CPU report path, store it in file-scope variables, so they must come
// before the action they affect. Some actions fork, and whichever process returns from them goes
// on with the rest of argv, with its own copy of those variables. Standard output is flushed
// before such a fork, or a child would print the parent's buffered text a second time.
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
        "  --detach                fork a worker that forks again, calls setsid() and runs\n"
        "                          the remaining actions; this process runs them too\n"
        "  --hop S                 for S seconds, move to a new process 20 times a second\n"
        "                          (fork, the parent exits at once); the last goes on\n"
        "  --fork-loop S           for S seconds, fork a child every 0.1 s that burns 0.5 s\n"
        "                          of CPU and exits; then wait for them all\n"
        "  --cpu-on-term FILE      on SIGTERM, write this process's CPU seconds (user plus\n"
        "                          system) to FILE and exit 0\n"
        "  --burn-system S         use S seconds of CPU time, most of it in the kernel\n"
        "  --print-cpu             print \"cpu:SECONDS\", user plus system, of this process\n"
        "                          and the children it waited for\n"
        "  --print-args            print each argument as \"arg[I]=TEXT\"\n"
        "  --print-env             print each environment entry as \"env:ENTRY\"\n"
        "  --print-cwd             print \"cwd:DIR\"\n"
        "  --print-nice            print \"nice:N\"\n"
        "  --help                  this text\n"
        "Printing goes to standard output. Other arguments are passed over, so a\n"
        "task can be given anything to print with --print-args.");
}

// Monotonic time, so a change of the system clock neither shortens nor stretches a loop. Forked
// processes read the same clock, which lets a deadline computed before a fork hold after it.
static double now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// CPU time of this process alone: it stands still during sleep, leaves out children and starts
// again from zero in a forked child.
static double cpu_now() {
    struct timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// The file is opened and closed on each call, so the line has left the stdio buffer when the call
// returns. A file that can't be opened ends the whole program with status 2.
static void write_text(const char* path, const char* mode, const std::string& text) {
    FILE* f = fopen(path, mode);
    if (!f) {
        fprintf(stderr, "testapp: can't open %s: %s\n", path, strerror(errno));
        exit(2);
    }
    fprintf(f, "%s\n", text.c_str());
    fclose(f);
}

// An empty name means that no checkpoints are written.
static std::string checkpoint_file;
static double checkpoint_period = 0;
static double next_checkpoint = 0;
static int checkpoints_written = 0;

// Sleeps in slices of at most 0.05 s, because a checkpoint can fall due in the middle. With a
// period of 1 and a sleep of 2.5 s, the file gets 1 after about one second and 2 after about two.
static void sleep_for(double seconds) {
    double until = now() + seconds;
    while (now() < until) {
        if (!checkpoint_file.empty() && now() >= next_checkpoint) {
            write_text(checkpoint_file.c_str(), "w", std::to_string(++checkpoints_written));
            // Counted from this write, not from the time it was due: checkpoints missed during
            // other actions are not made up in a burst.
            next_checkpoint = now() + checkpoint_period;
        }
        double left = until - now();
        // The cast drops the fraction; the added microsecond keeps a tiny remainder from becoming
        // a sleep of zero.
        usleep(static_cast<useconds_t>((left < 0.05 ? left : 0.05) * 1e6) + 1);
    }
}

static void burn(double seconds) {
    double until = cpu_now() + seconds;
    // Volatile, so that the compiler can't remove the additions as useless.
    volatile unsigned long x = 0;
    while (cpu_now() < until) {
        // A large batch between clock reads keeps the time in user code rather than in the clock
        // call.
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
        // The child leaves the loop here. If it stayed, it would fork too, and 3 rounds would give
        // 8 processes instead of a parent with 3 children.
        if (pid == 0) return;
    }
    // Ends when wait fails for a reason other than a signal, normally because no child is left.
    // With n of 0 that is at once.
    while (wait(nullptr) > 0 || errno == EINTR) {
    }
    exit(0);
}

// With RUSAGE_CHILDREN the sum covers just those children that have ended and been waited for.
static double rusage_seconds(int who) {
    struct rusage ru;
    getrusage(who, &ru);
    return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}

static std::string cpu_file;

static void write_cpu_and_exit(int) {
    char text[64];
    snprintf(text, sizeof text, "%.6f\n", rusage_seconds(RUSAGE_SELF));
    int fd = open(cpu_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ssize_t ignored = write(fd, text, strlen(text));
    (void)ignored;
    // Leaves from inside the signal handler without running exit handlers or flushing stdio.
    _exit(0);
}

// The worker goes on in a new session, a grandchild of ours that its
// parent leaves at once: out of our process group, orphaned.
static void detach() {
    pid_t child = fork();
    if (child < 0) exit(2);
    if (child == 0) {
        // Works because a newly forked child is not a process group leader, which setsid would
        // refuse.
        setsid();
        pid_t worker = fork();
        if (worker != 0) _exit(0);
        return;
    }
    // Reaps the middle process, so it doesn't stay behind as a zombie.
    waitpid(child, nullptr, 0);
}

static void hop(double seconds) {
    for (double until = now() + seconds; now() < until;) {
        pid_t next = fork();
        if (next < 0) exit(2);
        // The old process ends with status 0 while its child carries on, so whoever started it
        // sees it finish although the work continues under another id.
        if (next > 0) _exit(0);
        usleep(50000);
    }
}

static void fork_loop(double seconds) {
    // The pause is in the loop's step, after the fork. One second gives about 10 children, and
    // with enough processors about 5 of them burn at a time.
    for (double until = now() + seconds; now() < until; usleep(100000)) {
        pid_t child = fork();
        if (child < 0) exit(2);
        if (child == 0) {
            burn(0.5);
            _exit(0);
        }
        // Collects the children that have ended, without blocking, so that zombies don't pile up
        // during the loop.
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }
    while (wait(nullptr) > 0 || errno == EINTR) {
    }
}

// Reads of /dev/zero: the copying is the kernel's time.
static void burn_system(double seconds) {
    int fd = open("/dev/zero", O_RDONLY);
    static char buf[1 << 16];
    for (double until = cpu_now() + seconds; cpu_now() < until;) {
        for (int i = 0; i < 100; i++) {
            ssize_t ignored = read(fd, buf, sizeof buf);
            (void)ignored;
        }
    }
    close(fd);
}

int main(int argc, char** argv) {
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // Gives the k-th word after the option, or ends with status 2 if argv is too short. It
        // doesn't advance i: each branch must add the number of values it used, or they would be
        // read as options.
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
            // The first checkpoint is due one full period from now, not at the next sleep.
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
        } else if (a == "--detach") {
            fflush(stdout);
            detach();
        } else if (a == "--hop") {
            fflush(stdout);
            hop(atof(arg(1)));
            i += 1;
        } else if (a == "--fork-loop") {
            fflush(stdout);
            fork_loop(atof(arg(1)));
            i += 1;
        } else if (a == "--cpu-on-term") {
            cpu_file = arg(1);
            i += 1;
            // Installed after cpu_file is set, since the signal may arrive at once and the handler
            // opens that path.
            signal(SIGTERM, write_cpu_and_exit);
        } else if (a == "--burn-system") {
            burn_system(atof(arg(1)));
            i += 1;
        } else if (a == "--print-cpu") {
            printf("cpu:%.6f\n", rusage_seconds(RUSAGE_SELF) + rusage_seconds(RUSAGE_CHILDREN));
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
        // Lets a reader on a pipe see the output of this action while a later one is still
        // sleeping or burning.
        fflush(stdout);
    }
    return 0;
}
