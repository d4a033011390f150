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

// A member that unpacking refuses, and why.
struct MEMBER_REFUSAL {
    std::string member;
    const char* reason;
};

// The members of the input archive with the logical name name, found at
// path, that unpacking refuses, in archive order: those that would replace
// or shadow a file that the wrapper, the runtime or the client keeps in the
// slot, the output archive or the archive itself; soft-link files, which
// would lead the job's files out of the slot; symbolic links; devices,
// FIFOs and sockets; absolute paths and paths with ".."; files with no name
// of their own ("", "."); names with a control character or with white
// space at the start or end of a part, which initial_file_list, one name a
// line read back trimmed, would give back as other names. 0, or the code of
// an archive that cannot be read (its members up to there are checked).
int refused_members(const std::string& name, const std::string& path, std::vector<MEMBER_REFUSAL>& refusals);

// Checks and extracts the input archive with the logical name name, found
// at path, into target (empty: the current directory), as unpack_inputs
// does each: 0, or the code of the refusal or failure (nothing of the
// archive is left in target then), with the lines that say why: one per
// refused member, or for a failure its reason (why, when there is one) and
// then what the code means; none for PK_BOUND, whose bound the caller knows.
int unpack_archive(const std::string& name, const std::string& path, const std::string& target, double& room,
                   std::vector<std::string>& lines, std::string& why);

// Extracts every archive of unzip_list that is there into the slot directory
// and deletes it, so that it is extracted once. disk_bound (bytes; none when
// 0) bounds the data written over all the archives. Ends the process with
// status 1 when an archive holds a refused member, passes the bound or fails
// to extract; nothing of that archive is left in the slot.
void unpack_inputs(double disk_bound);

// At a job's first start: every name in the slot directory into
// initial_file_list, one a line. Ends the process with status 1 when the
// list cannot be written or put in place.
void record_initial_files();

// The names of initial_file_list; none when it cannot be read.
void load_initial_files(std::vector<std::string>& names);

// The names in the slot directory that are not in initial_file_list and
// match one of the patterns, in directory order.
void collect_output_files(std::vector<std::string>& names);

// True when a file stands under the name of one of the wrapper's own files
// (links followed), false when nothing does. Anything else there ends the
// process with status 1: a directory under the name would pass for the file.
bool own_file_exists(const char* path);

// Packs the output files into the output archive, unless there is none to
// make or it exists already. The archive stands under its name only whole.
// Ends the process on a failure: with status 1, or with the archive
// component's code (12 when there is nothing to pack).
void pack_outputs();
