#include "tools/client-emulator/record.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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
    out += "],\n  \"starts\": " + std::to_string(r.starts);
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
    out += ",\n  \"wrapper_cpu_time\": " + number(r.wrapper_cpu_time);
    out += ",\n  \"wrapper_peak_memory_kb\": " + std::to_string(r.wrapper_peak_memory_kb);
    out += ",\n  \"wrapper_and_tasks_cpu_time\": " + number(r.wrapper_and_tasks_cpu_time);
    double tasks_cpu = tasks_cpu_time(r);
    out += ",\n  \"tasks_cpu_time\": " + (tasks_cpu < 0 ? std::string("null") : number(tasks_cpu));
    out += ",\n  \"created_files\": [";
    for (size_t i = 0; i < r.created_files.size(); i++) out += (i ? ", " : "") + quote(r.created_files[i]);
    out += "]";
    out += ",\n  \"elapsed\": " + number(r.elapsed) + "\n}\n";
    return out;
}
