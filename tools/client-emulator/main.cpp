// client-emulator: the client's side of the protocol, as a tool. It prepares
// a slot, creates the shared block, writes init_data.xml, runs the wrapper
// there with heartbeats and scripted requests, and reports what happened.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>
#include <sys/prctl.h>
#include <unistd.h>

#include "support/version.h"
#include "tools/client-emulator/options.h"
#include "tools/client-emulator/plot.h"
#include "tools/client-emulator/record.h"
#include "tools/client-emulator/session.h"
#include "tools/client-emulator/summary.h"
#include "tools/client-emulator/slot.h"
#include "tools/client-emulator/terminal.h"
#include "tools/jobcheck/check.h"

static void on_signal(int) { emulator_interrupted = true; }

static void catch_stop_signals() {
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(sig, &sa, nullptr);
    // A closed output must not kill the emulator and leave the job running.
    signal(SIGPIPE, SIG_IGN);
}

static int write_text(const std::string& path, const std::string& text) {
    FILE* f = fopen(path.c_str(), "w");
    if (!f) return 1;
    bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    return (fclose(f) == 0 && ok) ? 0 : 1;
}

static int usage_error(const std::string& error) {
    fprintf(stderr, "client-emulator: %s\n", error.c_str());
    return 2;
}

// The files the job created: in the slot at the end, not there at the start.
static std::vector<std::string> created(const std::vector<std::string>& before,
                                        const std::vector<std::string>& after) {
    std::vector<std::string> out;
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(out));
    return out;
}

// However main ends, the shared block goes; so does a slot the emulator
// made, unless the run left it for the user to look at.
struct SLOT_CLEANUP {
    SLOT& slot;
    bool keep_slot = false;
    ~SLOT_CLEANUP() {
        remove_block(slot);
        if (slot.temporary && !keep_slot) remove_slot(slot);
    }
};

// The job folder's findings, as jobcheck prints them; true when there are
// errors and the job is not to start.
static bool check_before_start(const EMULATOR_OPTIONS& opts) {
    std::vector<JOB_FINDING> findings;
    if (opts.no_check || check_job(opts.job_dir, findings)) return false;
    for (const JOB_FINDING& f : findings) printf("%s\n", finding_line(f).c_str());
    if (!findings.empty()) printf("%s\n", verdict_line(opts.job_dir, findings).c_str());
    fflush(stdout);
    if (!count_errors(findings)) return false;
    fprintf(stderr, "client-emulator: the job has errors; not started (--no-check starts it unchecked)\n");
    return true;
}

int main(int argc, char** argv) {
    EMULATOR_OPTIONS opts;
    std::string error, wrapper;
    if (parse_options(argc, argv, opts, error)) return usage_error(error);
    if (opts.help) {
        fputs(usage_text(), stdout);
        return 0;
    }
    if (opts.version) {
        printf("client-emulator %s\n", TAMSO_VERSION);
        return 0;
    }
    // The job folder first: it is what the user is trying out.
    if (check_job_dir(opts.job_dir, error) || find_wrapper(opts.wrapper, wrapper, error))
        return usage_error(error);
    if (check_before_start(opts)) return 2;
    // Orphans of the job become ours, so none can outlive the run unseen.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    catch_stop_signals();

    SLOT slot;
    SLOT_CLEANUP cleanup{slot};
    if (prepare_slot(opts, slot, error) || create_block(slot, error) || write_init_data(opts, slot, error))
        return usage_error(error);
    printf("slot: %s\n", slot.dir.c_str());
    fflush(stdout);

    std::vector<std::string> before = list_slot(slot.dir);
    DISPLAY display;
    display.live = isatty(1);
    display.keys = display.live && terminal_keys_begin();
    RUN_RECORD rec;
    int rc = run_job(opts, slot, wrapper, display, rec, error);
    terminal_restore();
    if (rc) return usage_error(error);
    rec.created_files = created(before, list_slot(slot.dir));
    rec.meaning = exit_meaning(rec);

    fputs(summary_text(rec, display.live ? terminal_width() : 0).c_str(), stdout);
    rc = rec.exit_status;
    for (auto [path, text] : {std::pair{opts.json_file, &record_json}, std::pair{opts.plot_file, &plot_svg}}) {
        if (!path.empty() && write_text(path, text(rec))) {
            fprintf(stderr, "client-emulator: can't write %s\n", path.c_str());
            rc = 2;
        }
    }
    // A slot of our own making is litter once the job finished; after
    // anything else (a quit, a temporary exit) it is what the user will
    // want to look at.
    cleanup.keep_slot = !(rec.exit_status == 0 && rec.have_finish_marker && !opts.keep);
    if (slot.temporary && cleanup.keep_slot) printf("slot kept: %s\n", slot.dir.c_str());
    else if (slot.temporary) printf("slot removed (--keep keeps it)\n");
    fflush(stdout);
    return rc;
}
