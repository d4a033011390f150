/*
 * Extracts the figures from status messages, derives CPU times from the starts of the wrapper, and
 * writes a whole run record as JSON. The samples that parse_status makes are what tasks_cpu_time
 * and kept_cpu_time later read; record_json combines these sums with one array per list in the
 * record. Inside the record -1 means that a figure is missing, and known turns it into null where
 * it is applied. The functions that take a record leave it unchanged.
 */
#include "tools/client-emulator/record.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

#include "tools/client-emulator/tasks.h"

// Finds the first occurrence of tag, which includes its angle brackets, and lets strtod read up to
// the next character that is no part of a number, normally the closing tag. An element without a
// number gives 0, not -1.
static double element_number(const std::string& text, const char* tag) {
    size_t at = text.find(tag);
    if (at == std::string::npos) return -1;
    return strtod(text.c_str() + at + strlen(tag), nullptr);
}

STATUS_SAMPLE parse_status(double t, const std::string& text) {
    // The values fill STATUS_SAMPLE by position. The last three are all doubles, so a wrong order
    // would compile and swap the figures silently.
    return {t, text, element_number(text, "<current_cpu_time>"),
            element_number(text, "<checkpoint_cpu_time>"), element_number(text, "<fraction_done>")};
}

double tasks_cpu_time(const RUN_RECORD& r) {
    // Only the last message counts: if it lacks the element the result is -1, even when earlier
    // ones had a figure.
    return r.status.empty() ? -1 : r.status.back().current_cpu_time;
}

double wrapper_cpu_time(const RUN_RECORD& r) {
    double sum = 0;
    for (const WRAPPER_RUN& w : r.runs) sum += w.wrapper_cpu;
    return sum;
}

// all_cpu already contains the wrapper's own time, so adding wrapper_cpu_time to this sum would
// count it twice.
double wrapper_and_tasks_cpu_time(const RUN_RECORD& r) {
    double sum = 0;
    for (const WRAPPER_RUN& w : r.runs) sum += w.all_cpu;
    return sum;
}

// start is an index from 0 and is not checked; it must be below r.runs.size().
double kept_cpu_time(const RUN_RECORD& r, size_t start) {
    const WRAPPER_RUN& w = r.runs[start];
    bool last = start + 1 == r.runs.size();
    // With 40 s in the checkpoint before, 90 s after and 100 s in the last message, a last start
    // that was not killed kept 60 s. A killed or earlier start kept 50 s, because the next one
    // resumes from the checkpoint.
    double end = last && !w.killed && !r.status.empty() ? tasks_cpu_time(r) : w.checkpoint_cpu_after;
    return end - w.checkpoint_cpu_before;
}

using JSON = nlohmann::ordered_json;

// A figure the emulator has none of (-1) is null.
static JSON known(double v) { return v < 0 ? JSON(nullptr) : JSON(v); }

static JSON timed_list(const std::vector<TIMED_TEXT>& list, const char* key) {
    JSON out = JSON::array();
    // The library makes an object from a braced list of pairs that each begin with a string, so
    // key becomes the member's name.
    for (const TIMED_TEXT& item : list) out.push_back({{"t", item.t}, {key, item.text}});
    return out;
}

// A marker that is present but empty gives an empty string, which stays distinct from null for an
// absent one.
static JSON marker(bool present, const std::string& content) { return present ? JSON(content) : JSON(nullptr); }

static JSON runs_json(const RUN_RECORD& r) {
    JSON out = JSON::array();
    for (size_t i = 0; i < r.runs.size(); i++) {
        const WRAPPER_RUN& w = r.runs[i];
        // first_task holds the number of tasks already finished, so adding 1 names the task this
        // start began with: 2 finished gives 3.
        out.push_back({{"start", i + 1}, {"started", w.started}, {"ended", w.ended}, {"killed", w.killed},
                       {"first_task", w.first_task + 1}, {"wrapper_cpu", w.wrapper_cpu},
                       {"tasks_cpu", w.all_cpu - w.wrapper_cpu}, {"checkpoint_cpu_before", w.checkpoint_cpu_before},
                       {"checkpoint_cpu_after", w.checkpoint_cpu_after}, {"kept_cpu", kept_cpu_time(r, i)}});
    }
    return out;
}

static JSON task_run_json(const TASK_RUN& run, const std::string& slot) {
    // Either a CPU figure or a reported failure proves that the task itself ended. The end time is
    // not consulted, so a run may have one and still count as not ended by itself.
    bool ended = run.cpu_time >= 0 || run.failed;
    char status[32];
    // The raw wait status is shown in hex, which keeps its bytes apart: exit code 3 appears as
    // 0x300.
    snprintf(status, sizeof status, "0x%x", run.status);
    return {{"start", run.start},
            {"started", run.started},
            {"ended", known(run.ended)},
            {"cpu_time", known(run.cpu_time)},
            {"exit_status", ended ? JSON(status) : JSON(nullptr)},
            {"status", !ended ? "did not end by itself" : run.failed ? task_status_words(run, slot) : "finished"},
            {"stderr", run.lines}};
}

// Each task of job.xml with each of its starts; a task's CPU time and
// exit status are those of its last start.
static JSON tasks_json(const RUN_RECORD& r) {
    JSON out = JSON::array();
    for (size_t i = 0; i < r.tasks.size(); i++) {
        const JOB_TASK& task = r.tasks[i];
        // Null for a task that was never started, which then gets a null CPU time and an empty
        // list of runs.
        const TASK_RUN* last = task.runs.empty() ? nullptr : &task.runs.back();
        JSON runs = JSON::array();
        for (const TASK_RUN& run : task.runs) runs.push_back(task_run_json(run, r.slot));
        out.push_back({{"number", i + 1}, {"application", task.application}, {"times_started", task.runs.size()},
                       {"cpu_time", last ? known(last->cpu_time) : JSON(nullptr)}, {"runs", runs}});
    }
    return out;
}

// Each start of each daemon; "died" when it ended before the job, with how.
static JSON daemons_json(const RUN_RECORD& r) {
    JSON out = JSON::array();
    for (const DAEMON_RUN& d : r.daemon_runs)
        out.push_back({{"number", d.number}, {"application", d.application}, {"start", d.start},
                       {"started", d.started}, {"ended", known(d.ended)}, {"died", d.died},
                       {"how", d.died ? JSON(d.how) : JSON(nullptr)}});
    return out;
}

// Each leak becomes a hint of the same kind; without leaks the array is empty rather than null.
static JSON hints_json(const RUN_RECORD& r) {
    JSON out = JSON::array();
    for (const SUSPEND_LEAK& leak : r.suspend_leaks)
        out.push_back({{"t", leak.t}, {"task", leak.task}, {"kind", "multi_process"}, {"cpu_while_suspended", leak.cpu}});
    return out;
}

std::string record_json(const RUN_RECORD& r) {
    JSON status = JSON::array();
    // These figures are written as they are, so an element missing from a message shows as -1
    // here, not as null.
    for (const STATUS_SAMPLE& s : r.status)
        status.push_back({{"t", s.t}, {"current_cpu_time", s.current_cpu_time},
                          {"checkpoint_cpu_time", s.checkpoint_cpu_time}, {"fraction_done", s.fraction_done},
                          {"text", s.text}});
    JSON trickles = JSON::array();
    for (const TRICKLE& t : r.trickles) trickles.push_back({{"t", t.t}, {"variety", t.variety}, {"text", t.text}});
    // An ordered_json keeps its keys as inserted, so the order of the assignments is the order in
    // the output.
    JSON j;
    j["slot"] = r.slot;
    j["status"] = status;
    j["requests"] = timed_list(r.requests, "request");
    j["trickles"] = trickles;
    j["uploads"] = timed_list(r.uploads, "name");
    j["graphics"] = timed_list(r.graphics, "text");
    j["kills"] = r.kills;
    j["starts"] = r.runs.size();
    j["runs"] = runs_json(r);
    j["tasks"] = tasks_json(r);
    j["daemons"] = daemons_json(r);
    j["hints"] = hints_json(r);
    j["checkpoints"] = timed_list(r.checkpoints, "checkpoint");
    j["timed_out"] = r.timed_out;
    j["interrupted"] = r.interrupted;
    j["wait_status"] = r.wait_status;
    j["exit_status"] = r.exit_status;
    j["leftover_processes"] = r.leftover_processes;
    j["markers"] = {{"tamso_finish_called", marker(r.have_finish_marker, r.finish_marker)},
                    {"tamso_temporary_exit", marker(r.have_temporary_exit_marker, r.temporary_exit_marker)}};
    j["states"] = timed_list(r.states, "state");
    j["meaning"] = r.meaning;
    j["wrapper_cpu_time"] = wrapper_cpu_time(r);
    j["wrapper_peak_memory_kb"] = r.wrapper_peak_memory_kb;
    j["wrapper_and_tasks_cpu_time"] = wrapper_and_tasks_cpu_time(r);
    // Null when no message gave a figure to report, unlike the two sums above, which start from 0.
    j["tasks_cpu_time"] = known(tasks_cpu_time(r));
    j["created_files"] = r.created_files;
    j["elapsed"] = r.elapsed;
    // What the job wrote need not be UTF-8; a bad byte becomes U+FFFD.
    return j.dump(2, ' ', false, JSON::error_handler_t::replace) + "\n";
}

// The pointers refer into r.daemon_runs: they hold only while r exists and that vector is not
// changed, so never pass a temporary record.
std::vector<const DAEMON_RUN*> dead_daemons(const RUN_RECORD& r) {
    std::vector<const DAEMON_RUN*> out;
    for (const DAEMON_RUN& d : r.daemon_runs)
        if (d.died) out.push_back(&d);
    return out;
}
