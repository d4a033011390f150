// The files that the wrapper, the runtime and the client keep in the slot
// directory, each named once. An input archive must never replace one of
// them: they steer the job and its client.
#pragma once

#include <cstring>

// Read by the wrapper.
constexpr const char* JOB_FILE = "job.xml";
constexpr const char* INIT_DATA_FILE = "init_data.xml";

// The wrapper's own.
constexpr const char* CHECKPOINT_FILE = "wrapper_checkpoint.txt";
constexpr const char* CHECKPOINT_TEMP_FILE = "wrapper_checkpoint.tmp";
constexpr const char* INITIAL_FILE_LIST = "initial_file_list";
constexpr const char* INITIAL_FILE_LIST_TEMP = "initial_file_list_temp";
constexpr const char* TEMP_ZIP_FILE = "temp.zip";

// The runtime's, shared with the client.
constexpr const char* LOCK_FILE = "tamso_lockfile";
constexpr const char* FINISH_CALLED_FILE = "tamso_finish_called";
constexpr const char* TEMPORARY_EXIT_FILE = "tamso_temporary_exit";
constexpr const char* MMAP_FILE = "tamso_mmap_file";
constexpr const char* TRICKLE_UP_FILE = "trickle_up.xml";
constexpr const char* UPLOAD_REQUEST_PREFIX = "tamso_ufr_";
constexpr const char* UPLOAD_STATUS_PREFIX = "tamso_ufs_";
// The log and the program's standard output: the base names, ".txt" for
// the current file and ".old" for the one before.
constexpr const char* STDERR_BASE = "stderr";
constexpr const char* STDOUT_BASE = "stdout";

constexpr const char* SLOT_FILES[] = {
    JOB_FILE, INIT_DATA_FILE, CHECKPOINT_FILE, CHECKPOINT_TEMP_FILE, INITIAL_FILE_LIST,
    INITIAL_FILE_LIST_TEMP, TEMP_ZIP_FILE, TRICKLE_UP_FILE, "stderr.txt", "stderr.old",
    "stdout.txt", "stdout.old",
};

// True for a name the slot's owners keep: one of SLOT_FILES, or a name in
// the runtime's and client's own "tamso_" namespace (the lock, the markers,
// the mapped block, the upload files).
inline bool is_slot_file(const char* name) {
    if (strncmp(name, "tamso_", 6) == 0) return true;
    for (const char* file : SLOT_FILES) {
        if (strcmp(name, file) == 0) return true;
    }
    return false;
}
