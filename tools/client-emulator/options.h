// The emulator's command line.
#pragma once

#include <string>
#include <utility>
#include <vector>

enum class SHM_KIND { SYSV, MMAP };

// A request scripted with --at: when to send it and its control message.
struct TIMED_REQUEST {
    double at;
    std::string name;     // suspend, resume, quit, abort, reread, network
    std::string message;  // what goes into the control channel
};

struct EMULATOR_OPTIONS {
    std::string job_dir;
    std::string slot_dir;  // empty: a new temporary directory
    bool link = false;
    std::string wrapper;  // empty: the one built beside this tool
    SHM_KIND shm = SHM_KIND::SYSV;
    std::vector<std::pair<std::string, std::string>> init_fields;
    bool client_pid = false;
    bool no_heartbeat = false;
    std::vector<TIMED_REQUEST> requests;
    std::vector<double> kill_at;
    bool restart = false;
    double timeout = 0;  // 0: none
    std::string json_file;
    std::string plot_file;  // --plot: an SVG picture of the run
    bool keep = false;      // keep a temporary slot even when the job finished
    bool fresh = false;     // empty a reused slot first
    std::vector<std::string> wrapper_args;
    bool no_check = false;  // --no-check: start the wrapper without checking the job folder
    bool help = false;      // --help: print usage_text() and nothing else
    bool version = false;   // --version: print the version and nothing else
};

// 0, or a message in error.
int parse_options(int argc, char** argv, EMULATOR_OPTIONS& opts, std::string& error);
const char* usage_text();
// The control message of a request name, or null.
const char* control_message(const std::string& name);
