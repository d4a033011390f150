// The job description job.xml: its tasks, its daemons and its archive
// directives, read into one record.
#pragma once

#include <vector>

#include "wrapper/archives.h"
#include "wrapper/task.h"

struct JOB_FINDINGS;
struct WRAPPER_SETTINGS;

// What job.xml says, in file order.
struct JOB {
    std::vector<TASK> tasks;    // ordinary tasks; the index is the checkpoint's task number
    std::vector<TASK> daemons;  // started before the first task, stopped at the end
    UNZIP_INPUT unzip_list;
    ZIP_OUTPUT zip_output;
};

// Reads job.xml into job, macros expanded with s: 0, ERR_FOPEN when it
// cannot be opened, ERR_XML_SYNTAX when it is not a job_desc document or
// ends too early. What is wrong with it goes to findings. When
// findings.running, an output pattern that does not compile stops the
// reading with ERR_INVALID_PARAM: a job whose outputs cannot be selected
// must not run.
int read_job_description(const WRAPPER_SETTINGS& s, JOB& job, JOB_FINDINGS& findings);
// The wrapper's reading: every finding said in the log as it is found.
int read_job_description(const WRAPPER_SETTINGS& s, JOB& job);
