/*
 * Turns faults met while reading job.xml into findings with a code, a place and a sentence, and
 * logs them at once when the wrapper is running. The tell functions build the wording from the
 * scanner's state and hand it to JOB_FINDINGS::add, which counts by code, logs through say and
 * keeps the finding in the list. close must follow the last add, since it reports how many the
 * limit held back. Unknown tags are compared with the names a reader knows, so that a likely
 * misspelling becomes an error with a suggestion.
 */
#include "wrapper/findings.h"

#include <algorithm>
#include <cstring>

#include "support/basics.h"
#include "support/xml.h"
#include "wrapper/task.h"

// Searches from the back, so that of a repeated element the last one is found. An element that was
// not recorded yields the task's own place.
PLACE TASK_PLACES::of(const char* element) const {
    for (auto it = elements.rbegin(); it != elements.rend(); ++it) {
        if (!strcmp(it->first, element)) return it->second;
    }
    return task;
}

PLACE place_of(const XML_SCANNER& xp) { return {xp.line, xp.column}; }
PLACE value_place(const XML_SCANNER& xp) { return {xp.value_line, xp.value_column}; }
PLACE token_place(const XML_SCANNER& xp) { return {xp.token_line, xp.token_column}; }

// Walks the text byte by byte. For a value at 5:9 that holds a, a newline, b and c, offset 3
// passes the first three and gives 6:2, where c stands. An offset beyond the text stops at its
// end.
PLACE place_within(PLACE value, const std::string& text, size_t offset) {
    for (size_t i = 0; i < offset && i < text.size(); i++) {
        if (text[i] == '\n') value.line++, value.column = 1;
        else value.column++;
    }
    return value;
}

static void say(const JOB_FINDING& f, const std::string& said) {
    // An established message goes out unchanged and must bring its own newline; the other two
    // forms add one.
    if (!said.empty()) {
        tamso_message("%s", said.c_str());
    } else if (f.at.line) {
        tamso_message("job.xml:%d:%d: %s: %s\n", f.at.line, f.at.column, f.error ? "error" : "warning",
                      f.text.c_str());
    } else {
        tamso_message("job.xml: %s: %s\n", f.error ? "error" : "warning", f.text.c_str());
    }
}

void JOB_FINDINGS::add(const char* code, PLACE at, bool error, const std::string& text, const std::string& said) {
    auto count = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return !strcmp(c.first, code); });
    // The counter keeps the bare pointer, so code must outlive this object, as a string literal
    // does.
    if (count == counts.end()) count = counts.insert(counts.end(), {code, 0});
    // Counted before the limit is checked, so that close knows the full number: of 130 with one
    // code, 100 pass and the counter still ends at 130.
    if (++count->second > FINDINGS_PER_KIND) return;
    JOB_FINDING f{at, error, text, code};
    if (running && (!said.empty() || !text.empty())) say(f, said);
    if (!text.empty()) list.push_back(f);
}

// For 130 findings of one code this adds a single warning, without a place, that speaks of 30
// more. It goes straight into the list because add would drop it under the same exhausted limit.
// Clearing the counters keeps a second call from repeating it.
void JOB_FINDINGS::close() {
    for (const auto& [code, n] : counts) {
        if (n <= FINDINGS_PER_KIND) continue;
        list.push_back({{}, false,
                        std::to_string(n - FINDINGS_PER_KIND) + " more of the kind \"" + code +
                            "\" passed over after the first " + std::to_string(FINDINGS_PER_KIND),
                        code});
        if (running) say(list.back(), "");
    }
    counts.clear();
}

void tell_early_end(JOB_FINDINGS& findings, const XML_SCANNER& xp, const char* element, PLACE opened) {
    // Nested readers can meet the same end; the first to report it names its element, and later
    // calls say nothing.
    if (findings.end_told) return;
    findings.end_told = true;
    std::string where = std::string("<") + element + "> opened at line " + std::to_string(opened.line);
    if (xp.overflow) {
        findings.add("early-end", place_of(xp), true,
                     "a text or tag of more than " + std::to_string(XML_TAG_LEN - 1) + " characters inside " + where +
                         ": the job description ends here and cannot be read");
    } else {
        // There is no token to point at here, so the place is where the stream itself stopped.
        findings.add("early-end", {xp.stream->line, xp.stream->column}, true,
                     "the file ends before the closing tag of " + where);
    }
}

static std::string fault_text(const XML_SCANNER& xp, const std::string& e, int limit, bool nul) {
    // Tested ahead of xp.fault, so a NUL decides the wording whatever fault the scanner recorded.
    if (nul) return "a NUL byte inside " + e + " ends its value";
    switch (xp.fault) {
        case FAULT_TOO_LONG: return e + " is longer than its limit of " + std::to_string(limit) + " characters";
        case FAULT_NOT_VALUE: return "an element <" + std::string(xp.fault_text) + "> inside " + e;
        case FAULT_BAD_VALUE:
            if (!*xp.fault_text) return e + " is empty, which is no number";
            return e + " holds \"" + xp.fault_text + "\", which is not a number of its kind";
        case FAULT_BAD_CLOSE: return "the closing tag <" + std::string(xp.fault_text) + "> does not match " + e;
        case FAULT_SPLIT: return "a comment or CDATA section inside " + e + " splits its text";
        default: return "the file ends inside " + e;
    }
}

std::string value_fault_text(const XML_SCANNER& xp, const char* element, int limit, bool nul,
                             const std::string& dropped) {
    std::string e = std::string("<") + element + ">";
    std::string text = fault_text(xp, e, limit, nul);
    const char* verb = xp.fault == FAULT_BAD_VALUE && !nul ? "ignored" : "dropped";
    // At the end of the file the cause stands alone, and dropped is left out.
    if (xp.fault == FAULT_END && !nul) return text;
    return text + "; the value is " + verb + (dropped.empty() ? "" : ": " + dropped);
}

void tell_dropped_value(JOB_FINDINGS& findings, const XML_SCANNER& xp, const char* element, int limit, bool nul,
                        const std::string& dropped) {
    // A bad closing tag or a split text is pointed at where it stands; the
    // other faults at the value.
    bool after = !nul && (xp.fault == FAULT_BAD_CLOSE || xp.fault == FAULT_SPLIT);
    findings.add("dropped-value", after ? token_place(xp) : value_place(xp), true,
                 value_fault_text(xp, element, limit, nul, dropped));
}

// Optimal string alignment distance: an edit, an insertion, a deletion or
// two neighbours swapped each count one.
static size_t distance(const std::string& a, const std::string& b) {
    // d[i][j] is the cost of turning the first i characters of a into the first j of b; the first
    // column is all deletions, the first row all insertions.
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); i++) d[i][0] = i;
    for (size_t j = 0; j <= b.size(); j++) d[0][j] = j;
    for (size_t i = 1; i <= a.size(); i++) {
        for (size_t j = 1; j <= b.size(); j++) {
            size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // A swap of neighbours: tsak against task costs 1 here, where two replacements would
            // cost 2. Both indexes must exceed 1 for the cell two back to exist.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

const char* nearest_name(const std::string& name, const std::vector<const char*>& known) {
    // Long tags are no misspelling worth the work, and the table is small.
    if (name.size() > 64) return "";
    const char* best = "";
    // The allowed distance is a third of the name's length, held between 1 and 3; the added 1
    // suits the strict comparison below. A name of 4 characters allows 1, one of 11 allows 3.
    size_t best_distance = std::max<size_t>(1, std::min<size_t>(3, name.size() / 3)) + 1;
    for (const char* k : known) {
        size_t d = distance(name, k);
        // At a tie the earlier name in known stays.
        if (d < best_distance) best = k, best_distance = d;
    }
    return best;
}

std::string quoted(const char* text) {
    std::string s = text;
    // 37 characters and three dots keep the cut text at the limit of 40.
    if (s.size() > 40) s = s.substr(0, 37) + "...";
    return "\"" + s + "\"";
}

// The result points into known, so it is valid only while that list lives unchanged.
static const KNOWN_ELEMENT* known_element(const std::string& name, const KNOWN_ELEMENTS& known) {
    auto it = std::find_if(known.begin(), known.end(), [&](const KNOWN_ELEMENT& k) { return name == k.name; });
    return it == known.end() ? nullptr : &*it;
}

static std::string without(const std::string& subject, const KNOWN_ELEMENT& k) {
    return subject.empty() ? k.without : subject + " " + k.without;
}

void tell_stray(JOB_FINDINGS& findings, const XML_SCANNER& xp, const char* element, const KNOWN_ELEMENTS& known,
                const std::string& subject, STRAYS& strays, const std::string& said) {
    PLACE at = place_of(xp);
    std::string in = std::string("<") + element + ">";
    const char* tag = xp.tag;
    size_t len = strlen(tag);
    if (strays.place == STRAY_PLACE::INSIDE_UNKNOWN) {
        // The matching end tag closes the unknown element, but the next line still counts it with
        // that element instead of judging it as a stray close.
        if (xp.is_tag && tag[0] == '/' && strays.unknown == tag + 1) strays = STRAYS{};
        findings.add("unknown-element", at, false, "", said);
    } else if (!xp.is_tag) {
        findings.add("stray-text", at, false,
                     "text " + quoted(tag) + " where no text belongs, inside " + in + "; it is passed over", said);
    } else if (tag[0] == '/') {
        // The end tag of a known element whose value did not read was told
        // with that value.
        if (known_element(tag + 1, known)) findings.add("dropped-value", at, false, "", said);
        else findings.add("stray-close", at, false,
                          "the closing tag <" + std::string(tag) + "> does not match " + in + "; it is passed over",
                          said);
    } else {
        // A trailing slash means the tag closes itself. It is cut from the name, and since no end
        // tag will follow, the INSIDE_UNKNOWN state is not entered below.
        bool empty = len > 0 && tag[len - 1] == '/';
        std::string name(tag, empty ? len - 1 : len);
        if (const KNOWN_ELEMENT* k = known_element(name, known)) {
            findings.add("empty-element", at, false,
                         "<" + std::string(tag) + "> is empty and gives no value: " + without(subject, *k), said);
            return;
        }
        // Set before the kind of finding is chosen, so the content of a misspelt or misplaced
        // element is passed over too.
        if (!empty) strays = {STRAY_PLACE::INSIDE_UNKNOWN, name};
        std::vector<const char*> names;
        for (const KNOWN_ELEMENT& k : known) names.push_back(k.name);
        std::string text = "unknown element <" + name + "> inside " + in;
        // When no name is near, the lookup finds nothing and near is null.
        const KNOWN_ELEMENT* near = known_element(nearest_name(name, names), known);
        if (near) {
            findings.add("misspelt-element", at, true,
                         text + " (did you mean " + near->name + "?): " + without(subject, *near), said);
        } else if (strcmp(element, "task") != 0 && task_element(name)) {
            // Reached only when no known name is near, so a suggestion takes precedence over this
            // message.
            findings.add("misplaced-element", at, true,
                         text + ": <" + name + "> belongs inside a <task>, and here it is passed over", said);
        } else {
            findings.add("unknown-element", at, false, text + "; it is passed over", said);
        }
    }
}
