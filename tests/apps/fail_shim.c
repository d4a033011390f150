// Loaded with LD_PRELOAD: makes the calls named in FAIL_SHIM_CALLS (a
// comma-separated list of pthread_create, sigaction and setitimer) fail, so
// that a test can see how the runtime reports what a sound machine never
// refuses. sigaction fails for SIGALRM only: the crash handlers and the
// sanitizers install others. Every other call goes to the C library.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>

static int failing(const char* call) {
    const char* list = getenv("FAIL_SHIM_CALLS");
    size_t n = strlen(call);
    for (const char* p = list; p && (p = strstr(p, call)); p += n) {
        if ((p == list || p[-1] == ',') && (p[n] == 0 || p[n] == ',')) return 1;
    }
    return 0;
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
    static int (*real)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    if (failing("pthread_create")) return EAGAIN;
    if (!real) real = (int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*))dlsym(RTLD_NEXT, "pthread_create");
    return real(thread, attr, start, arg);
}

int sigaction(int signal, const struct sigaction* act, struct sigaction* old) {
    static int (*real)(int, const struct sigaction*, struct sigaction*);
    if (signal == SIGALRM && act && failing("sigaction")) {
        errno = EINVAL;
        return -1;
    }
    if (!real) real = (int (*)(int, const struct sigaction*, struct sigaction*))dlsym(RTLD_NEXT, "sigaction");
    return real(signal, act, old);
}

int setitimer(__itimer_which_t which, const struct itimerval* value, struct itimerval* old) {
    static int (*real)(__itimer_which_t, const struct itimerval*, struct itimerval*);
    if (failing("setitimer")) {
        errno = EINVAL;
        return -1;
    }
    if (!real) real = (int (*)(__itimer_which_t, const struct itimerval*, struct itimerval*))dlsym(RTLD_NEXT, "setitimer");
    return real(which, value, old);
}
