// What reading job.xml found wrong with it, each finding with the line and
// column where it stands. The wrapper says each one in its log as it is
// found; jobcheck collects them and reports them all.
#pragma once

#include <string>
#include <utility>
#include <vector>

struct XML_SCANNER;

struct PLACE {
    int line = 0;  // 0: the file as a whole
    int column = 0;
};

struct JOB_FINDING {
    PLACE at;
    bool error = false;  // the job cannot run as it is meant to; else a warning
    std::string text;
};

// Where each task element stood, so that later checks of the job folder can
// point at it.
struct TASK_PLACES {
    bool daemon = false;
    int index = 0;  // in task_list or daemon_list
    PLACE task;
    std::vector<std::pair<const char*, PLACE>> elements;  // element name, in file order
    PLACE of(const char* element) const;  // the last, or the task's own place
};

// Repeats of one kind of finding stop after this many, with one line at
// the end that counts the rest.
constexpr int FINDINGS_PER_KIND = 100;

struct JOB_FINDINGS {
    // The wrapper: write each finding to standard error as it comes (its
    // established message when it has one), and end the process on a
    // set-up failure.
    bool running = false;
    std::vector<JOB_FINDING> list;
    std::vector<TASK_PLACES> tasks;  // every task read whole, in file order
    std::vector<PLACE> archives;     // each name of unzip_list
    bool end_told = false;           // the early end of the document is reported

    // One finding of a kind (a short name of its sort). When running,
    // `said` is the message the wrapper writes in its place (with the
    // prefix), if it has one; empty: the text itself. An empty text keeps
    // nothing and only says `said`: a token of a finding already told.
    void add(const char* kind, PLACE at, bool error, const std::string& text, const std::string& said = "");
    // The lines that count what the limit passed over.
    void close();

private:
    std::vector<std::pair<const char*, int>> counts;
};

PLACE place_of(const XML_SCANNER& xp);

// The early end of the document inside element (opened at `opened`): a
// token too long for the scanner, or the end of the file. Told once.
void tell_early_end(JOB_FINDINGS& findings, const XML_SCANNER& xp, const char* element, PLACE opened);

// Why a matched element gave no value, in words; `limit` is the longest
// value its buffer holds.
std::string value_fault_text(const XML_SCANNER& xp, const char* element, int limit, bool nul);

// The known name nearest to `name`, or "" when none is near.
const char* nearest_name(const std::string& name, const std::vector<const char*>& known);

// A token that the reader of `element` did not accept, told in `kind` with
// `said`, the wrapper's established message for it. The text and the end
// tag of an unknown element, and everything inside it, belong to its own
// finding; `unknown` holds its name while it is open.
void tell_stray(JOB_FINDINGS& findings, const XML_SCANNER& xp, const char* kind, const char* element,
                const std::vector<const char*>& known, std::string& unknown, const std::string& said);

// Up to 40 characters of a text for a message, in quotes.
std::string quoted(const char* text);
