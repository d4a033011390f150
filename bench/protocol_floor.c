/* The least that the client's protocol costs any process: a thread that
 * wakes every 0.1 s, a SIGALRM every 0.1 s with an empty handler, and a
 * one-second loop, with nothing else to do. The wrapper's bench runs it
 * beside the wrapper as the floor of the wrapper's own cost.
 *   protocol_floor [SECONDS]   (default 60) */
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

static void on_alarm(int sig) {
    (void)sig;
}

static void* every_tenth(void* unused) {
    (void)unused;
    struct timespec tenth = {0, 100000000};
    for (;;) nanosleep(&tenth, NULL);
    return NULL;
}

int main(int argc, char** argv) {
    int seconds = argc > 1 ? atoi(argv[1]) : 60;
    sigset_t alarm_only, old;
    sigemptyset(&alarm_only);
    sigaddset(&alarm_only, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm_only, &old);  /* the alarm lands on the loop's thread */
    pthread_t thread;
    if (pthread_create(&thread, NULL, every_tenth, NULL) != 0) return 1;
    pthread_sigmask(SIG_SETMASK, &old, NULL);

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_alarm;
    sa.sa_flags = SA_RESTART;
    sigaction(SIGALRM, &sa, NULL);
    struct itimerval tenth = {{0, 100000}, {0, 100000}};
    setitimer(ITIMER_REAL, &tenth, NULL);

    for (int i = 0; i < seconds; i++) {
        struct timespec left = {1, 0};
        while (nanosleep(&left, &left) != 0) {
        }
    }
    return 0;
}
