#include "tools/client-emulator/record.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tools/client-emulator/tasks.h"

static double element_number(const std::string& text, const char* tag) {
    size_t at = text.find(tag);
    if (at == std::string::npos) return -1;
    return strtod(text.c_str() + at + strlen(tag), nullptr);
}

STATUS_SAMPLE parse_status(double t, const std::string& text) {
    return {t, text, element_number(text, "<current_cpu_time>"),
            element_number(text, "<checkpoint_cpu_time>"), element_number(text, "<fraction_done>")};
}

double tasks_cpu_time(const RUN_RECORD& r) {
    return r.status.empty() ? -1 : r.status.back().current_cpu_time;
}

double wrapper_cpu_time(const RUN_RECORD& r) {
    double sum = 0;
    for (const WRAPPER_RUN& w : r.runs) sum += w.wrapper_cpu;
    return sum;
}

double wrapper_and_tasks_cpu_time(const RUN_RECORD& r) {
    double sum = 0;
    for (const WRAPPER_RUN& w : r.runs) sum += w.all_cpu;
    return sum;
}

double kept_cpu_time(const RUN_RECORD& r, size_t start) {
    const WRAPPER_RUN& w = r.runs[start];
    bool last = start + 1 == r.runs.size();
    double end = last && !w.killed && !r.status.empty() ? tasks_cpu_time(r) : w.checkpoint_cpu_after;
    return end - w.checkpoint_cpu_before;
}

static std::string quote(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

static std::string number(double v) {
    if (!std::isfinite(v)) return "null";
    char buf[64];
    snprintf(buf, sizeof buf, "%.6f", v);
    return buf;
}

static std::string timed_list(const std::vector<TIMED_TEXT>& list, const char* key) {
    std::string out = "[";
    for (size_t i = 0; i < list.size(); i++)
        out += std::string(i ? ",\n    " : "\n    ") + "{\"t\": " + number(list[i].t) + ", \"" +
               key + "\": " + quote(list[i].text) + "}";
    return out + (list.empty() ? "]" : "\n  ]");
}

static std::string marker(bool present, const std::string& content) {
    return present ? quote(content) : "null";
}

// Each start of the wrapper, one per line.
static std::string runs_json(const RUN_RECORD& r) {
    std::string out = "[";
    for (size_t i = 0; i < r.runs.size(); i++) {
        const WRAPPER_RUN& w = r.runs[i];
        out += std::string(i ? ",\n    " : "\n    ") + "{\"start\": " + std::to_string(i + 1) +
               ", \"started\": " + number(w.started) + ", \"ended\": " + number(w.ended) +
               ", \"killed\": " + (w.killed ? "true" : "false") + ", \"first_task\": " +
               std::to_string(w.first_task + 1) + ", \"wrapper_cpu\": " + number(w.wrapper_cpu) +
               ", \"tasks_cpu\": " + number(w.all_cpu - w.wrapper_cpu) +
               ", \"checkpoint_cpu_before\": " + number(w.checkpoint_cpu_before) +
               ", \"checkpoint_cpu_after\": " + number(w.checkpoint_cpu_after) +
               ", \"kept_cpu\": " + number(kept_cpu_time(r, i)) + "}";
    }
    return out + (r.runs.empty() ? "]" : "\n  ]");
}

static std::string list_json(const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); i++) out += (i ? ", " : "") + quote(items[i]);
    return out + "]";
}

static std::string task_run_json(const TASK_RUN& run, const std::string& slot) {
    bool ended = run.cpu_time >= 0 || run.failed;
    char status[32];
    snprintf(status, sizeof status, "\"0x%x\"", run.status);
    return "{\"start\": " + std::to_string(run.start) + ", \"started\": " + number(run.started) +
           ", \"ended\": " + (run.ended < 0 ? "null" : number(run.ended)) +
           ", \"cpu_time\": " + (run.cpu_time < 0 ? "null" : number(run.cpu_time)) +
           ", \"exit_status\": " + (ended ? status : "null") +
           ", \"status\": " + quote(!ended ? "did not end by itself" : run.failed ? task_status_words(run, slot) : "finished") +
           ", \"stderr\": " + list_json(run.lines) + "}";
}

// Each task of job.xml with each of its starts; a task's CPU time and
// exit status are those of its last start.
static std::string tasks_json(const RUN_RECORD& r) {
    std::string out = "[";
    for (size_t i = 0; i < r.tasks.size(); i++) {
        const JOB_TASK& task = r.tasks[i];
        const TASK_RUN* last = task.runs.empty() ? nullptr : &task.runs.back();
        out += std::string(i ? ",\n    " : "\n    ") + "{\"number\": " + std::to_string(i + 1) +
               ", \"application\": " + quote(task.application) +
               ", \"times_started\": " + std::to_string(task.runs.size()) +
               ", \"cpu_time\": " + (last && last->cpu_time >= 0 ? number(last->cpu_time) : "null") +
               ", \"runs\": [";
        for (size_t k = 0; k < task.runs.size(); k++)
            out += (k ? ",\n      " : "\n      ") + task_run_json(task.runs[k], r.slot);
        out += "]}";
    }
    return out + (r.tasks.empty() ? "]" : "\n  ]");
}

std::string record_json(const RUN_RECORD& r) {
    std::string out = "{\n  \"slot\": " + quote(r.slot) + ",\n  \"status\": [";
    for (size_t i = 0; i < r.status.size(); i++) {
        const STATUS_SAMPLE& s = r.status[i];
        out += std::string(i ? ",\n    " : "\n    ") + "{\"t\": " + number(s.t) +
               ", \"current_cpu_time\": " + number(s.current_cpu_time) +
               ", \"checkpoint_cpu_time\": " + number(s.checkpoint_cpu_time) +
               ", \"fraction_done\": " + number(s.fraction_done) + ", \"text\": " + quote(s.text) + "}";
    }
    out += r.status.empty() ? "]" : "\n  ]";
    out += ",\n  \"requests\": " + timed_list(r.requests, "request");
    out += ",\n  \"trickles\": [";
    for (size_t i = 0; i < r.trickles.size(); i++)
        out += std::string(i ? ",\n    " : "\n    ") + "{\"t\": " + number(r.trickles[i].t) +
               ", \"variety\": " + quote(r.trickles[i].variety) + ", \"text\": " + quote(r.trickles[i].text) + "}";
    out += r.trickles.empty() ? "]" : "\n  ]";
    out += ",\n  \"uploads\": " + timed_list(r.uploads, "name");
    out += ",\n  \"graphics\": " + timed_list(r.graphics, "text");
    out += ",\n  \"kills\": [";
    for (size_t i = 0; i < r.kills.size(); i++) out += (i ? ", " : "") + number(r.kills[i]);
    out += "],\n  \"starts\": " + std::to_string(r.runs.size());
    out += ",\n  \"runs\": " + runs_json(r);
    out += ",\n  \"tasks\": " + tasks_json(r);
    out += ",\n  \"checkpoints\": " + timed_list(r.checkpoints, "checkpoint");
    out += ",\n  \"timed_out\": " + std::string(r.timed_out ? "true" : "false");
    out += ",\n  \"interrupted\": " + std::string(r.interrupted ? "true" : "false");
    out += ",\n  \"wait_status\": " + std::to_string(r.wait_status);
    out += ",\n  \"exit_status\": " + std::to_string(r.exit_status);
    out += ",\n  \"leftover_processes\": [";
    for (size_t i = 0; i < r.leftover_processes.size(); i++)
        out += (i ? ", " : "") + std::to_string(r.leftover_processes[i]);
    out += "],\n  \"markers\": {\"tamso_finish_called\": " + marker(r.have_finish_marker, r.finish_marker) +
           ", \"tamso_temporary_exit\": " + marker(r.have_temporary_exit_marker, r.temporary_exit_marker) + "}";
    out += ",\n  \"states\": " + timed_list(r.states, "state");
    out += ",\n  \"meaning\": " + quote(r.meaning);
    out += ",\n  \"wrapper_cpu_time\": " + number(wrapper_cpu_time(r));
    out += ",\n  \"wrapper_peak_memory_kb\": " + std::to_string(r.wrapper_peak_memory_kb);
    out += ",\n  \"wrapper_and_tasks_cpu_time\": " + number(wrapper_and_tasks_cpu_time(r));
    double tasks_cpu = tasks_cpu_time(r);
    out += ",\n  \"tasks_cpu_time\": " + (tasks_cpu < 0 ? std::string("null") : number(tasks_cpu));
    out += ",\n  \"created_files\": [";
    for (size_t i = 0; i < r.created_files.size(); i++) out += (i ? ", " : "") + quote(r.created_files[i]);
    out += "]";
    out += ",\n  \"elapsed\": " + number(r.elapsed) + "\n}\n";
    return out;
}
