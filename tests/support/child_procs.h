// Small process trees for the process-table tests: children forked from the
// test itself, reporting through pipes, killed and reaped at the end.
#pragma once

#include <csignal>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "tests/testing.h"

// Forks a child that runs body and then waits for signals until it dies.
inline pid_t spawn(const std::function<void()>& body) {
    pid_t pid = fork();
    if (pid == 0) {
        body();
        for (;;) pause();
    }
    return pid;
}

struct Pipe {
    int fd[2] = {-1, -1};
    Pipe() {
        if (pipe(fd) != 0) fd[0] = fd[1] = -1;
    }
    ~Pipe() {
        close(fd[0]);
        close(fd[1]);
    }
    void send_int(int v) const {
        if (write(fd[1], &v, sizeof v) != sizeof v) _exit(3);
    }
    // -1 when nothing came within the timeout.
    int receive_int(int timeout_ms = 20000) const {
        struct pollfd p = {fd[0], POLLIN, 0};
        int v = -1;
        if (poll(&p, 1, timeout_ms) != 1 || read(fd[0], &v, sizeof v) != sizeof v) return -1;
        return v;
    }
    // Everything written so far, after a short wait for more.
    std::string drain(int quiet_ms = 300) const {
        std::string got;
        struct pollfd p = {fd[0], POLLIN, 0};
        char c;
        while (poll(&p, 1, quiet_ms) == 1 && read(fd[0], &c, 1) == 1) got += c;
        return got;
    }
};

inline double own_cpu_time() {
    struct timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

inline void burn_cpu(double seconds) {
    double until = own_cpu_time() + seconds;
    volatile unsigned long x = 0;
    while (own_cpu_time() < until) {
        for (int i = 0; i < 100000; i++) x = x + i;
    }
}

// Kills what a test started; direct children are reaped.
struct Reaper {
    std::vector<pid_t> pids;
    void add(pid_t pid) { pids.push_back(pid); }
    ~Reaper() {
        for (pid_t pid : pids) kill(pid, SIGKILL);
        for (pid_t pid : pids) waitpid(pid, nullptr, 0);
    }
};
