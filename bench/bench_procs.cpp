// The process table scan against ps over the same processes, in one run:
//   per process: procinfo_setup and `ps -e -o pid=,ppid=,utime=,stime=`.
//   the floor beneath both: open, read and close of every /proc/N/stat.
#include <benchmark/benchmark.h>

#include <cctype>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "support/procs.h"

static double time_procinfo(int rounds, size_t& processes) {
    double start = wall_clock_time();
    for (int i = 0; i < rounds; i++) {
        PROC_TABLE table;
        procinfo_setup(table);
        processes = table.size();
        benchmark::DoNotOptimize(table);
    }
    return (wall_clock_time() - start) / rounds;
}

// The floor under any scan: opening, reading and closing every
// /proc/N/stat file, with no parsing and no table.
static double time_floor(int rounds, size_t& processes) {
    double start = wall_clock_time();
    char line[1024];
    for (int i = 0; i < rounds; i++) {
        processes = 0;
        DIR* dir = opendir("/proc");
        if (!dir) return 0;
        while (struct dirent* e = readdir(dir)) {
            if (!isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
            char path[300];
            snprintf(path, sizeof path, "/proc/%s/stat", e->d_name);
            int fd = open(path, O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;
            processes += read(fd, line, sizeof line) > 0;
            close(fd);
        }
        closedir(dir);
    }
    return (wall_clock_time() - start) / rounds;
}

static double time_ps(int rounds, size_t& processes) {
    double start = wall_clock_time();
    for (int i = 0; i < rounds; i++) {
        FILE* ps = popen("ps -e -o pid=,ppid=,utime=,stime=", "r");
        if (!ps) return 0;
        processes = 0;
        char line[256];
        while (fgets(line, sizeof line, ps)) processes++;
        pclose(ps);
    }
    return (wall_clock_time() - start) / rounds;
}

int main() {
    size_t ours = 0, theirs = 0;
    time_procinfo(20, ours);  // warm the caches of /proc
    double scan = time_procinfo(500, ours);
    double ps = time_ps(50, theirs);
    size_t bare = 0;
    double floor = time_floor(500, bare);
    if (ours == 0 || theirs == 0) {
        fprintf(stderr, "bench_procs: no processes seen\n");
        return 1;
    }
    double ours_us = scan / ours * 1e6;
    double theirs_us = ps / theirs * 1e6;
    printf("procinfo_setup: %zu processes, %.2f us per process\n", ours, ours_us);
    printf("ps -e:          %zu processes, %.2f us per process\n", theirs, theirs_us);
    if (bare) printf("floor, open+read+close of each /proc/N/stat: %zu processes, %.2f us per process\n",
                     bare, floor / bare * 1e6);
    printf("ratio procinfo_setup / ps: %.3f (goal <= 0.5; goal <= 5 us per process)\n",
           ours_us / theirs_us);
    return 0;
}
