// Checks a job folder before it ships: job.xml read by the wrapper's own
// reader, then what that reading cannot see: the programs, folders and
// files the tasks name, and the input archives.
#pragma once

#include <string>
#include <vector>

#include "wrapper/findings.h"

// Reads the job folder dir as the wrapper would in a slot holding its
// files (soft-link files resolved). Every finding goes to findings, in
// order of place, those of the whole file last. 0, or -1 when dir is no
// folder.
int check_job(const std::string& dir, std::vector<JOB_FINDING>& findings);

// "job.xml:LINE:COLUMN: error: text", without a newline.
std::string finding_line(const JOB_FINDING& f);
// "DIR: 2 errors, 1 warning", and what that means.
std::string verdict_line(const std::string& dir, const std::vector<JOB_FINDING>& findings);
// The same findings as one JSON record.
std::string findings_json(const std::string& dir, const std::vector<JOB_FINDING>& findings);
int count_errors(const std::vector<JOB_FINDING>& findings);
