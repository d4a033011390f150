#include <gtest/gtest.h>
#include <sys/time.h>

#include "child_procs.h"
#include "support/procs.h"

static void on_alarm(int) {}

TEST(SlowSleep, SignalsDoNotShortenTheWait) {
    struct sigaction sa = {};
    sa.sa_handler = on_alarm;  // no SA_RESTART: every alarm cuts a sleep short
    sigaction(SIGALRM, &sa, nullptr);
    struct itimerval every_tenth = {{0, 100000}, {0, 100000}};
    setitimer(ITIMER_REAL, &every_tenth, nullptr);

    double start = wall_clock_time();
    tamso_sleep(3);
    double took = wall_clock_time() - start;
    struct itimerval off = {};
    setitimer(ITIMER_REAL, &off, nullptr);
    EXPECT_GE(took, 2.95);
    EXPECT_LT(took, 4);
}

// Each process writes its letter into the pipe for every SIGTERM it gets.
static int report_fd = -1;
static char report_letter = '?';
static void on_term(int) {
    if (write(report_fd, &report_letter, 1) != 1) _exit(3);
}

static void count_terms(int fd, char letter) {
    report_fd = fd;
    report_letter = letter;
    struct sigaction sa = {};
    sa.sa_handler = on_term;
    sigaction(SIGTERM, &sa, nullptr);
}

TEST(SlowKillProcessTree, StubbornTaskGetsTenSecondsThenEveryoneIsSignalledAgain) {
    Reaper reaper;
    Pipe ready, terms;
    pid_t task = spawn([&] {
        count_terms(terms.fd[1], 'B');
        pid_t child = spawn([&] { count_terms(terms.fd[1], 'C'); ready.send_int(0); });
        ready.send_int(child);
    });
    reaper.add(task);
    int child = ready.receive_int();
    ASSERT_GT(child, 0);
    reaper.add(child);
    ASSERT_EQ(ready.receive_int(), 0);

    double start = wall_clock_time();
    kill_process_tree(getpid(), task);
    double took = wall_clock_time() - start;
    EXPECT_GE(took, 9.5);
    EXPECT_LT(took, 13);
    std::string got = terms.drain();
    // B: the first SIGTERM, then the last round twice (old list, new list); C: the last round
    // twice. The two rounds follow each other at once, and a signal sent while the same one is
    // still pending is merged with it, so each may arrive once only.
    long b = std::count(got.begin(), got.end(), 'B'), c = std::count(got.begin(), got.end(), 'C');
    EXPECT_TRUE(b == 2 || b == 3) << got;
    EXPECT_TRUE(c == 1 || c == 2) << got;
}
