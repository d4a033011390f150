// Checks a job folder before it ships: job.xml read by the wrapper's own
// reader, then what that reading cannot see: the programs, folders and
// files the tasks name, and the input archives.
#pragma once

#include <string>
#include <vector>

#include "wrapper/findings.h"

// Reads the job folder dir as the wrapper would in a slot holding its
// files (soft-link files resolved). Every finding goes to findings, in
// order of place, those of the whole file last; the text of job.xml to
// *job_xml when asked for. 0, or -1 when dir is no folder.
int check_job(const std::string& dir, std::vector<JOB_FINDING>& findings, std::string* job_xml = nullptr);

// Every code a finding can have, with what it stands for.
struct FINDING_CODE {
    const char* code;
    const char* meaning;
};
const std::vector<FINDING_CODE>& finding_codes();

// The job description's path as the folder was given: "myjob/job.xml".
std::string job_file_path(const std::string& dir);
// "PATH:LINE:COLUMN: error: text [code]", without a newline.
std::string finding_line(const JOB_FINDING& f, const std::string& path = "job.xml");
// The finding's line of job.xml and a caret under its column, as compilers
// show them ("    9 |   <filename>*.out</filename>", "      |   ^"); ""
// for a finding of the whole file.
std::string source_excerpt(const std::string& job_xml, PLACE at);
// "DIR: 2 errors, 1 warning", and what that means.
std::string verdict_line(const std::string& dir, const std::vector<JOB_FINDING>& findings);
// The same findings as one JSON record.
std::string findings_json(const std::string& dir, const std::vector<JOB_FINDING>& findings);
int count_errors(const std::vector<JOB_FINDING>& findings);
