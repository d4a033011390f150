// Preparing the slot directory as a client would: the job's files, the
// shared block and init_data.xml.
#pragma once

#include <string>
#include <vector>
#include <sys/types.h>

#include "runtime/shmem.h"
#include "tools/client-emulator/options.h"

struct SLOT {
    std::string dir;       // absolute
    std::string job_dir;   // absolute
    bool temporary = false;  // made by the emulator, so it is the emulator's to remove
    SHM_KIND shm_kind = SHM_KIND::SYSV;
    key_t key = -1;        // System V key, -1 for the mapped file
    CLIENT_SHM* shm = nullptr;
};

// 0, or a message in error.
// The job folder as a run needs it: job.xml in it and every file readable.
int check_job_dir(const std::string& dir, std::string& error);
// Refuses a slot that is, lies inside or contains the job folder, and a
// reused slot that holds another job (unless --fresh empties it).
int prepare_slot(const EMULATOR_OPTIONS& opts, SLOT& slot, std::string& error);
// Removes the slot folder and everything in it.
void remove_slot(const SLOT& slot);
int create_block(SLOT& slot, std::string& error);
void remove_block(SLOT& slot);
int write_init_data(const EMULATOR_OPTIONS& opts, const SLOT& slot, std::string& error);
// The whole content of a file; "" and *present false when it can't be read.
std::string read_file(const std::string& path, bool* present = nullptr);
// Every entry under dir as a path relative to it, sorted; folders end in "/".
std::vector<std::string> list_slot(const std::string& dir);
