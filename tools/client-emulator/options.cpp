/*
 * Turns the command line into an EMULATOR_OPTIONS in one left-to-right pass. parse_options tries
 * each argument as a flag from the flags table, then as a name in with_value whose value parse_one
 * checks and stores, then as the job folder. Functions that return int give 0 for success and 1
 * for failure with the reason in error, which main prints before exiting with 2. Options are
 * stored as they are met, so opts may be partly filled when parsing fails. The two tables also
 * supply the names suggested for a mistyped option.
 */
#include "tools/client-emulator/options.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>

#include "wrapper/findings.h"

// Maps a request name to the message that stands for it, by exact, case-sensitive comparison. The
// result points to a string literal, so it stays valid for the whole run and must not be freed.
const char* control_message(const std::string& name) {
    static const std::pair<const char*, const char*> table[] = {
        {"suspend", "<suspend/>"}, {"resume", "<resume/>"},
        {"quit", "<quit/>"},       {"abort", "<abort/>"},
        {"reread", "<reread_app_info/>"}, {"network", "<network_available/>"},
    };
    for (auto& [n, msg] : table)
        if (name == n) return msg;
    // Null means no such request; --at relies on it to reject a misspelt name while the command
    // line is still being read.
    return nullptr;
}

// Accepts a number only if it takes up the whole text: "2.5" gives 2.5, while "5s" is refused
// because parsing stops at the s. out is written even when the result is false, so use it only
// after success.
static bool parse_seconds(const std::string& text, double& out) {
    char* end = nullptr;
    out = strtod(text.c_str(), &end);
    // For empty text strtod leaves end at the terminating zero, just as after a full parse, so
    // emptiness needs its own test. The comparison with 0 refuses negative numbers and also NaN,
    // which compares false with everything.
    return !text.empty() && *end == 0 && out >= 0;
}

// This text is written by hand and not built from the option tables, so a new option or a changed
// default has to be entered here too. It ends in a newline because main prints it with fputs,
// which adds none.
const char* usage_text() {
    return "usage: client-emulator [options] JOB_DIR [-- wrapper arguments]\n"
           "\n"
           "Runs a job as a volunteer-computing client would: copies JOB_DIR (job.xml\n"
           "and the job's files) into a slot directory, creates the shared block, writes\n"
           "init_data.xml, starts the wrapper there, sends heartbeats and requests, and\n"
           "shows the job's progress. At the end it prints a summary: the exit status and\n"
           "what it means (for a failed task: which one, its status in words and the last\n"
           "lines it wrote to its standard error), the kills and restarts, the CPU time of\n"
           "the wrapper and its tasks per start beside the job's as the client counts it,\n"
           "the trickles collected and the files the job created.\n"
           "\n"
           "On a terminal it keeps a live line up to date (state, task, fraction done as a\n"
           "bar, CPU time, elapsed time, and below it the newest line of stderr.txt); the\n"
           "keys s, r, q and a send suspend, resume, quit and abort, and any other key\n"
           "shows them again. Otherwise it prints one line per change of state, per kill\n"
           "and restart, and one every ten seconds (t=... state=... fraction=... cpu=...).\n"
           "\n"
           "A temporary slot is removed when the job finished with 0, unless --keep is\n"
           "given; a reused --slot must not hold another job (empty it with --fresh),\n"
           "and may neither be, nor lie inside, nor contain the job folder.\n"
           "\n"
           "Its exit status is the wrapper's; 124 after --timeout, 130 when interrupted,\n"
           "128 + N when the wrapper died of signal N, 2 for a usage or set-up error.\n"
           "\n"
           "options:\n"
           "  --slot DIR            use DIR as the slot directory (made if missing) instead\n"
           "                        of a new temporary one; reuse it to restart a job\n"
           "                          e.g. --slot /tmp/slot1\n"
           "  --link                put soft-link files naming the job's files into the\n"
           "                        slot instead of copies, as the client does\n"
           "                          e.g. --link\n"
           "  --wrapper PATH        the wrapper program to start (default: the one built or\n"
           "                        installed beside this tool)\n"
           "                          e.g. --wrapper build/wrapper/wrapper\n"
           "  --shm sysv|mmap       hand the shared block over by System V key (default) or\n"
           "                        as the file tamso_mmap_file in the slot\n"
           "                          e.g. --shm mmap\n"
           "  --init KEY=VALUE      set a field of init_data.xml (checkpoint_period,\n"
           "                        wu_cpu_time, gpu_device_num, fraction_done_start,\n"
           "                        project_dir, ...); repeatable\n"
           "                          e.g. --init checkpoint_period=10\n"
           "  --client-pid          put this tool's own process id into init_data.xml, so\n"
           "                        the wrapper watches it as the client's\n"
           "                          e.g. --client-pid\n"
           "  --no-heartbeat        never send heartbeats (the wrapper gives up on the\n"
           "                        client after 30 seconds)\n"
           "                          e.g. --no-heartbeat\n"
           "  --at SECONDS:REQUEST  send suspend, resume, quit, abort, reread or network\n"
           "                        that many seconds after the start; repeatable\n"
           "                          e.g. --at 5:suspend --at 15:resume\n"
           "  --kill-at SECONDS     SIGKILL the wrapper and every process of the job then,\n"
           "                        as a host that loses power would; repeatable\n"
           "                          e.g. --kill-at 20\n"
           "  --restart             after each --kill-at, start the wrapper again in the\n"
           "                        same slot\n"
           "                          e.g. --restart --kill-at 20\n"
           "  --timeout SECONDS     give up and kill everything after that long\n"
           "                          e.g. --timeout 600\n"
           "  --json FILE           write a record of the run: every status message with\n"
           "                        its time, the states, the requests sent, trickles, the\n"
           "                        exit status and its meaning, the marker files\n"
           "                          e.g. --json run.json\n"
           "  --plot FILE           draw the run over time into FILE, an SVG picture: the\n"
           "                        fraction done, the tasks' CPU time, suspensions, kills\n"
           "                        and restarts, requests, checkpoints, each task's span\n"
           "                          e.g. --plot run.svg\n"
           "  --keep                keep the temporary slot even when the job finished\n"
           "                        (it is removed then; kept after a failure)\n"
           "                          e.g. --keep\n"
           "  --fresh               empty a reused --slot first, so another job can run\n"
           "                        there from its start\n"
           "                          e.g. --slot /tmp/slot1 --fresh\n"
           "  --no-check            start the wrapper without checking the job folder first\n"
           "                        (the check jobcheck makes; its errors stop the run)\n"
           "                          e.g. --no-check\n"
           "  --version             the version of this tool\n"
           "  --help                this text\n"
           "\n"
           "Everything after -- goes to the wrapper's command line.\n"
           "\n"
           "examples:\n"
           "  client-emulator build/examples/demo\n"
           "  client-emulator --at 5:suspend --at 10:resume --json run.json build/examples/demo\n"
           "  client-emulator --slot /tmp/slot1 --kill-at 20 --restart build/examples/demo\n"
           "  client-emulator --no-heartbeat --timeout 60 build/examples/demo -- --nthreads 2\n";
}

// Takes the value of an option that needs one; false when it is missing.
static bool take_value(int argc, char** argv, int& i, std::string& value) {
    // A following option is a forgotten value, not a value.
    if (i + 1 >= argc || std::string(argv[i + 1]).rfind("--", 0) == 0) return false;
    // i is the caller's loop index, taken by reference: moving it on here keeps parse_options from
    // reading the value again as an argument of its own. A value with a single dash gets this far,
    // so "--kill-at -5" is turned down later, by parse_seconds.
    value = argv[++i];
    return true;
}

// Stores the value of one option that takes one. The options that append to a list (--init, --at,
// --kill-at) add up when repeated; for the others the last one given wins.
static int parse_one(const std::string& arg, const std::string& value, EMULATOR_OPTIONS& opts,
                     std::string& error) {
    if (arg == "--slot") {
        opts.slot_dir = value;
    } else if (arg == "--wrapper") {
        opts.wrapper = value;
    } else if (arg == "--shm") {
        // The comma expression sets error first and then yields 1 as the return value; the other
        // failures here use the same form.
        if (value != "sysv" && value != "mmap") return error = "--shm takes sysv or mmap", 1;
        opts.shm = value == "sysv" ? SHM_KIND::SYSV : SHM_KIND::MMAP;
    } else if (arg == "--init") {
        size_t eq = value.find('=');
        // Only the first = separates, so "a=b=c" sets a to "b=c" and "a=" sets it to an empty
        // value. An empty key is refused.
        if (eq == std::string::npos || eq == 0) return error = "--init takes KEY=VALUE", 1;
        opts.init_fields.emplace_back(value.substr(0, eq), value.substr(eq + 1));
    } else if (arg == "--at") {
        size_t colon = value.find(':');
        TIMED_REQUEST r;
        // For "5:suspend" the colon is at 1, the name is "suspend" and the time is 5. Without a
        // colon msg stays null, and the next test then fails before it tries to parse a time.
        // Nothing is added to requests until both halves have passed.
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
    } else if (arg == "--plot") {
        opts.plot_file = value;
    } else {
        // Reached only when a name is in with_value but has no branch above.
        return error = "unknown option " + arg, 1;
    }
    return 0;
}

// The options without a value, each setting its flag.
static const std::pair<const char*, bool EMULATOR_OPTIONS::*> flags[] = {
    {"--link", &EMULATOR_OPTIONS::link},       {"--client-pid", &EMULATOR_OPTIONS::client_pid},
    {"--no-heartbeat", &EMULATOR_OPTIONS::no_heartbeat}, {"--restart", &EMULATOR_OPTIONS::restart},
    {"--keep", &EMULATOR_OPTIONS::keep},       {"--fresh", &EMULATOR_OPTIONS::fresh},
    {"--help", &EMULATOR_OPTIONS::help},       {"-h", &EMULATOR_OPTIONS::help},
    {"--no-check", &EMULATOR_OPTIONS::no_check}, {"--version", &EMULATOR_OPTIONS::version},
};

static bool set_flag(const std::string& arg, EMULATOR_OPTIONS& opts) {
    // The assignment itself yields true, so one statement both sets the member and reports the
    // match.
    for (auto& [name, member] : flags)
        if (arg == name) return opts.*member = true;
    return false;
}

// A new option with a value needs its name here and a branch in parse_one. The names must start
// with two dashes, since unknown_option skips two characters of each.
static const char* const with_value[] = {"--slot", "--wrapper", "--shm", "--init", "--at",
                                         "--kill-at", "--timeout", "--json", "--plot"};

// "unknown option --kil-at; did you mean --kill-at?"
static std::string unknown_option(const std::string& arg) {
    std::vector<const char*> known(std::begin(with_value), std::end(with_value));
    for (auto& [name, member] : flags)
        if (name[1] == '-') known.push_back(name);
    // Compared without the dashes, which every option shares.
    std::vector<std::string> bare;
    for (const char* k : known) bare.push_back(k + 2);
    // These pointers lead into the strings of bare, so they are taken only once bare is complete:
    // growing the vector could move the strings and leave earlier pointers dangling.
    std::vector<const char*> names;
    for (const std::string& b : bare) names.push_back(b.c_str());
    // An argument of dashes alone makes find_first_not_of return npos, which substr would answer
    // with an exception; the min turns that into an empty string.
    std::string given = arg.substr(std::min(arg.find_first_not_of('-'), arg.size()));
    // Fewer than three characters are too little to guess from: "--ta" gets no suggestion, whereas
    // "--kil-at" is looked up as "kil-at". An empty result means no name was near enough.
    const char* near = given.size() < 3 ? "" : nearest_name(given, names);
    if (*near) return "unknown option " + arg + "; did you mean --" + near + "?";
    return "unknown option " + arg + " (see client-emulator --help)";
}

// Returning 0 promises a non-empty job_dir only if neither help nor version is set, so a caller
// has to look at those two first, as main does.
int parse_options(int argc, char** argv, EMULATOR_OPTIONS& opts, std::string& error) {
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (arg == "--") {
            // The rest is passed on unread, even what looks like an option here: "demo --
            // --nthreads 2" gives the wrapper "--nthreads" and "2". JOB_DIR therefore has to come
            // before the "--".
            opts.wrapper_args.assign(argv + i + 1, argv + argc);
            break;
        }
        if (set_flag(arg, opts)) {
            // Asked for help or the version: nothing else matters.
            if (opts.help || opts.version) return 0;
        } else if (std::find_if(std::begin(with_value), std::end(with_value),
                              [&](const char* o) { return arg == o; }) != std::end(with_value)) {
            std::string value;
            // Names are compared whole, so a value must be a separate argument: "--slot=DIR" does
            // not match and ends up as an unknown option.
            if (!take_value(argc, argv, i, value)) return error = "option " + arg + " needs a value", 1;
            if (parse_one(arg, value, opts, error)) return 1;
        } else if (arg.rfind("--", 0) == 0) {
            return error = unknown_option(arg), 1;
        } else if (opts.job_dir.empty()) {
            opts.job_dir = arg;
        } else {
            return error = "more than one JOB_DIR: " + arg, 1;
        }
    }
    if (opts.job_dir.empty()) return error = "no JOB_DIR given (see client-emulator --help)", 1;
    // Requests may be given in any order: "--at 15:resume --at 5:suspend" is stored with the
    // suspend first. The kill times below are put in ascending order likewise.
    std::sort(opts.requests.begin(), opts.requests.end(),
              [](const TIMED_REQUEST& a, const TIMED_REQUEST& b) { return a.at < b.at; });
    std::sort(opts.kill_at.begin(), opts.kill_at.end());
    return 0;
}
