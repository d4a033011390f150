// client-emulator: the client's side of the protocol, as a tool. It prepares
// a slot, creates the shared block, writes init_data.xml, runs the wrapper
// there with heartbeats and scripted requests, and reports what happened.
#include <csignal>
#include <cstdio>
#include <string>
#include <sys/prctl.h>
#include <unistd.h>

#include "tools/client-emulator/options.h"
#include "tools/client-emulator/record.h"
#include "tools/client-emulator/session.h"
#include "tools/client-emulator/slot.h"

static void on_signal(int) { emulator_interrupted = true; }

static void catch_stop_signals() {
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
}

static int write_json(const std::string& path, const RUN_RECORD& rec) {
    FILE* f = fopen(path.c_str(), "w");
    if (!f) return 1;
    std::string text = record_json(rec);
    bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    return (fclose(f) == 0 && ok) ? 0 : 1;
}

int main(int argc, char** argv) {
    EMULATOR_OPTIONS opts;
    std::string error;
    if (parse_options(argc, argv, opts, error)) {
        bool help = argc > 1 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h");
        fprintf(help ? stdout : stderr, "%s%s", help ? "" : "client-emulator: ", error.c_str());
        if (!help && error.back() != '\n') fputc('\n', stderr);
        return help ? 0 : 2;
    }
    std::string wrapper = find_wrapper(opts.wrapper);
    if (access(wrapper.c_str(), X_OK)) {
        fprintf(stderr, "client-emulator: can't start the wrapper %s: not an executable file\n", wrapper.c_str());
        return 2;
    }
    // Orphans of the job become ours, so none can outlive the run unseen.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    catch_stop_signals();

    SLOT slot;
    if (prepare_slot(opts, slot, error) || create_block(slot, error) || write_init_data(opts, slot, error)) {
        fprintf(stderr, "client-emulator: %s\n", error.c_str());
        remove_block(slot);
        return 2;
    }
    printf("slot: %s\n", slot.dir.c_str());
    fflush(stdout);

    RUN_RECORD rec;
    run_job(opts, slot, wrapper, rec);
    remove_block(slot);

    printf("exit status: %d\n", rec.exit_status);
    if (!opts.json_file.empty() && write_json(opts.json_file, rec)) {
        fprintf(stderr, "client-emulator: can't write %s\n", opts.json_file.c_str());
        return 2;
    }
    return rec.exit_status;
}
