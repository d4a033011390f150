/*
 * Turns the record of a run into words. One path maps the exit status, the marker files, the
 * requests and the kills to a short phrase; the other builds the closing report around that
 * phrase, from the task that failed down to the processes left behind. Each part of the report is
 * a string whose lines end in a newline, or an empty one when it has nothing to tell, so the parts
 * are simply joined and then wrapped once at the end. The record is only read here, and its
 * meaning field must be set before the report is built.
 */
#include "tools/client-emulator/summary.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/wait.h>

#include "support/errors.h"
#include "tools/client-emulator/tasks.h"

static bool requested(const RUN_RECORD& rec, const char* name) {
    return std::any_of(rec.requests.begin(), rec.requests.end(),
                       [&](const TIMED_TEXT& r) { return r.text == name; });
}

// The marker holds the delay, then the reason on the next line.
static std::string temporary_exit(const std::string& marker) {
    // A marker "300\nno licence\n" gives the delay "300" and the reason "no licence". Without a
    // newline, substr(0, npos) takes the whole marker as the delay and the reason stays empty.
    size_t nl = marker.find('\n');
    std::string delay = marker.substr(0, nl);
    std::string reason = nl == std::string::npos ? "" : marker.substr(nl + 1);
    reason = reason.substr(0, reason.find('\n'));
    return "temporary exit: retry in " + delay + " s" + (reason.empty() ? "" : " (" + reason + ")");
}

// A negative code, as the exit status shows it (modulo 256).
static std::string error_code(int status) {
    // An exit status holds only the low eight bits, so -56 arrives as 200, and 200 - 256 gives -56
    // back.
    int code = status - 256;
    const char* text = error_text(code);
    // Null has to be caught here, because joining a null char pointer to a std::string is
    // undefined.
    if (!text) return "unexpected exit status";
    const char* what = code == ERR_FORK || code == ERR_EXEC ? "a task could not be started"
                                                            : "the job description could not be read";
    return std::to_string(code) + " (" + text + "): " + what;
}

static std::string clean_exit(const RUN_RECORD& rec) {
    // The order decides when several signs are present: what the marker files say outranks the
    // requests, so a job that wrote its finish marker counts as finished even if an abort was also
    // sent.
    if (rec.have_temporary_exit_marker) return temporary_exit(rec.temporary_exit_marker);
    if (rec.have_finish_marker) return "finished";
    if (requested(rec, "abort")) return "aborted";
    if (requested(rec, "quit")) return "quit";
    return "stopped without finishing: the wrapper took the client for gone (heartbeats stopped or client gone)";
}

std::string exit_meaning(const RUN_RECORD& rec) {
    // The emulator's own reasons for ending the job come before the wait status, which would
    // otherwise be reported as the wrapper dying of a signal.
    if (rec.timed_out) return "timed out: the emulator killed the job";
    if (rec.interrupted) return "interrupted: the emulator was stopped and killed the job";
    // As many kills as starts means that no start was left to end by itself. With one kill and two
    // starts the second one ended on its own, and its status is explained below.
    if (!rec.kills.empty() && rec.runs.size() == rec.kills.size())
        return "killed by the emulator (--kill-at)";
    // A process that died of a signal has no exit code, so this test must come before exit_status
    // is interpreted.
    if (WIFSIGNALED(rec.wait_status))
        return "the wrapper died of signal " + std::to_string(WTERMSIG(rec.wait_status)) + " (" +
               strsignal(WTERMSIG(rec.wait_status)) + ")";
    switch (rec.exit_status) {
    case 0: return clean_exit(rec);
    case 1: return "set-up failure (see stderr.txt)";
    case 12: return "nothing to pack: no output file matched";
    case 127: return "the wrapper could not be started";
    case 193: return "crashed (stack trace in stderr.txt)";
    case 194: return "aborted";
    case 195: return "a task failed";
    }
    return error_code(rec.exit_status);
}

static std::string number(const char* format, double v) {
    char buf[64];
    snprintf(buf, sizeof buf, format, v);
    return buf;
}

static const size_t FILES_SHOWN = 20;

static std::string file_list(const std::vector<std::string>& files) {
    std::string out;
    // Each name brings its own leading blank, as does " none", so the caller's text can end right
    // at the colon. With 23 files, 20 are named and "... and 3 more" follows.
    for (size_t i = 0; i < files.size() && i < FILES_SHOWN; i++) out += " " + files[i];
    if (files.size() > FILES_SHOWN) out += " ... and " + std::to_string(files.size() - FILES_SHOWN) + " more";
    return out.empty() ? " none" : out;
}

// What went wrong, in the job's own terms: the task that failed, its status
// in words and its last lines; or the line of stderr.txt that says why the
// wrapper gave up.
static std::string failure_text(const RUN_RECORD& rec) {
    const TASK_RUN* run = nullptr;
    // The task's number is its distance from the start of rec.tasks plus one, which holds only
    // because failed_task returns a pointer into that same vector and not to a copy.
    if (const JOB_TASK* task = failed_task(rec, &run)) {
        std::string file = task->stderr_filename.empty() ? "stderr.txt" : task->stderr_filename;
        std::string out = "failed: task " + std::to_string(task - rec.tasks.data() + 1) + " of " +
                          std::to_string(rec.tasks.size()) + " (" + task->application + ") " +
                          task_status_words(*run, rec.slot) + "\n";
        if (run->lines.empty()) return out + "  it wrote nothing to " + file + "\n";
        out += "  its last lines in " + file + ":\n";
        for (const std::string& line : run->lines) out += "  | " + line + "\n";
        return out;
    }
    // After a clean exit, or when the emulator itself ended or killed the job, the last line of
    // the log would be offered as a cause that it is not.
    if (rec.exit_status == 0 || rec.timed_out || rec.interrupted || !rec.kills.empty()) return "";
    // The wrapper's closing line says only that it ends; the one before says why.
    for (auto line = rec.last_lines.rbegin(); line != rec.last_lines.rend(); ++line) {
        std::string msg = without_prefix(*line);
        if (msg.rfind("called tamso_finish(", 0) != 0) return "why: " + msg + "\n";
    }
    return "";
}

// A task without a checkpoint file starts over after a restart, and a
// start over appends to its stdout_filename again: what it wrote before the
// kill is in the output archive twice.
static std::string appended_again(const RUN_RECORD& rec) {
    std::string out;
    for (size_t i = 0; i < rec.tasks.size(); i++) {
        const JOB_TASK& task = rec.tasks[i];
        // Output is doubled only if three things hold together: the task ran at least twice, it
        // has no checkpoint to resume from, and its stdout file matches a pattern of the output
        // archive.
        if (task.runs.size() < 2 || task.has_checkpoint || !task.stdout_packed) continue;
        out += "  task " + std::to_string(i + 1) + " (" + task.application + ") has no checkpoint file, so it " +
               "started over and appended to " + task.stdout_filename + " again: what it wrote before the " +
               "kill is in the output archive twice (give it a <checkpoint_filename>, or have it empty its " +
               "output file when it starts)\n";
    }
    return out;
}

static std::string kills_text(const RUN_RECORD& rec) {
    if (rec.kills.empty()) return "";
    std::string out = "kills: " + std::to_string(rec.kills.size()) + " (at";
    for (size_t i = 0; i < rec.kills.size(); i++) out += (i ? ", " : " ") + number("%.1f", rec.kills[i]) + " s";
    // The first start is no restart, so three starts are two restarts. The subtraction is unsigned
    // and needs at least one entry in rec.runs.
    out += "), restarts: " + std::to_string(rec.runs.size() - 1) + "\n";
    return out + appended_again(rec);
}

static std::string daemons_text(const RUN_RECORD& rec) {
    std::string out;
    for (const DAEMON_RUN* d : dead_daemons(rec))
        out += "daemon " + std::to_string(d->number) + " (" + d->application + ") ended before the job: " + d->how +
               " (at " + number("%.1f", d->ended) + " s, start " + std::to_string(d->start) + ")\n";
    return out;
}

// leak.task counts from 1, while rec.tasks is indexed from 0; a leak with task 0 must not be
// passed in.
std::string suspend_leak_text(const RUN_RECORD& rec, const SUSPEND_LEAK& leak) {
    return "hint: task " + std::to_string(leak.task) + " (" + rec.tasks[leak.task - 1].application +
           ") went on using CPU time while the job was suspended (" + number("%.1f", leak.cpu) +
           " s): processes it started are not stopped with it; add <multi_process/> to its <task> in job.xml\n";
}

static std::string hints_text(const RUN_RECORD& rec) {
    std::string out;
    std::vector<int> told;
    for (const SUSPEND_LEAK& leak : rec.suspend_leaks) {
        // The first leak of a task is the one told, with its CPU figure; later suspensions of the
        // same task would only repeat the advice.
        if (std::find(told.begin(), told.end(), leak.task) != told.end()) continue;
        told.push_back(leak.task);
        out += suspend_leak_text(rec, leak);
    }
    return out;
}

// One line cut at blanks into lines of at most width columns, the later
// ones indented two more than the first; a word longer than the width
// stands whole on a line of its own.
static std::string wrap_line(const std::string& line, size_t width) {
    size_t indent = line.find_first_not_of(' ');
    if (indent == std::string::npos) indent = 0;
    std::string lead(indent + 2, ' '), out;
    size_t from = 0;
    // The room shrinks by the indent once from has moved past 0. At width 20, "aaaa bbbb cccc dddd
    // eeee" is cut at the blank at 19, and the rest, "eeee", goes under it after two blanks.
    while (line.size() - from > width - (from ? lead.size() : 0)) {
        size_t room = width - (from ? lead.size() : 0);
        // The search starts at from + room, one past the last column, because a blank there still
        // leaves a piece of exactly room characters.
        size_t cut = line.rfind(' ', from + room);
        // A blank inside the first line's indent, or one before the current piece, would give an
        // empty piece or no progress. The word is then too long for the room, so the cut moves
        // forward to the blank that ends it.
        if (cut == std::string::npos || cut <= from + (from ? 0 : indent)) cut = line.find(' ', from + room);
        if (cut == std::string::npos) break;
        out += (from ? lead : "") + line.substr(from, cut - from) + "\n";
        // The blanks at the cut are dropped, so the next piece starts on a word and its indent
        // comes from lead alone. If only blanks remain, the line is complete.
        from = line.find_first_not_of(' ', cut);
        if (from == std::string::npos) return out;
    }
    return out + (from ? lead : "") + line.substr(from) + "\n";
}

std::string wrapped(const std::string& text, int width) {
    if (width <= 0) return text;
    // Widths from 1 to 19 are raised to 20, which leaves room for text beside the indent of the
    // report's lines.
    size_t w = static_cast<size_t>(width < 20 ? 20 : width);
    std::string out;
    size_t begin = 0;
    for (size_t nl; (nl = text.find('\n', begin)) != std::string::npos; begin = nl + 1)
        out += wrap_line(text.substr(begin, nl - begin), w);
    // Text after the last newline is appended uncut, so a line has to end in a newline to be
    // wrapped.
    return out + text.substr(begin);
}

// The CPU figures and how they agree: each start's tasks used some CPU
// time, the checkpoints kept part of it for the job, and a kill lost the
// rest; what was kept over all starts is the job's CPU time as the client
// counts it.
static std::string cpu_text(const RUN_RECORD& rec) {
    // A negative result means that no CPU time was ever reported for the job, which is told apart
    // from a true 0; the totals below print it as 0.
    double job = tasks_cpu_time(rec);
    std::string out = "cpu time: " + (job < 0 ? std::string("none for the job (no status message)")
                                              : number("%.2f", job) + " s for the job as the client counts it") +
                      "\n";
    if (rec.runs.size() == 1) {
        const WRAPPER_RUN& w = rec.runs[0];
        return out + "  wrapper " + number("%.2f", w.wrapper_cpu) + " s, tasks " +
               number("%.2f", w.all_cpu - w.wrapper_cpu) + " s\n";
    }
    out += "  per start: the wrapper's own and its tasks' (user and system time of "
           "every process), what the job kept of it (up to its last checkpoint) "
           "and what a kill lost (the tasks' time since then)\n";
    double lost = 0;
    for (size_t i = 0; i < rec.runs.size(); i++) {
        const WRAPPER_RUN& w = rec.runs[i];
        // all_cpu includes the wrapper's own time, so the difference is what its tasks used. With
        // 5.5 s in all, 0.5 s for the wrapper and 3 s kept, a killed start shows tasks 5 s and
        // lost 2 s.
        double tasks = w.all_cpu - w.wrapper_cpu, kept = kept_cpu_time(rec, i);
        out += "  start " + std::to_string(i + 1) + ", " + number("%.1f", w.started) + "-" + number("%.1f", w.ended) +
               " s" + (w.killed ? ", killed" : "") + ": wrapper " + number("%.2f", w.wrapper_cpu) + " s, tasks " +
               number("%.2f", tasks) + " s, kept " + number("%.2f", kept) + " s";
        if (w.killed) {
            out += ", lost " + number("%.2f", tasks - kept) + " s";
            lost += tasks - kept;
        }
        out += "\n";
    }
    out += "  all starts: tasks " + number("%.2f", wrapper_and_tasks_cpu_time(rec) - wrapper_cpu_time(rec)) +
           " s, of which the job kept " + number("%.2f", job < 0 ? 0 : job) + " s and the kills lost " +
           number("%.2f", lost) + " s\n";
    return out;
}

std::string summary_text(const RUN_RECORD& rec, int width) {
    std::string out = "exit status: " + std::to_string(rec.exit_status) + " (" + rec.meaning + ")\n";
    // The reason for a failure comes right after the status. The CPU figures follow the kills,
    // since they split the time by the starts those kills caused.
    out += failure_text(rec) + daemons_text(rec) + hints_text(rec) + kills_text(rec) + cpu_text(rec);
    out += "wrapper's peak memory: " + std::to_string(rec.wrapper_peak_memory_kb) + " KiB\n";
    out += "trickles collected: " + std::to_string(rec.trickles.size()) + "\n";
    out += "files created in the slot (" + std::to_string(rec.created_files.size()) +
           "):" + file_list(rec.created_files) + "\n";
    if (!rec.leftover_processes.empty()) {
        out += "processes of the job still running at its end, now killed:";
        for (int pid : rec.leftover_processes) out += " " + std::to_string(pid);
        out += "\n";
    }
    return wrapped(out, width);
}
