#include "tools/client-emulator/terminal.h"

#include <csignal>
#include <cstdlib>
#include <initializer_list>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

static struct termios saved;
static volatile sig_atomic_t raw_on = 0;

static void enter_raw() {
    struct termios raw = saved;
    // Signals from the keyboard (Ctrl-C, Ctrl-Z) still work.
    raw.c_lflag &= ~(ICANON | ECHO);
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(0, TCSANOW, &raw) == 0) raw_on = 1;
}

void terminal_restore() {
    if (!raw_on) return;
    tcsetattr(0, TCSANOW, &saved);
    raw_on = 0;
}

// A crash must not leave the terminal without echo: restore, then die of
// the same signal (the handler was reset on entry).
static void on_fatal(int sig) {
    terminal_restore();
    raise(sig);
}

// Ctrl-Z: the shell gets its terminal back as it was; on fg, raw again.
static void on_stop(int) {
    terminal_restore();
    signal(SIGTSTP, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTSTP);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(SIGTSTP);
    // Continued here.
    struct sigaction sa = {};
    sa.sa_handler = on_stop;
    sigaction(SIGTSTP, &sa, nullptr);
    enter_raw();
}

bool terminal_keys_begin() {
    // In the background, reading the terminal would stop this process.
    if (!isatty(0) || tcgetpgrp(0) != getpgrp() || tcgetattr(0, &saved)) return false;
    atexit(terminal_restore);
    struct sigaction sa = {};
    sa.sa_handler = on_fatal;
    sa.sa_flags = SA_RESETHAND;
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigaction(sig, &sa, nullptr);
    sa.sa_handler = on_stop;
    sa.sa_flags = 0;
    sigaction(SIGTSTP, &sa, nullptr);
    enter_raw();
    return raw_on;
}

int terminal_key() {
    unsigned char c;
    return raw_on && read(0, &c, 1) == 1 ? c : -1;
}

int terminal_width() {
    struct winsize ws;
    if (ioctl(1, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return 80;
}
