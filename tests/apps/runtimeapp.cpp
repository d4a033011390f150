// A small application on the runtime, driven by its arguments, for tests
// that play the client. Start-up first, then the actions in order:
//
//   --init default|forked|NAMES  tamso_init_default, tamso_init_forked, or
//                                tamso_init_with_options with the options
//                                named in a comma-separated list
//   --fraction F                 tamso_set_fraction_done
//   --report CPU CKPT FRACTION   tamso_report_app_status; prints "report RC"
//   --report-full CPU CKPT FRACTION PID SENT RECEIVED
//   --enter, --leave             the critical section
//   --sleep S                    tamso_sleep
//   --count S                    prints "count N" every 0.2 s for S seconds
//   --spin S                     burns S seconds of CPU
//   --status                     prints the CLIENT_STATUS fields
//   --wait-status FIELD S        waits up to S seconds for FIELD to be 1
//   --checkpoints S              for S seconds: prints "checkpoint T" at each
//                                due checkpoint (T seconds since start-up)
//                                and completes it
//   --min-period N               tamso_set_min_checkpoint_period
//   --standalone                 prints "standalone 0|1"
//   --finish N                   tamso_finish
//   --finish-message N MSG notice|plain
//   --temporary-exit N REASON|- notice|plain   prints "temporary RC" if it returns
//   --print-pid                  prints "pid P"
//   --exit N                     exit(N)
//   --trickle-up VARIETY TEXT    prints "trickle RC"
//   --upload NAME                tamso_upload_file; prints "upload RC"
//   --wait-upload NAME S         waits up to S seconds for a reported status;
//                                prints "upload_status NAME STATUS"
//   --wait-trickle-down S        polls for a trickle-down file up to S seconds;
//                                prints "trickle_down NAME" or "trickle_down none"
//   --network                    tamso_request_network
//   --wait-network S             waits up to S seconds for the grant;
//                                prints "network_pending N"
//   --graphics URL ADDR          prints "graphics RC RC"
//   --callback                   a timer callback that prints "callback"
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "runtime/runtime.h"
#include "runtime/services.h"
#include "support/errors.h"
#include "support/procs.h"

static double started;

static void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
static void say(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    vprintf(format, ap);
    va_end(ap);
    putchar('\n');
    fflush(stdout);
}

static int init(const char* how) {
    if (!strcmp(how, "default")) return tamso_init_default();
    if (!strcmp(how, "forked")) return tamso_init_forked();
    RUNTIME_OPTIONS o = {};
    std::string names = std::string(",") + how + ",";
    auto has = [&](const char* name) {
        return names.find(std::string(",") + name + ",") != std::string::npos;
    };
    o.slot_owner = has("slot_owner");
    o.watch_heartbeat = has("watch_heartbeat");
    o.obey_control = has("obey_control");
    o.send_status = has("send_status");
    o.enforce_control = has("enforce_control");
    o.fork_monitor = has("fork_monitor");
    o.control_descendants = has("control_descendants");
    return tamso_init_with_options(o);
}

static void print_status() {
    CLIENT_STATUS s;
    tamso_get_status(s);
    say("status no_heartbeat=%d suspended=%d quit=%d reread=%d abort=%d wss=%g max_wss=%g "
        "network_suspended=%d",
        s.no_heartbeat, s.suspended, s.quit_request, s.reread_init_data, s.abort_request, s.wss,
        s.max_wss, s.network_suspended);
}

static int field(const CLIENT_STATUS& s, const char* name) {
    if (!strcmp(name, "no_heartbeat")) return s.no_heartbeat;
    if (!strcmp(name, "suspended")) return s.suspended;
    if (!strcmp(name, "quit")) return s.quit_request;
    if (!strcmp(name, "abort")) return s.abort_request;
    if (!strcmp(name, "reread")) return s.reread_init_data;
    return s.network_suspended;
}

static void wait_status(const char* name, double seconds) {
    double end = wall_clock_time() + seconds;
    CLIENT_STATUS s;
    while (tamso_get_status(s), !field(s, name) && wall_clock_time() < end) tamso_sleep(0.05);
    print_status();
}

static void count(double seconds) {
    double end = wall_clock_time() + seconds;
    for (int n = 0; wall_clock_time() < end; n++) {
        say("count %d", n);
        tamso_sleep(0.2);
    }
}

static void spin(double seconds) {
    double end = wall_clock_time() + seconds;
    volatile double x = 0;
    while (wall_clock_time() < end) x = x + 1;
}

static void checkpoints(double seconds) {
    double end = wall_clock_time() + seconds;
    while (wall_clock_time() < end) {
        if (tamso_checkpoint_due()) {
            say("checkpoint %.1f", wall_clock_time() - started);
            tamso_checkpoint_completed();
        }
        tamso_sleep(0.1);
    }
}

static void wait_upload(const char* name, double seconds) {
    double end = wall_clock_time() + seconds;
    while (tamso_upload_status(name) == ERR_NOT_FOUND && wall_clock_time() < end) tamso_sleep(0.05);
    say("upload_status %s %d", name, tamso_upload_status(name));
}

static void wait_trickle_down(double seconds) {
    double end = wall_clock_time() + seconds;
    char name[256];
    while (!tamso_receive_trickle_down(name, sizeof name)) {
        if (wall_clock_time() > end) return say("trickle_down none");
        tamso_sleep(0.05);
    }
    say("trickle_down %s", name);
}

static void wait_network(double seconds) {
    double end = wall_clock_time() + seconds;
    while (tamso_network_pending() && wall_clock_time() < end) tamso_sleep(0.05);
    say("network_pending %d", tamso_network_pending());
}

static void print_callback() { say("callback"); }

int main(int argc, char** argv) {
    int i = 1;
    started = wall_clock_time();
    if (i + 1 < argc && !strcmp(argv[i], "--init")) {
        int rc = init(argv[i + 1]);
        say("init %d", rc);
        if (rc) return 2;
        i += 2;
    }
    for (; i < argc; i++) {
        std::string a = argv[i];
        auto num = [&](int k) { return atof(argv[i + k]); };
        if (a == "--fraction") {
            tamso_set_fraction_done(num(1));
            i += 1;
        } else if (a == "--report") {
            say("report %d", tamso_report_app_status(num(1), num(2), num(3)));
            i += 3;
        } else if (a == "--report-full") {
            say("report %d", tamso_report_app_status_full(num(1), num(2), num(3), atoi(argv[i + 4]),
                                                          num(5), num(6)));
            i += 6;
        } else if (a == "--enter") {
            tamso_enter_critical_section();
        } else if (a == "--leave") {
            tamso_leave_critical_section();
            say("left");
        } else if (a == "--sleep") {
            tamso_sleep(num(1));
            i += 1;
        } else if (a == "--count") {
            count(num(1));
            i += 1;
        } else if (a == "--spin") {
            spin(num(1));
            i += 1;
        } else if (a == "--status") {
            print_status();
        } else if (a == "--wait-status") {
            wait_status(argv[i + 1], num(2));
            i += 2;
        } else if (a == "--checkpoints") {
            checkpoints(num(1));
            i += 1;
        } else if (a == "--min-period") {
            tamso_set_min_checkpoint_period(atoi(argv[i + 1]));
            i += 1;
        } else if (a == "--standalone") {
            say("standalone %d", (int)tamso_is_standalone());
        } else if (a == "--finish") {
            tamso_finish(atoi(argv[i + 1]));
        } else if (a == "--finish-message") {
            tamso_finish_message(atoi(argv[i + 1]), argv[i + 2], !strcmp(argv[i + 3], "notice"));
        } else if (a == "--temporary-exit") {
            const char* reason = strcmp(argv[i + 2], "-") ? argv[i + 2] : nullptr;
            say("temporary %d", tamso_exit_temporarily(atoi(argv[i + 1]), reason,
                                                       !strcmp(argv[i + 3], "notice")));
            i += 3;
        } else if (a == "--print-pid") {
            say("pid %d", (int)getpid());
        } else if (a == "--exit") {
            exit(atoi(argv[i + 1]));
        } else if (a == "--trickle-up") {
            say("trickle %d", tamso_send_trickle_up(argv[i + 1], argv[i + 2]));
            i += 2;
        } else if (a == "--upload") {
            say("upload %d", tamso_upload_file(argv[i + 1]));
            i += 1;
        } else if (a == "--wait-upload") {
            wait_upload(argv[i + 1], num(2));
            i += 2;
        } else if (a == "--wait-trickle-down") {
            wait_trickle_down(num(1));
            i += 1;
        } else if (a == "--network") {
            tamso_request_network();
        } else if (a == "--wait-network") {
            wait_network(num(1));
            i += 1;
        } else if (a == "--graphics") {
            say("graphics %d %d", tamso_set_web_graphics_url(argv[i + 1]),
                tamso_set_remote_desktop_addr(argv[i + 2]));
            i += 2;
        } else if (a == "--callback") {
            tamso_register_timer_callback(print_callback);
        } else {
            fprintf(stderr, "runtimeapp: unknown action %s\n", argv[i]);
            return 2;
        }
    }
    return 0;
}
