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
    PLACE at;           // the offending token: a tag's '<', a value's first character
    bool error = false;  // the job will not do what its author wrote; else a warning
    std::string text;   // what is wrong, what the job will do, and the fix
    std::string code;   // short and stable, lower case with hyphens: "bad-flag"
};

// Where each task element stood, so that later checks of the job folder can
// point at it.
struct TASK_PLACES {
    bool daemon = false;
    int index = 0;  // in the job's tasks or daemons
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

    // One finding with its code. When running, `said` is the message the
    // wrapper writes in its place (with the prefix), if it has one; empty:
    // the text itself. An empty text keeps nothing and only says `said`: a
    // token of a finding already told, counted with the findings of its code.
    void add(const char* code, PLACE at, bool error, const std::string& text, const std::string& said = "");
    // The lines that count what the limit passed over.
    void close();

private:
    std::vector<std::pair<const char*, int>> counts;
};

// Where the scanner's current token, the content of the element it last
// read, and the last token that read took (the offending one after a fault)
// began.
PLACE place_of(const XML_SCANNER& xp);
PLACE value_place(const XML_SCANNER& xp);
PLACE token_place(const XML_SCANNER& xp);
// Where the character `offset` bytes into a value that began at `value`
// stands (exact when no character reference comes before it).
PLACE place_within(PLACE value, const std::string& text, size_t offset);

// An element the wrapper reads inside another, with what the job does
// without it: a clause ("no output archive will be made"), or for a task's
// element the rest of one whose subject is the task ("will run without
// arguments").
struct KNOWN_ELEMENT {
    const char* name;
    const char* without;
};
using KNOWN_ELEMENTS = std::vector<KNOWN_ELEMENT>;

// The early end of the document inside element (opened at `opened`): a
// token too long for the scanner, or the end of the file. Told once.
void tell_early_end(JOB_FINDINGS& findings, const XML_SCANNER& xp, const char* element, PLACE opened);

// Why a matched element gave no value, in words; `limit` is the longest
// value its buffer holds. The value is dropped, and `dropped` says what the
// job does then.
std::string value_fault_text(const XML_SCANNER& xp, const char* element, int limit, bool nul,
                             const std::string& dropped);
// The finding of a matched element that gave no value: at the offending
// token, with value_fault_text.
void tell_dropped_value(JOB_FINDINGS& findings, const XML_SCANNER& xp, const char* element, int limit, bool nul,
                        const std::string& dropped);

// The known name nearest to `name`, or "" when none is near.
const char* nearest_name(const std::string& name, const std::vector<const char*>& known);

// Where a reader stands among the tokens it does not take: outside any
// unknown element, or inside one until its end tag. Each reader of an
// element keeps its own, from outside.
enum class STRAY_PLACE { OUTSIDE, INSIDE_UNKNOWN };
struct STRAYS {
    STRAY_PLACE place = STRAY_PLACE::OUTSIDE;
    std::string unknown;  // the unknown element, while inside it
};

// A token that the reader of `element` did not accept, told with `said`,
// the wrapper's established message for it. The text and the end tag of an
// unknown element, and everything inside it, belong to its own finding;
// strays says whether one is open. An unknown element near a
// known one is an error that says what the job does without the known one
// (after `subject` for a task's elements: the task's name).
void tell_stray(JOB_FINDINGS& findings, const XML_SCANNER& xp, const char* element, const KNOWN_ELEMENTS& known,
                const std::string& subject, STRAYS& strays, const std::string& said);

// Up to 40 characters of a text for a message, in quotes.
std::string quoted(const char* text);
