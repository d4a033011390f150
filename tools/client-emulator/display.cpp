#include "tools/client-emulator/display.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "tools/client-emulator/summary.h"
#include "tools/client-emulator/terminal.h"

static const double PERIOD = 10.0;

const char* state_name(JOB_STATE s) {
    switch (s) {
    case JOB_STATE::STARTING: return "starting";
    case JOB_STATE::RUNNING: return "running";
    case JOB_STATE::SUSPENDED: return "suspended";
    case JOB_STATE::FINISHING: return "finishing";
    case JOB_STATE::EXITED: return "exited";
    }
    return "?";
}

static std::string state_text(const JOB_VIEW& v) {
    std::string s = state_name(v.state);
    if (v.state == JOB_STATE::EXITED) s += " " + std::to_string(v.exit_status);
    return s;
}

static std::string clock_text(double seconds) {
    long s = static_cast<long>(seconds);
    char buf[32];
    if (s >= 3600) snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    else snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
    return buf;
}

// A task's line may hold anything; control characters would move the cursor.
static std::string printable(const std::string& text) {
    std::string out = text;
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    return out;
}

// Cut to at most columns characters (UTF-8 continuation bytes take none).
static std::string fit(const std::string& line, int columns) {
    int used = 0;
    for (size_t i = 0; i < line.size(); i++) {
        bool continuation = (static_cast<unsigned char>(line[i]) & 0xc0) == 0x80;
        if (!continuation && ++used > columns) return line.substr(0, i);
    }
    return line;
}

// The figures shrink on narrow terminals, so the task and the message keep
// their room down to 60 columns.
std::string live_line(const JOB_VIEW& v, int width) {
    // The last column stays free: writing there makes some terminals wrap.
    int columns = width > 20 ? width - 1 : 19;
    bool narrow = columns < 70;
    // The bar takes a share of what the terminal gives beyond the figures.
    int cells = std::max(8, std::min(60, columns / 3 - 10));
    double f = v.fraction_done < 0 ? 0 : v.fraction_done > 1 ? 1 : v.fraction_done;
    int filled = static_cast<int>(f * cells + 0.5);
    std::string bar = "[" + std::string(filled, '#') + std::string(cells - filled, '-') + "]";
    char figures[96];
    snprintf(figures, sizeof figures, narrow ? " %3.0f%% cpu %.0fs %s" : " %5.1f%% cpu %.1fs %s", f * 100,
             v.cpu_time, clock_text(v.t).c_str());
    char head[64];
    snprintf(head, sizeof head, "%-9s ", state_text(v).c_str());
    std::string task;
    if (v.task > 0) {
        task = "task " + std::to_string(v.task) + "/" + std::to_string(v.tasks) + " ";
        int room = columns - static_cast<int>(strlen(head) + task.size() + 1 + bar.size() + strlen(figures));
        std::string app = printable(v.application);
        task += room > 0 ? fit(app, room) : "";
        task += " ";
    }
    std::string line = head + task + bar + figures;
    // A note cut short would say nothing; it goes whole or not at all.
    std::string note = v.note.empty() ? "" : "  (" + v.note + ")";
    if (static_cast<int>(line.size() + note.size()) <= columns) line += note;
    return fit(line, columns) + "\n" + fit("  " + printable(v.message), columns);
}

static std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : printable(text)) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string plain_line(const JOB_VIEW& v) {
    char head[160];
    snprintf(head, sizeof head, "t=%.1f state=%s fraction=%.3f cpu=%.1f", v.t, state_name(v.state),
             v.fraction_done, v.cpu_time);
    std::string line = head;
    if (v.state == JOB_STATE::EXITED) line += " status=" + std::to_string(v.exit_status);
    return line + " stderr=" + quoted(v.message);
}

// The cursor rests at the end of the live line's second line; redrawing
// goes up to its first and clears to the end of the screen.
static const char* UNDRAW = "\033[1A\r\033[J";

static void show_live(DISPLAY& d, const JOB_VIEW& v) {
    std::string line = live_line(v, terminal_width());
    if (line == d.drawn) return;
    printf("%s%s", d.drawn.empty() ? "\r" : UNDRAW, line.c_str());
    d.drawn = line;
    fflush(stdout);
}

static void show_plain(DISPLAY& d, const JOB_VIEW& v) {
    bool changed = !d.shown || v.state != d.state;
    bool periodic = v.t >= d.next_periodic;
    while (d.next_periodic <= v.t) d.next_periodic += PERIOD;
    if (!changed && !periodic) return;
    printf("%s\n", plain_line(v).c_str());
    fflush(stdout);
}

void display_show(DISPLAY& d, const JOB_VIEW& v) {
    if (d.live) show_live(d, v);
    else show_plain(d, v);
    d.shown = true;
    d.state = v.state;
}

void display_request(const DISPLAY& d, double t, const std::string& name) {
    if (d.live) return;
    printf("t=%.1f request=%s\n", t, name.c_str());
    fflush(stdout);
}

void display_text(DISPLAY& d, const std::string& lines) {
    printf("%s%s%s", d.drawn.empty() ? "\r" : UNDRAW, lines.c_str(), d.drawn.c_str());
    fflush(stdout);
}

void display_event(DISPLAY& d, double t, const std::string& what, int start) {
    if (d.live) {
        display_text(d, clock_text(t) + " " + what + " (start " + std::to_string(start) + ")\n");
        return;
    }
    printf("t=%.1f event=%s start=%d\n", t, what.c_str(), start);
    fflush(stdout);
}

void display_hint(DISPLAY& d, const std::string& line) {
    if (d.live) display_text(d, wrapped(line, terminal_width()));
}

void display_legend(DISPLAY& d) {
    if (d.keys) display_text(d, "keys: s suspend, r resume, q quit, a abort\n");
}

void display_end(const DISPLAY& d) {
    if (d.live && d.shown) {
        printf("\n");
        fflush(stdout);
    }
}
