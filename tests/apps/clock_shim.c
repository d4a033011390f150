// Loaded with LD_PRELOAD: steps the wall clock (gettimeofday, time and the
// real-time clocks of clock_gettime) of the program named "wrapper" only, so
// that the client emulator and the tasks keep the true time. The steps are
// read from CLOCK_SHIM_STEPS, "SECONDS:OFFSET,...": from SECONDS after the
// start on, the clock is OFFSET seconds off the true time. "2:-3600,5:3600"
// sets it an hour back at two seconds and an hour ahead at five.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

enum { MAX_STEPS = 8 };

static int (*real_clock_gettime)(clockid_t, struct timespec*);
static int active;
static double start;
static int steps;
static double step_at[MAX_STEPS], step_offset[MAX_STEPS];

static double monotonic_now(void) {
    struct timespec ts;
    real_clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

__attribute__((constructor)) static void load(void) {
    real_clock_gettime = (int (*)(clockid_t, struct timespec*))dlsym(RTLD_NEXT, "clock_gettime");
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return;
    exe[n] = 0;
    const char* name = strrchr(exe, '/');
    active = name && strcmp(name + 1, "wrapper") == 0;
    start = monotonic_now();
    const char* p = getenv("CLOCK_SHIM_STEPS");
    while (p && *p && steps < MAX_STEPS) {
        char* end;
        step_at[steps] = strtod(p, &end);
        if (*end != ':') break;
        step_offset[steps] = strtod(end + 1, &end);
        steps++;
        p = *end == ',' ? end + 1 : NULL;
    }
}

static double offset(void) {
    if (!active) return 0;
    double elapsed = monotonic_now() - start, off = 0;
    for (int i = 0; i < steps; i++)
        if (elapsed >= step_at[i]) off = step_offset[i];
    return off;
}

static void shift(struct timespec* ts) {
    double off = offset();
    time_t whole = (time_t)off;
    ts->tv_sec += whole;
    ts->tv_nsec += (long)((off - whole) * 1e9);
    if (ts->tv_nsec < 0) {
        ts->tv_sec--;
        ts->tv_nsec += 1000000000L;
    } else if (ts->tv_nsec >= 1000000000L) {
        ts->tv_sec++;
        ts->tv_nsec -= 1000000000L;
    }
}

int clock_gettime(clockid_t clock, struct timespec* ts) {
    int rc = real_clock_gettime(clock, ts);
    if (rc == 0 && (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE)) shift(ts);
    return rc;
}

int gettimeofday(struct timeval* restrict tv, void* restrict tz) {
    (void)tz;
    struct timespec ts;
    int rc = clock_gettime(CLOCK_REALTIME, &ts);
    if (rc == 0) {
        tv->tv_sec = ts.tv_sec;
        tv->tv_usec = ts.tv_nsec / 1000;
    }
    return rc;
}

time_t time(time_t* out) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    if (out) *out = ts.tv_sec;
    return ts.tv_sec;
}
