// The job's archives: the inputs unpacked before it runs, and the output
// archive, which files go into it and its packing after the last task.
#pragma once

#include <string>
#include <vector>

#include "archive/regexp.h"

struct XML_SCANNER;
struct JOB_FINDINGS;

// Logical names of the archives to extract before the job runs.
using UNZIP_INPUT = std::vector<std::string>;
extern UNZIP_INPUT unzip_list;

// Reads an unzip_input element's names into unzip_list (and where each
// stood into findings): 0 at its closing tag, ERR_XML_SYNTAX at the end of
// the input.
int read_unzip_input(XML_SCANNER& xp, JOB_FINDINGS& findings);

// Owns its compiled patterns, so it is never copied.
struct ZIP_OUTPUT {
    std::string zip_filename;           // logical name; empty: no output archive
    std::vector<regexp::REGEXP*> zip_patterns;  // in file order over all zip_output elements

    ZIP_OUTPUT() = default;
    ZIP_OUTPUT(const ZIP_OUTPUT&) = delete;
    ZIP_OUTPUT& operator=(const ZIP_OUTPUT&) = delete;
    ~ZIP_OUTPUT() { clear(); }
    // Releases the patterns; no output archive.
    void clear();
};
extern ZIP_OUTPUT zip_output;

// Reads a zip_output element: 0 at its closing tag, ERR_XML_SYNTAX at the
// end of the input. A pattern that does not compile is an error finding;
// when findings.running it ends the process with status 1.
int read_zip_output(XML_SCANNER& xp, JOB_FINDINGS& findings);

// Extracts every archive of unzip_list that is there into the slot directory
// and deletes it, so that it is extracted once. Ends the process with status
// 1 when an extraction fails.
void unpack_inputs();

// At a job's first start: every name in the slot directory into
// initial_file_list, one a line. Ends the process with status 1 when the
// list cannot be written or put in place.
void record_initial_files();

// The names of initial_file_list; none when it cannot be read.
void load_initial_files(std::vector<std::string>& names);

// The names in the slot directory that are not in initial_file_list and
// match one of the patterns, in directory order.
void collect_output_files(std::vector<std::string>& names);

// Packs the output files into the output archive, unless there is none to
// make or it exists already. Ends the process on a failure: with status 1,
// or with the archive component's code (12 when there is nothing to pack).
void pack_outputs();
