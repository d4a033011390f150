// What the emulator shows of a running job: the state it sees and the
// newest numbers, as one line redrawn in place on a terminal or as plain
// lines (one per change of state and one every ten seconds) otherwise.
#pragma once

#include <string>

enum class JOB_STATE { STARTING, RUNNING, SUSPENDED, FINISHING, EXITED };
const char* state_name(JOB_STATE s);

struct JOB_VIEW {
    double t = 0;  // seconds since the start
    JOB_STATE state = JOB_STATE::STARTING;
    double fraction_done = 0, cpu_time = 0;  // from the newest status message
    int task = 0, tasks = 0;  // the task running (from 1; 0: none) of how many
    std::string application;  // the running task's
    std::string message;  // newest line of the slot's stderr.txt, without time and process id
    std::string note;     // the last request sent, e.g. "quit sent"
    int exit_status = 0;  // once exited
};

struct DISPLAY {
    bool live = false;  // standard output is a terminal
    bool keys = false;  // s, r, q and a are read from the terminal
    bool shown = false;
    JOB_STATE state = JOB_STATE::STARTING;
    double next_periodic = 10;
    std::string drawn;  // the live line now on the terminal
};

// The live line for a terminal of this width, without escape sequences:
// the state, the task, the bar and the figures, then the message on a
// second line.
std::string live_line(const JOB_VIEW& v, int width);
std::string plain_line(const JOB_VIEW& v);
void display_show(DISPLAY& d, const JOB_VIEW& v);
// A plain line for a request sent; the live line shows it as the view's note.
void display_request(const DISPLAY& d, double t, const std::string& name);
// Something that happened to the job (killed, restarted): a plain line, or
// a line above the live one.
void display_event(DISPLAY& d, double t, const std::string& what, int start);
// A hint for the job's author (one line ending in a newline), above the
// live line; the summary repeats it, so plain output leaves it there.
void display_hint(DISPLAY& d, const std::string& line);
// The keys and what they do, above the live line (nothing without keys).
void display_legend(DISPLAY& d);
// Lines of text (each ending in a newline) shown above the live line.
void display_text(DISPLAY& d, const std::string& lines);
// Ends the live line, so what follows starts below it.
void display_end(const DISPLAY& d);
