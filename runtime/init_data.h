// The job's init data: what the client writes into init_data.xml before it
// starts the job (the job, the user, the host, the way back to the client),
// its reader and writer, and the runtime's own copy of it.
#pragma once

#include <cstdio>
#include <optional>
#include <string>

#include "records/host.h"
#include "records/prefs.h"
#include "records/proxy.h"
#include "runtime/slot_files.h"


struct APP_INIT_DATA {
    int major_version = 0;
    int minor_version = 0;
    int release = 0;
    int app_version = 0;
    char app_name[256] = {};
    char symstore[256] = {};
    char acct_mgr_url[256] = {};
    std::optional<std::string> project_preferences;  // the whole element as raw text
    int userid = 0;
    int teamid = 0;
    int hostid = 0;
    char user_name[256] = {};
    char team_name[256] = {};
    char project_dir[256] = {};
    char tamso_dir[256] = {};
    char wu_name[256] = {};
    char result_name[256] = {};
    char authenticator[256] = {};
    int slot = 0;
    int client_pid = 0;  // 0: watch heartbeats instead
    double user_total_credit = 0;
    double user_expavg_credit = 0;
    double host_total_credit = 0;
    double host_expavg_credit = 0;
    double resource_share_fraction = 0;
    HOST_INFO host_info;
    PROXY_INFO proxy_info;
    GLOBAL_PREFS global_preferences;
    double starting_elapsed_time = 0;
    bool using_sandbox = false;
    bool vm_extensions_disabled = false;
    double rsc_fpops_est = 0;
    double rsc_fpops_bound = 0;
    double rsc_memory_bound = 0;
    double rsc_disk_bound = 0;
    double computation_deadline = 0;
    double fraction_done_start = 0;
    double fraction_done_end = 0;
    char gpu_type[64] = {};
    int gpu_device_num = 0;        // -1 after clear: no GPU assigned
    int gpu_opencl_dev_index = 0;  // -1 after clear
    double gpu_usage = 0;
    double ncpus = 0;
    bool vbox_window = false;
    double checkpoint_period = 0;  // seconds
    int shm_key = 0;               // -1: map "tamso_mmap_file" instead
    double wu_cpu_time = 0;        // CPU seconds of earlier runs of this job

    // A new record is zero-filled like the process-wide ones, not cleared;
    // a copy is whole and holds texts of its own.

    // Every field to its default, project_preferences absent.
    void clear();
};

// Reads an app_init_data document; 0 or an error code, with messages to stderr.
int parse_init_data_file(FILE* f, APP_INIT_DATA& a);
// Always 0: write errors are not detected.
int write_init_data_file(FILE* f, const APP_INIT_DATA& a);

// The runtime's own record, filled once at start-up by load_init_data_file.
extern APP_INIT_DATA runtime_init_data;
// Fills runtime_init_data from "init_data.xml"; non-zero means standalone.
int load_init_data_file();
// out becomes a copy of the runtime's record; 0.
int tamso_get_init_data(APP_INIT_DATA& out);

// "projects/<dir name of the URL>" into out, which needs 266 bytes; the
// length written.
int project_dir_path(const char* project_url, char* out);
