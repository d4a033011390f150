#include "tools/client-emulator/options.h"

#include <algorithm>
#include <cstdlib>

static const char* control_message(const std::string& name) {
    static const std::pair<const char*, const char*> table[] = {
        {"suspend", "<suspend/>"}, {"resume", "<resume/>"},
        {"quit", "<quit/>"},       {"abort", "<abort/>"},
        {"reread", "<reread_app_info/>"}, {"network", "<network_available/>"},
    };
    for (auto& [n, msg] : table)
        if (name == n) return msg;
    return nullptr;
}

static bool parse_seconds(const std::string& text, double& out) {
    char* end = nullptr;
    out = strtod(text.c_str(), &end);
    return !text.empty() && *end == 0 && out >= 0;
}

const char* usage_text() {
    return "usage: client-emulator [options] JOB_DIR [-- wrapper arguments]\n"
           "  --slot DIR            slot directory (default: a new temporary one)\n"
           "  --link                soft-link files in the slot instead of copies\n"
           "  --wrapper PATH        the wrapper to start (default: the one built beside this tool)\n"
           "  --shm sysv|mmap       hand the block over by System V key or as tamso_mmap_file\n"
           "  --init KEY=VALUE      set a field of init_data.xml; repeatable\n"
           "  --client-pid          put the emulator's own pid into init_data.xml\n"
           "  --no-heartbeat        never send heartbeats\n"
           "  --at SECONDS:REQUEST  send suspend, resume, quit, abort, reread or network\n"
           "  --kill-at SECONDS     SIGKILL the wrapper and every process of the job\n"
           "  --restart             after --kill-at, start the wrapper again in the same slot\n"
           "  --timeout SECONDS     give up and kill everything after that long\n"
           "  --json FILE           write a record of the run\n";
}

// Takes the value of an option that needs one; false when it is missing.
static bool take_value(int argc, char** argv, int& i, std::string& value) {
    if (i + 1 >= argc) return false;
    value = argv[++i];
    return true;
}

static int parse_one(const std::string& arg, const std::string& value, EMULATOR_OPTIONS& opts,
                     std::string& error) {
    if (arg == "--slot") {
        opts.slot_dir = value;
    } else if (arg == "--wrapper") {
        opts.wrapper = value;
    } else if (arg == "--shm") {
        if (value != "sysv" && value != "mmap") return error = "--shm takes sysv or mmap", 1;
        opts.shm = value == "sysv" ? SHM_KIND::SYSV : SHM_KIND::MMAP;
    } else if (arg == "--init") {
        size_t eq = value.find('=');
        if (eq == std::string::npos || eq == 0) return error = "--init takes KEY=VALUE", 1;
        opts.init_fields.emplace_back(value.substr(0, eq), value.substr(eq + 1));
    } else if (arg == "--at") {
        size_t colon = value.find(':');
        TIMED_REQUEST r;
        const char* msg = colon == std::string::npos ? nullptr : control_message(value.substr(colon + 1));
        if (!msg || !parse_seconds(value.substr(0, colon), r.at))
            return error = "--at takes SECONDS:REQUEST (suspend, resume, quit, abort, reread, network)", 1;
        r.name = value.substr(colon + 1);
        r.message = msg;
        opts.requests.push_back(r);
    } else if (arg == "--kill-at" || arg == "--timeout") {
        double t;
        if (!parse_seconds(value, t)) return error = arg + " takes a number of seconds", 1;
        if (arg == "--timeout") opts.timeout = t;
        else opts.kill_at.push_back(t);
    } else if (arg == "--json") {
        opts.json_file = value;
    } else {
        return error = "unknown option " + arg, 1;
    }
    return 0;
}

int parse_options(int argc, char** argv, EMULATOR_OPTIONS& opts, std::string& error) {
    static const char* with_value[] = {"--slot", "--wrapper", "--shm", "--init", "--at",
                                       "--kill-at", "--timeout", "--json"};
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (arg == "--") {
            opts.wrapper_args.assign(argv + i + 1, argv + argc);
            break;
        }
        if (arg == "--help" || arg == "-h") return error = usage_text(), 1;
        if (arg == "--link") opts.link = true;
        else if (arg == "--client-pid") opts.client_pid = true;
        else if (arg == "--no-heartbeat") opts.heartbeat = false;
        else if (arg == "--restart") opts.restart = true;
        else if (std::find_if(std::begin(with_value), std::end(with_value),
                              [&](const char* o) { return arg == o; }) != std::end(with_value)) {
            std::string value;
            if (!take_value(argc, argv, i, value)) return error = arg + " needs a value", 1;
            if (parse_one(arg, value, opts, error)) return 1;
        } else if (arg.rfind("--", 0) == 0) {
            return error = "unknown option " + arg, 1;
        } else if (opts.job_dir.empty()) {
            opts.job_dir = arg;
        } else {
            return error = "more than one JOB_DIR: " + arg, 1;
        }
    }
    if (opts.job_dir.empty()) return error = std::string("no JOB_DIR given\n") + usage_text(), 1;
    std::sort(opts.requests.begin(), opts.requests.end(),
              [](const TIMED_REQUEST& a, const TIMED_REQUEST& b) { return a.at < b.at; });
    std::sort(opts.kill_at.begin(), opts.kill_at.end());
    return 0;
}
