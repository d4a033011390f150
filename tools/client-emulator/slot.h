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
    SHM_KIND shm_kind = SHM_KIND::SYSV;
    key_t key = -1;        // System V key, -1 for the mapped file
    CLIENT_SHM* shm = nullptr;
};

// 0, or a message in error.
// The job folder as a run needs it: job.xml in it and every file readable.
int check_job_dir(const std::string& dir, std::string& error);
int prepare_slot(const EMULATOR_OPTIONS& opts, SLOT& slot, std::string& error);
int create_block(SLOT& slot, std::string& error);
void remove_block(SLOT& slot);
int write_init_data(const EMULATOR_OPTIONS& opts, const SLOT& slot, std::string& error);
// Every entry under dir as a path relative to it, sorted; folders end in "/".
std::vector<std::string> list_slot(const std::string& dir);
