// The job's archives: the inputs unpacked before it runs, and the output
// archive, which files go into it and its packing after the last task.
#pragma once

#include <string>
#include <vector>

#include "archive/regexp.h"

struct XML_SCANNER;
struct JOB;
struct JOB_FINDINGS;

// Logical names of the archives to extract before the job runs.
using UNZIP_INPUT = std::vector<std::string>;

// Reads an unzip_input element's names into list (and where each stood
// into findings): 0 at its closing tag, ERR_XML_SYNTAX at the end of the
// input.
int read_unzip_input(XML_SCANNER& xp, UNZIP_INPUT& list, JOB_FINDINGS& findings);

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

// Reads a zip_output element into out: 0 at its closing tag, ERR_XML_SYNTAX
// at the end of the input. A pattern that does not compile is an error
// finding; when findings.running it stops the reading with
// ERR_INVALID_PARAM, after the lines that say why.
int read_zip_output(XML_SCANNER& xp, ZIP_OUTPUT& out, JOB_FINDINGS& findings);

// A member that unpacking refuses, and why.
struct MEMBER_REFUSAL {
    std::string member;
    const char* reason;
};

// The members of the job's input archive with the logical name name, found
// at path, that unpacking refuses, in archive order: those that would
// replace or shadow a file that the wrapper, the runtime or the client keeps
// in the slot, the job's output archive or the archive itself; soft-link files, which
// would lead the job's files out of the slot; symbolic links; devices,
// FIFOs and sockets; absolute paths and paths with ".."; files with no name
// of their own ("", "."); names with a control character or with white
// space at the start or end of a part, which initial_file_list, one name a
// line read back trimmed, would give back as other names. 0, or the code of
// an archive that cannot be read (its members up to there are checked).
int refused_members(const JOB& job, const std::string& name, const std::string& path,
                    std::vector<MEMBER_REFUSAL>& refusals);

// Checks and extracts the job's input archive with the logical name name,
// found at path, into target (empty: the current directory), as
// unpack_inputs does each: 0, or the code of the refusal or failure
// (nothing of the archive is left in target then), with the lines that say
// why: one per refused member, or for a failure its reason (why, when there
// is one) and then what the code means; none for PK_BOUND, whose bound the
// caller knows.
int unpack_archive(const JOB& job, const std::string& name, const std::string& path, const std::string& target,
                   double& room, std::vector<std::string>& lines, std::string& why);

// Extracts every archive of the job's unzip_list that is there into the
// slot directory and deletes it, so that it is extracted once. disk_bound
// (bytes; none when 0) bounds the data written over all the archives. 0, or
// after the lines that say why, ERR_INVALID_PARAM when an archive holds a
// refused member, passes the bound or fails to extract; nothing of that
// archive is left in the slot.
int unpack_inputs(const JOB& job, double disk_bound);

// At a job's first start: every name in the slot directory into
// initial_file_list, one a line, whole or not at all. 0, or after a line
// that says why, ERR_READDIR when the slot cannot be listed, and ERR_FOPEN,
// ERR_WRITE or ERR_RENAME when the list cannot be written or put in place.
int record_initial_files();

// The names of initial_file_list; none when it cannot be read.
void load_initial_files(std::vector<std::string>& names);

// The names in the slot directory that are not in initial_file_list and
// match one of the patterns of out, in directory order.
void collect_output_files(const ZIP_OUTPUT& out, std::vector<std::string>& names);
// True when the name matches one of the patterns of out.
bool matches_a_pattern(const ZIP_OUTPUT& out, const std::string& name);

// Whether a file stands under the name of one of the wrapper's own files
// (links followed), into exists: 0, or ERR_INVALID_PARAM after a line that
// says so when anything else stands there: a directory under the name
// would pass for the file.
int own_file_exists(const char* path, bool& exists);

// Packs the output files into the output archive, unless there is none to
// make or it exists already. The archive stands under its name only whole.
// 0, or after a line that says why, ERR_WRITE when the archive cannot be
// made and ERR_RENAME when it cannot be put in place. The archive component
// itself ends the process with its code when there is nothing to pack (12).
int pack_outputs(const ZIP_OUTPUT& out);
