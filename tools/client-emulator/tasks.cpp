/*
 * Rebuilds what a job's tasks and daemons did from job.xml and from the growing stderr.txt of the
 * slot. The task list is read first; follow_begin then sets where reading starts, and each start
 * of the wrapper goes through follow_start, repeated follow_log calls and follow_stop. Whole lines
 * are split into the wrapper's messages, which open, end or fail a run, and task output, which is
 * kept as the run's last lines. LOG_FOLLOWER carries the position and the current task between
 * calls, while the results gather in RUN_RECORD. After the run, the failed task is looked up there
 * and its raw status put into words.
 */
#include "tools/client-emulator/tasks.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/errors.h"
#include "archive/regexp.h"
#include "support/str.h"
#include "support/xml.h"
#include "tools/client-emulator/slot.h"
#include "wrapper/findings.h"
#include "wrapper/settings.h"
#include "wrapper/task.h"

static const size_t LINES_KEPT = 10;

// The patterns of the job's output archive, as the wrapper compiles them;
// one that does not compile is the pre-start check's to tell.
static void read_output_patterns(XML_SCANNER& xp, std::vector<regexp::REGEXP*>& patterns) {
    char pattern[256], message[256];
    // Reading stops at the closing tag or at the end of the file, so an unclosed element does not
    // loop. The caller owns the compiled patterns and frees them.
    while (!xp.get_tag()) {
        if (!xp.is_tag) continue;
        if (xp.tag_is("/zip_output")) return;
        regexp::REGEXP* re = nullptr;
        if (xp.parse_str("filename", pattern, sizeof pattern) &&
            regexp::re_comp_w(&re, pattern, message, sizeof message) == 0)
            patterns.push_back(re);
    }
}

static bool matches_any(const std::vector<regexp::REGEXP*>& patterns, const std::string& name) {
    for (const regexp::REGEXP* re : patterns)
        if (regexp::regexec(re, name.c_str(), 0, nullptr) == 1) return true;
    return false;
}

// Read with the wrapper's own task parser, so both see the same tasks.
void read_job_tasks(const std::string& job_dir, RUN_RECORD& rec) {
    FILE* f = fopen((job_dir + "/job.xml").c_str(), "r");
    if (!f) return;
    IO_STREAM stream;
    stream.attach_file(f);
    XML_SCANNER xp(&stream);
    // What is wrong with the job is the pre-start check's to tell; here only
    // the tasks count.
    JOB_FINDINGS findings;
    WRAPPER_SETTINGS settings;
    std::vector<regexp::REGEXP*> patterns;
    while (!xp.get_tag()) {
        if (xp.is_tag && xp.tag_is("zip_output")) read_output_patterns(xp, patterns);
        if (!xp.is_tag || !xp.tag_is("task")) continue;
        TASK task;
        TASK_PLACES places;
        // The scanner's place is unknown after a task that does not parse, so reading ends here
        // and the tasks before it stay in the record.
        if (task.parse(xp, settings, findings, places)) break;
        // Daemons get a list of their own, because the positions in rec.tasks must agree with
        // first_task and next_task, which count ordinary tasks.
        if (task.daemon) {
            rec.daemons.push_back(task.application);
            continue;
        }
        JOB_TASK t;
        t.application = task.application;
        t.stderr_filename = task.stderr_filename;
        t.stdout_filename = task.stdout_filename;
        t.has_checkpoint = !task.checkpoint_filename.empty();
        rec.tasks.push_back(t);
    }
    fclose(f);
    // Matching waits until the whole file is read, since zip_output may stand after the tasks it
    // concerns.
    for (JOB_TASK& t : rec.tasks) t.stdout_packed = !t.stdout_filename.empty() && matches_any(patterns, t.stdout_filename);
    for (regexp::REGEXP* re : patterns) regexp::re_free(re);
}

void read_wrapper_checkpoint(const std::string& slot_dir, int& tasks_done, double& cpu) {
    tasks_done = 0;
    cpu = 0;
    std::string text = read_file(slot_dir + "/wrapper_checkpoint.txt");
    // A damaged checkpoint may hold any numbers; the wrapper then starts
    // from the first task.
    if (sscanf(text.c_str(), "%d %lf", &tasks_done, &cpu) != 2 || tasks_done < 0) tasks_done = 0, cpu = 0;
    // "%lf" also reads "nan" and "inf", which would spoil each sum they enter. Only the time is
    // reset then; the count of finished tasks stays.
    if (!std::isfinite(cpu) || cpu < 0) cpu = 0;
}

void follow_begin(LOG_FOLLOWER& f, const std::string& slot_dir) {
    f.path = slot_dir + "/stderr.txt";
    struct stat st;
    // A missing file has nothing to skip, so reading starts at 0 and takes in the file once the
    // wrapper creates it.
    f.offset = stat(f.path.c_str(), &st) == 0 ? st.st_size : 0;
}

void follow_start(LOG_FOLLOWER& f, RUN_RECORD& rec, pid_t wrapper, int first_task) {
    // The process id changes with each start, and by it the wrapper's lines are told from those of
    // other processes that use the same prefix format. The offset is kept, as the log goes on in
    // the same file.
    f.prefix = " (" + std::to_string(wrapper) + "): ";
    f.daemons_to_come = static_cast<int>(rec.daemons.size());
    f.next_task = first_task;
    f.current = -1;
    // Only lines of the newest start may explain how the run ended, so those from before a kill
    // are dropped.
    rec.last_lines.clear();
}

// "HH:MM:SS (PID): ": the length of the prefix, or 0 when the line has none.
static size_t prefix_length(const std::string& line) {
    // The length test makes the fixed positions below valid to read. In "12:34:56 (4711): text"
    // the digits start at 10, the bracket closes at 14 and the result is 17, where the text
    // begins.
    if (line.size() < 13 || line[2] != ':' || line[5] != ':' || line.compare(8, 2, " (") != 0) return 0;
    size_t close = line.find("): ", 10);
    if (close == std::string::npos || close == 10) return 0;
    for (size_t i = 10; i < close; i++)
        if (line[i] < '0' || line[i] > '9') return 0;
    return close + 3;
}

std::string without_prefix(const std::string& line) { return line.substr(prefix_length(line)); }

static void keep_line(std::vector<std::string>& lines, const std::string& line) {
    lines.push_back(line);
    if (lines.size() > LINES_KEPT) lines.erase(lines.begin());
}

// The pointer leads into a vector and holds only until another run is added to that task. A run
// that has ended is still returned, so an exit status logged after the exit line finds its run.
static TASK_RUN* current_run(LOG_FOLLOWER& f, RUN_RECORD& rec) {
    if (f.current < 0 || rec.tasks[f.current].runs.empty()) return nullptr;
    return &rec.tasks[f.current].runs.back();
}

static void end_run(TASK_RUN* run, double t) {
    // A negative time marks a run as still going. The first end seen wins, so closing the run
    // again later does not move it.
    if (run && run->ended < 0) run->ended = t;
}

// "daemon N (APP) HOW": the daemon's number, and how it ended, in words.
static bool daemon_end(const std::string& msg, int& number, std::string& how) {
    static const std::string daemon = "daemon ";
    if (msg.rfind(daemon, 0) != 0) return false;
    char* end = nullptr;
    number = static_cast<int>(strtol(msg.c_str() + daemon.size(), &end, 10));
    // strtol leaves end where the digits stop: equal to the start if there were none. "daemon 2
    // (sim) died" gives the number 2 and the words "died".
    if (end == msg.c_str() + daemon.size() || strncmp(end, " (", 2) != 0) return false;
    size_t close = msg.find(") ", end - msg.c_str());
    if (close == std::string::npos) return false;
    how = msg.substr(close + 2);
    return true;
}

static void daemon_started(LOG_FOLLOWER& f, RUN_RECORD& rec, double t) {
    DAEMON_RUN d;
    // Daemons are numbered from 1 in the order of job.xml. With three of them and two still to
    // come, this is number 2. The caller must have checked that at least one is to come.
    d.number = static_cast<int>(rec.daemons.size()) - f.daemons_to_come + 1;
    d.application = rec.daemons[d.number - 1];
    d.start = static_cast<int>(rec.runs.size());
    d.started = t;
    rec.daemon_runs.push_back(d);
    f.daemons_to_come--;
}

static void daemon_died(RUN_RECORD& rec, int number, const std::string& how, double t) {
    int start = static_cast<int>(rec.runs.size());
    for (DAEMON_RUN& d : rec.daemon_runs) {
        // Each start has its own entry for a daemon, so number, start and a still open end must
        // all fit. This relies on rec.runs keeping its size while one start is followed.
        if (d.number != number || d.start != start || d.ended >= 0) continue;
        d.ended = t;
        d.died = true;
        d.how = how;
    }
}

static void wrapper_line(LOG_FOLLOWER& f, RUN_RECORD& rec, const std::string& msg, double t) {
    static const std::string running = "wrapper: running ", exited = " exited; CPU time ",
                             status = "app exit status: ", time_limit = " reached time limit ";
    TASK_RUN* run = current_run(f, rec);
    int number;
    std::string how;
    if (msg.rfind(running, 0) == 0) {
        // The message is the same for daemons and tasks. As the wrapper starts its daemons first,
        // the count of those still to come decides which one it means.
        if (f.daemons_to_come > 0) return daemon_started(f, rec, t);
        // The previous run is closed before the new one is added, both because its end may have
        // gone unlogged and because push_back may move the runs and leave the pointer dangling.
        end_run(run, t);
        if (f.next_task >= static_cast<int>(rec.tasks.size())) return;
        f.current = f.next_task++;
        TASK_RUN r;
        r.start = static_cast<int>(rec.runs.size());
        r.started = t;
        // "wrapper: running ../app (-x)" gives "../app". Without " (" the length is huge and
        // substr cuts it to the rest of the line.
        r.program = msg.substr(running.size(), msg.find(" (", running.size()) - running.size());
        rec.tasks[f.current].runs.push_back(r);
    } else if (size_t at = msg.find(exited); run && at != std::string::npos) {
        end_run(run, t);
        run->cpu_time = atof(msg.c_str() + at + exited.size());
    } else if (run && msg.rfind("task ", 0) == 0 && msg.find(time_limit) != std::string::npos) {
        // Stopped at its limit: it counts as finished, without a line of its exit.
        end_run(run, t);
    } else if (run && msg.rfind(status, 0) == 0) {
        run->failed = true;
        // The value is the raw wait status in hexadecimal, whose "0x" strtoul accepts in base 16:
        // 0x300 stands for exit code 3.
        run->status = static_cast<int>(strtoul(msg.c_str() + status.size(), nullptr, 16));
    } else if (daemon_end(msg, number, how)) {
        daemon_died(rec, number, how, t);
    }
}

static void take_line(LOG_FOLLOWER& f, RUN_RECORD& rec, const std::string& line, double t) {
    if (line.empty()) return;
    size_t n = prefix_length(line);
    f.newest = line.substr(n);
    keep_line(rec.last_lines, line);
    // A line with a prefix but another process id is not the wrapper's; it is treated as output of
    // the current task.
    if (n && line.compare(8, f.prefix.size(), f.prefix) == 0) {
        wrapper_line(f, rec, line.substr(n), t);
    } else if (TASK_RUN* run = current_run(f, rec); run && rec.tasks[f.current].stderr_filename.empty()) {
        keep_line(run->lines, line);
    }
}

void follow_log(LOG_FOLLOWER& f, RUN_RECORD& rec, double t, bool at_end) {
    FILE* in = fopen(f.path.c_str(), "rb");
    if (!in) return;
    char buf[8192];
    size_t n;
    // The offset moves by what was really read, so the next call goes on exactly there, and a line
    // caught half written waits in partial for its end.
    if (fseeko(in, f.offset, SEEK_SET) == 0)
        while ((n = fread(buf, 1, sizeof buf, in)) > 0) f.partial.append(buf, n), f.offset += n;
    fclose(in);
    size_t begin = 0;
    for (size_t nl; (nl = f.partial.find('\n', begin)) != std::string::npos; begin = nl + 1)
        take_line(f, rec, f.partial.substr(begin, nl - begin), t);
    f.partial.erase(0, begin);
    // A task that writes without newlines must not make us hold all of it.
    if (at_end || f.partial.size() > 65536) {
        take_line(f, rec, f.partial, t);
        f.partial.clear();
    }
}

void follow_stop(LOG_FOLLOWER& f, RUN_RECORD& rec, double t) {
    end_run(current_run(f, rec), t);
    // These daemons were still running when the wrapper ended. They get an end time but died stays
    // unset, which keeps them apart from those that ended early.
    for (DAEMON_RUN& d : rec.daemon_runs)
        if (d.ended < 0) d.ended = t;
    // From here on last_task_ended returns false, so it has to be asked before this call.
    f.current = -1;
}

// The last lines of a file, from its last few kilobytes.
static std::vector<std::string> last_lines(const std::string& path) {
    std::string text = read_file(path);
    // Cutting by bytes may leave the first line without its beginning; it shows only when fewer
    // than LINES_KEPT lines follow it.
    if (text.size() > 16384) text.erase(0, text.size() - 16384);
    std::vector<std::string> out;
    size_t begin = 0;
    for (size_t nl; begin < text.size(); begin = nl + 1) {
        nl = text.find('\n', begin);
        if (nl == std::string::npos) nl = text.size();
        if (nl > begin) keep_line(out, text.substr(begin, nl - begin));
    }
    return out;
}

void read_task_stderr(const std::string& slot_dir, RUN_RECORD& rec) {
    for (JOB_TASK& task : rec.tasks)
        if (!task.stderr_filename.empty() && !task.runs.empty())
            task.runs.back().lines = last_lines(slot_dir + "/" + task.stderr_filename);
}

const JOB_TASK* failed_task(const RUN_RECORD& rec, const TASK_RUN** run) {
    // The search goes in job order and then by start, so the earliest failed run of the first such
    // task is returned. Both pointers lead into rec, and run is left untouched when nothing
    // failed.
    for (const JOB_TASK& task : rec.tasks)
        for (const TASK_RUN& r : task.runs)
            if (r.failed) return *run = &r, &task;
    return nullptr;
}

// Why a program could not be started: the reason its child wrote after
// "execv() failed: ", or else what the file itself shows.
static std::string exec_failure(const TASK_RUN& run, const std::string& slot_dir) {
    static const std::string mark = "execv() failed: ";
    for (const std::string& line : run.lines) {
        size_t at = line.find(mark);
        if (at == std::string::npos) continue;
        std::string why = line.substr(at + mark.size());
        return why.substr(why.find_first_not_of(": "));
    }
    // A relative program path is taken from the slot folder, since the emulator's own working
    // directory may be another.
    std::string path = run.program[0] == '/' ? run.program : slot_dir + "/" + run.program;
    // Existence is tested first, so that a missing file is told by errno and not as one lacking
    // execute permission.
    if (access(path.c_str(), F_OK)) return run.program + ": " + strerror(errno);
    if (access(path.c_str(), X_OK)) return run.program + " is not executable";
    return "see its standard error";
}

// What the program file shows is wrong with it (a "#!" line ending in a
// carriage return, a missing interpreter, no "#!" at all), in parentheses;
// "" when nothing.
static std::string file_fault(const TASK_RUN& run, const std::string& slot_dir) {
    // An empty name would otherwise turn into the path of the slot folder itself.
    if (run.program.empty()) return "";
    std::string fault = program_file_fault(run.program[0] == '/' ? run.program : slot_dir + "/" + run.program);
    return fault.empty() ? "" : " (" + fault + ")";
}

std::string task_status_words(const TASK_RUN& run, const std::string& slot_dir) {
    int st = run.status;
    if (WIFSIGNALED(st)) {
        int sig = WTERMSIG(st);
        std::string name = signal_name(sig);
        return "killed by signal " + std::to_string(sig) + " (" + (name.empty() ? "?" : name) + ")";
    }
    if (!WIFEXITED(st)) return "ended with wait status " + std::to_string(st);
    int code = WEXITSTATUS(st);
    // The codes the wrapper's child gives when it cannot become the task.
    if (code == (ERR_EXEC & 0xff)) return "could not be started: " + exec_failure(run, slot_dir) + file_fault(run, slot_dir);
    // A task may use this exit code for its own ends, so the code counts as a failed start only
    // together with a line that says "; exiting".
    for (const std::string& line : run.lines)
        if (code == (ERR_FOPEN & 0xff) && line.find("; exiting") != std::string::npos)
            return "could not be started: " + line;
    // 127: what "#!/usr/bin/env NAME" gives when it finds no NAME.
    return "exited with code " + std::to_string(code) + (code == 127 ? file_fault(run, slot_dir) : "");
}

bool last_task_ended(const LOG_FOLLOWER& f, const RUN_RECORD& rec) {
    if (rec.tasks.empty() || f.current != static_cast<int>(rec.tasks.size()) - 1) return false;
    // runs cannot be empty here: current reaches the last index only where wrapper_line adds a run
    // to that task.
    const TASK_RUN& run = rec.tasks.back().runs.back();
    return run.ended >= 0 && !run.failed;
}
