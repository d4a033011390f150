// Task processes: reading a task from job.xml, starting it, polling it,
// measuring it, suspending, resuming and killing it, and the daemons that
// run beside the tasks.
#include "wrapper/task.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <set>
#include <strings.h>
#include <string>
#include <variant>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

#include "runtime/filenames.h"
#include "runtime/runtime.h"
#include "support/basics.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/cgroup.h"
#include "support/procs.h"
#include "support/str.h"
#include "support/xml.h"
#include "wrapper/findings.h"
#include "wrapper/job.h"
#include "wrapper/settings.h"

constexpr int MAX_TASK_ARGS = 254;  // 256 slots: the program path, the words, a null

// Every process TASK::launch started. Only these are waited for by their
// owners; any other child of ours is an orphan we adopted.
static std::set<int> started_pids;

// User plus system seconds of the children we reaped and theirs.
static double children_cpu() {
    struct rusage ru;
    getrusage(RUSAGE_CHILDREN, &ru);
    return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1000000.0 + ru.ru_stime.tv_sec +
           ru.ru_stime.tv_usec / 1000000.0;
}

// An element whose text takes macros, read and expanded in buf (JOB_TEXT_LEN
// bytes); false when the tag is another element or its value did not read.
static bool parse_macro_text(XML_SCANNER& xp, const char* name, char* buf, const WRAPPER_SETTINGS& s,
                             JOB_FINDINGS& findings) {
    if (!xp.parse_str(name, buf, JOB_TEXT_LEN)) return false;
    for (const std::string& word : unknown_macros(buf)) {
        findings.add("unknown-macro", place_within(value_place(xp), buf, strstr(buf, word.c_str()) - buf), false,
                     word + " in <" + name + "> is no macro the wrapper knows ($PROJECT_DIR, $NTHREADS, "
                     "$GPU_DEVICE_NUM); it is passed on as it stands");
    }
    if (expand_macros(buf, s) == 0) return true;
    findings.add("dropped-value", value_place(xp), true,
                 std::string("<") + name + "> is longer than its limit of 8191 characters after macro "
                 "substitution; the value is dropped",
                 std::string("TASK::parse(): ") + name + " longer than 8191 characters after macro substitution; ignored\n");
    return false;
}

static std::string task_name(const TASK& t) { return t.application.empty() ? "the task" : t.application; }

static void check_weight(const TASK& t, const TASK_ELEMENT&, const PLACE& at, JOB_FINDINGS& findings) {
    if (!(t.weight >= 0 && std::isfinite(t.weight))) {
        findings.add("bad-weight", at, true, "weight " + std::to_string(t.weight) +
                     ": a weight must be a finite number of zero or more; the job's progress would make no sense");
    } else if (t.weight == 0) {
        findings.add("zero-weight", at, false,
                     "weight 0: this task adds nothing to the job's progress, which stands still while it runs");
    }
}

// Longer than its limit, the program's name cannot be started.
static void check_name_limit(const TASK& t, const TASK_ELEMENT& e, const PLACE& at, JOB_FINDINGS& findings) {
    const std::string& value = t.*std::get<std::string TASK::*>(e.field);
    if (value.size() <= e.limit) return;
    findings.add("too-long", at, true, std::string("<") + e.name + "> of " + std::to_string(value.size()) +
                 " characters is longer than its limit of " + std::to_string(e.limit) + "; the task cannot start");
}

// Longer than its limit, the value is cut when the task starts.
static void check_cut_limit(const TASK& t, const TASK_ELEMENT& e, const PLACE& at, JOB_FINDINGS& findings) {
    const std::string& value = t.*std::get<std::string TASK::*>(e.field);
    if (value.size() <= e.limit) return;
    findings.add("cut-value", at, false,
                 std::string("<") + e.name + "> of " + std::to_string(value.size()) + " characters is cut to its " +
                 "limit of " + std::to_string(e.limit) + " when the task starts");
}

// Every element of a task, in the order a tag is offered to them.
static const std::vector<TASK_ELEMENT> TASK_ELEMENTS = {
    {"application", KIND_TEXT, APP_NAME_LEN - 1, &TASK::application, check_name_limit, "has no program to run"},
    {"exec_dir", KIND_MACRO_TEXT, 0, &TASK::exec_dir, nullptr, "will run in the slot directory"},
    {"setenv", KIND_MACRO_TEXT, 0, &TASK::setenv, nullptr, "will run without this entry in its environment"},
    {"stdin_filename", KIND_TEXT, 0, &TASK::stdin_filename, nullptr, "will read the wrapper's standard input"},
    {"stdout_filename", KIND_TEXT, 0, &TASK::stdout_filename, nullptr,
     "will write its standard output to the wrapper's, not into a file of the job"},
    {"stderr_filename", KIND_TEXT, 0, &TASK::stderr_filename, nullptr, "will write its standard error into stderr.txt"},
    {"command_line", KIND_MACRO_TEXT, COMMAND_LINE_LEN - 1, &TASK::command_line, check_cut_limit,
     "will run without arguments"},
    {"checkpoint_filename", KIND_TEXT, 0, &TASK::checkpoint_filename, nullptr,
     "will have no checkpoints: after a restart it runs again from its beginning"},
    {"fraction_done_filename", KIND_TEXT, 0, &TASK::fraction_done_filename, nullptr,
     "will show no progress until it ends"},
    {"weight", KIND_NUMBER, 0, &TASK::weight, check_weight, "will count with the weight 1"},
    {"daemon", KIND_FLAG, 0, &TASK::daemon, nullptr,
     "will run as an ordinary task and the next tasks wait for it to end"},
    {"multi_process", KIND_FLAG, 0, &TASK::multi_process, nullptr,
     "will be suspended without the processes it starts"},
    {"append_cmdline_args", KIND_FLAG, 0, &TASK::append_cmdline_args, nullptr,
     "will not get the wrapper's arguments"},
    {"time_limit", KIND_NUMBER, 0, &TASK::time_limit, nullptr, "will run without a time limit"},
    {"priority", KIND_NUMBER, 0, &TASK::priority, nullptr, "will run at priority 1"},
};

const std::vector<TASK_ELEMENT>& task_elements() { return TASK_ELEMENTS; }

const TASK_ELEMENT* task_element(const std::string& name) {
    for (const TASK_ELEMENT& e : TASK_ELEMENTS) {
        if (name == e.name) return &e;
    }
    return nullptr;
}

int reading_limit(ELEMENT_KIND kind) {
    if (kind == KIND_MACRO_TEXT) return JOB_TEXT_LEN - 1;
    return kind == KIND_TEXT ? XML_STRING_LEN - 1 : 255;
}

const char* kind_name(ELEMENT_KIND kind) {
    static const char* names[] = {"text", "text with macros", "number", "flag"};
    return names[kind];
}

// The names of the task's elements, with what a task does without each.
static const KNOWN_ELEMENTS& known_task_elements() {
    static const KNOWN_ELEMENTS known = [] {
        KNOWN_ELEMENTS k;
        for (const TASK_ELEMENT& e : TASK_ELEMENTS) k.push_back({e.name, e.without});
        return k;
    }();
    return known;
}

// Reads the current tag as the element e into its field: false when the tag
// is another element or the value did not read (the field is then
// unchanged).
static bool read_element(TASK& t, const TASK_ELEMENT& e, XML_SCANNER& xp, const WRAPPER_SETTINGS& s,
                         JOB_FINDINGS& findings) {
    if (auto f = std::get_if<bool TASK::*>(&e.field)) return xp.parse_bool(e.name, t.**f);
    if (auto f = std::get_if<int TASK::*>(&e.field)) return xp.parse_int(e.name, t.**f);
    if (auto f = std::get_if<double TASK::*>(&e.field)) return xp.parse_double(e.name, t.**f);
    if (e.kind == KIND_TEXT) return xp.parse_string(e.name, t.*std::get<std::string TASK::*>(e.field));
    char buf[JOB_TEXT_LEN];
    if (!parse_macro_text(xp, e.name, buf, s, findings)) return false;
    if (auto f = std::get_if<std::vector<std::string> TASK::*>(&e.field)) (t.**f).push_back(buf);
    else t.*std::get<std::string TASK::*>(e.field) = buf;
    return true;
}

// True when the element's field still holds a task's default, so that an
// ignored value leaves what the task does without the element.
static bool at_default(const TASK& t, const TASK_ELEMENT& e) {
    static const TASK defaults;
    return std::visit([&](auto field) {
        if constexpr (std::is_same_v<decltype(field), std::vector<std::string> TASK::*>) return true;
        else return t.*field == defaults.*field;
    }, e.field);
}

static bool means_off(const char* text) {
    return !strcasecmp(text, "false") || !strcasecmp(text, "no") || !strcasecmp(text, "off");
}

// A known element whose value did not read: what the job does instead.
static void tell_unread(const TASK& t, const TASK_ELEMENT& e, const XML_SCANNER& xp, bool nul,
                        JOB_FINDINGS& findings) {
    bool fresh = at_default(t, e);
    std::string instead =
        fresh ? task_name(t) + " " + e.without : std::string("<") + e.name + "> keeps its earlier value";
    if (e.kind == KIND_FLAG && xp.fault == FAULT_BAD_VALUE && !nul && fresh) {
        std::string tag = std::string("<") + e.name + ">";
        std::string what = *xp.fault_text ? tag + " holds \"" + xp.fault_text + "\", which is no flag"
                                          : tag + "</" + e.name + "> is empty, which is no flag";
        if (means_off(xp.fault_text)) {
            findings.add("flag-word", value_place(xp), false,
                         what + "; it reads as off, as meant: write " + tag + "0</" + e.name +
                         ">, or leave the element out");
        } else {
            findings.add("bad-flag", value_place(xp), true, what + ": " + instead + ": write <" + e.name + "/>");
        }
        return;
    }
    tell_dropped_value(findings, xp, e.name, reading_limit(e.kind), nul, instead);
}

int TASK::parse(XML_SCANNER& xp, const WRAPPER_SETTINGS& s, JOB_FINDINGS& findings, TASK_PLACES& places) {
    STRAYS strays;
    while (!xp.get_tag()) {
        if (!xp.is_tag) {
            tell_stray(findings, xp, "task", known_task_elements(), task_name(*this), strays,
                       std::string("TASK::parse(): unexpected text ") + xp.tag + "\n");
            continue;
        }
        if (xp.tag_is("/task")) return 0;
        int nul_bytes = xp.stream->nul_bytes;
        auto read = std::find_if(TASK_ELEMENTS.begin(), TASK_ELEMENTS.end(),
                                 [&](const TASK_ELEMENT& e) { return read_element(*this, e, xp, s, findings); });
        // Inside an unknown element, a tag that names one of ours is still its content.
        const TASK_ELEMENT* known = strays.place == STRAY_PLACE::OUTSIDE ? task_element(xp.tag) : nullptr;
        if (read != TASK_ELEMENTS.end()) {
            places.elements.push_back({read->name, value_place(xp)});
            if (read->check) read->check(*this, *read, value_place(xp), findings);
        } else if (known) {
            // A known element whose value did not read.
            if (xp.fault != FAULT_NONE) tell_unread(*this, *known, xp, xp.stream->nul_bytes != nul_bytes, findings);
        } else {
            tell_stray(findings, xp, "task", known_task_elements(), task_name(*this), strays, "");
        }
    }
    tell_early_end(findings, xp, "task", places.task);
    return ERR_XML_SYNTAX;
}

// Where the kernel refuses to make us a child subreaper, a worker that a
// task orphans is adopted by init, out of reach of our process tree. Each
// task then runs in a process group of its own, and the groups are
// signalled beside the tree, so that such workers are still suspended,
// resumed and ended with the tasks.
static bool group_per_task = false;
static std::vector<int> task_groups;

void become_subreaper() {
    int refusal = make_child_subreaper();
    group_per_task = refusal != 0;
    if (refusal) {
        tamso_message("the kernel refused to make the wrapper a child subreaper (%s): each task runs in a "
                      "process group of its own, ended as a group\n",
                      strerror(refusal));
    }
    if (have_children_lists()) {
        tamso_message("process trees are read from the kernel's children lists\n");
    } else {
        tamso_message("the kernel has no children lists: process trees are read from the whole process "
                      "table\n");
    }
}

const std::vector<int>& task_process_groups() {
    return task_groups;
}

// A group whose members have all ended is forgotten before its number can
// be given to a group of somebody else's.
static void forget_ended_groups() {
    std::erase_if(task_groups, [](int group) { return kill(-group, 0) != 0 && errno == ESRCH; });
}

static void signal_task_groups(int sig) {
    for (int group : task_groups) kill(-group, sig);
}

// Reaps the ended orphans our tasks left behind. Adopted orphans join the
// children of the main thread, where tasks are started; children of other
// threads (a rename's mv) are their own thread's business.
static void reap_adopted_orphans() {
    // Mostly no child has ended, and then the list need not be read.
    siginfo_t ended = {};
    if (waitid(P_ALL, 0, &ended, WEXITED | WNOHANG | WNOWAIT) != 0 || ended.si_pid == 0) return;
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%d/children", static_cast<int>(getpid()));
    FILE* f = fopen(path, "re");
    if (!f) return;
    int pid;
    while (fscanf(f, "%d", &pid) == 1) {
        if (!started_pids.count(pid)) waitpid(pid, nullptr, WNOHANG);
    }
    fclose(f);
}

// The program to run, or an empty string after a message when it does not
// fit the buffers it is started with. A path that names the project
// directory is taken from the macro on: what comes before it is dropped.
std::string program_path(const std::string& application, const WRAPPER_SETTINGS& s) {
    if (application.size() >= APP_NAME_LEN) {
        tamso_bare_message("task %s: application name longer than %zu characters\n", application.c_str(),
                           APP_NAME_LEN - 1);
        return "";
    }
    std::string path;
    size_t macro = application.find(PROJECT_DIR_MACRO);
    if (macro != std::string::npos) {
        path = project_dir_value(s) + application.substr(macro + strlen(PROJECT_DIR_MACRO));
    } else {
        tamso_resolve_filename(application.c_str(), path);
    }
    if (path.size() >= PROGRAM_PATH_LEN) {
        tamso_bare_message("task %s: program path longer than %zu characters\n", application.c_str(),
                           PROGRAM_PATH_LEN - 1);
        return "";
    }
    return path;
}

// What the child tells the wrapper when it cannot become the task: the step
// that failed and its errno. The pipe is close-on-exec, so a started task
// leaves it empty.
enum START_STEP { STEP_STDOUT = 1, STEP_STDIN, STEP_STDERR, STEP_CHDIR, STEP_EXEC };
struct START_FAILURE {
    int step;
    int err;
};

// What the child said before it ended, if it could not become the task;
// the pipe is closed then.
static bool start_failure(int& fd, START_FAILURE& f) {
    if (fd < 0) return false;
    bool told = read(fd, &f, sizeof f) == static_cast<ssize_t>(sizeof f);
    close(fd);
    fd = -1;
    return told;
}

static void tell_wrapper(const CHILD_PLAN& plan, int step, int err) {
    START_FAILURE f{step, err};
    ssize_t ignored = write(plan.report_fd, &f, sizeof f);
    (void)ignored;
}

// In the child, where nothing may allocate or take a lock: the parts of a
// line go to standard error in one write.
static void child_says(std::initializer_list<const char*> parts) {
    struct iovec v[4];
    int n = 0;
    for (const char* part : parts) {
        if (n < 4) v[n++] = {const_cast<char*>(part), strlen(part)};
    }
    ssize_t ignored = writev(2, v, n);
    (void)ignored;
}

// A stream file as the child reopens it: its path, and the line it writes
// when it cannot.
static CHILD_STREAM child_stream(const std::string& name, const char* which) {
    CHILD_STREAM stream;
    if (name.empty()) return stream;
    tamso_resolve_filename(name.c_str(), stream.path);
    stream.failure = "Can't open " + stream.path + " for " + which + "; exiting\n";
    return stream;
}

// False after a message when the command line has more words than fit.
static bool split_arguments(const TASK& task, CHILD_PLAN& plan) {
    strlcpy(plan.command, plan.command_line.c_str(), sizeof plan.command);
    // Room for every word the buffer can hold, so the count is known before
    // it is bounded.
    plan.argv.assign(COMMAND_LINE_LEN / 2 + 2, nullptr);
    plan.argv[0] = const_cast<char*>(plan.path.c_str());
    int words = split_command_line(plan.command, plan.argv.data() + 1);
    if (words > MAX_TASK_ARGS) {
        tamso_bare_message("task %s: command line has more than %d words\n", task.application.c_str(),
                           MAX_TASK_ARGS);
        return false;
    }
    plan.argv.resize(words + 2);
    return true;
}

int plan_child(const TASK& task, const WRAPPER_SETTINGS& s, CHILD_PLAN& plan) {
    plan.path = program_path(task.application, s);
    if (plan.path.empty()) return ERR_INVALID_PARAM;
    if (!tamso_file_exists(plan.path.c_str())) {
        tamso_bare_message("application %s missing\n", plan.path.c_str());
        return ERR_NOT_FOUND;
    }
    plan.command_line = task.command_line;
    if (task.append_cmdline_args) {
        for (const std::string& arg : s.args) plan.command_line += " " + arg;
    }
    if (!split_arguments(task, plan)) return ERR_INVALID_PARAM;
    task.make_environment(plan.env);
    plan.own_environment = !task.setenv.empty();
    plan.out = child_stream(task.stdout_filename, "stdout");
    plan.in = child_stream(task.stdin_filename, "stdin");
    plan.err = child_stream(task.stderr_filename, "stderr");
    plan.chdir_failure = tamso_format_message("chdir() to %s failed\n", task.exec_dir.c_str());
    return 0;
}

// In the child: the stream reopened on its file, or the child ends after
// the line made for it before the fork.
static void reopen_stream(const CHILD_PLAN& plan, const CHILD_STREAM& file, const char* mode, FILE* stream, int step) {
    if (file.path.empty()) return;
    if (!freopen(file.path.c_str(), mode, stream)) {
        int err = errno;
        child_says({file.failure.c_str()});
        tell_wrapper(plan, step, err);
        _exit(ERR_FOPEN);
    }
}

// Runs in the child; never returns. _exit, not exit: the wrapper's own
// exit handlers (the slot lock among them) belong to the wrapper.
[[noreturn]] static void run_child(const TASK& task, CHILD_PLAN& plan) {
    // Should the wrapper die without ending the task (SIGKILL, a crash), the
    // task dies with it rather than run on beside the task a restarted
    // wrapper starts again. A wrapper that died before this line is seen in
    // the parent's id.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != plan.parent) _exit(1);
    // Before anything that could fork: all that descends from the task is
    // kept in its cgroup from the start.
    if (!plan.cgroup_procs.empty()) enter_cgroup_now(plan.cgroup_procs.c_str());
    // A signal blocked on our thread must not stay blocked in the task.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (group_per_task) setpgid(0, 0);
    reopen_stream(plan, plan.out, "a", stdout, STEP_STDOUT);
    reopen_stream(plan, plan.in, "r", stdin, STEP_STDIN);
    reopen_stream(plan, plan.err, "a", stderr, STEP_STDERR);
    setpriority(PRIO_PROCESS, 0, nice_value_for_priority(task.priority));
    if (!task.exec_dir.empty() && chdir(task.exec_dir.c_str()) != 0) {
        int err = errno;
        child_says({plan.chdir_failure.c_str()});
        tell_wrapper(plan, STEP_CHDIR, err);
        _exit(1);
    }
    if (!plan.own_environment) {
        execv(plan.path.c_str(), plan.argv.data());
    } else {
        execve(plan.path.c_str(), plan.argv.data(), plan.env.data());
    }
    int err = errno;
    // perror's line, from the C library's own text (no locale, no buffer).
    const char* why = strerrordesc_np(err);
    child_says({"execv() failed: : ", why ? why : "Unknown error", "\n"});
    tell_wrapper(plan, STEP_EXEC, err);
    _exit(ERR_EXEC);
}

// The job's marker joins the task's environment: its setenv entries, or
// else the wrapper's own environment (without a marker of its own, should
// the wrapper itself run inside another job).
static void add_marker(const std::string& marker, bool have_setenv, CHILD_PLAN& plan) {
    if (marker.empty()) return;
    plan.own_environment = true;
    plan.env.pop_back();  // the final null
    if (!have_setenv) {
        std::string own = std::string(JOB_MARKER_NAME) + "=";
        for (char** e = environ; *e; e++) {
            if (strncmp(*e, own.c_str(), own.size()) != 0) plan.env.push_back(*e);
        }
    }
    plan.env.push_back(const_cast<char*>(marker.c_str()));
    plan.env.push_back(nullptr);
}

int TASK::launch(CHILD_PLAN& plan) {
    if (!fraction_done_filename.empty()) tamso_delete_file(fraction_done_filename.c_str());
    // The first look at the checkpoint file: one left from before the start
    // is no checkpoint, one the task makes later is its first.
    first_checkpoint_look = true;
    checkpoint_changed();
    tamso_message("wrapper: running %s (%s)\n", plan.path.c_str(), plan.command_line.c_str());
    place = place_for_launch();
    add_marker(place.marker, !setenv.empty(), plan);
    if (!place.cgroup.empty()) plan.cgroup_procs = place.cgroup + "/cgroup.procs";
    plan.parent = getpid();
    fflush(nullptr);  // the child must not write out our buffered output again

    int report[2] = {-1, -1};
    if (pipe2(report, O_CLOEXEC) == 0) plan.report_fd = report[1];
    children_cpu_at_start = children_cpu();
    int child = fork();
    if (child < 0) {
        tamso_bare_message("fork(): : %s\n", strerror(errno));
        close(report[0]);
        close(report[1]);
        return ERR_FORK;
    }
    if (child == 0) run_child(*this, plan);
    close(report[1]);
    start_report_fd = report[0];
    pid = child;
    program = plan.path;
    started_pids.insert(pid);
    if (group_per_task) {
        setpgid(pid, pid);  // also here: whichever of the two runs first
        task_groups.push_back(pid);
    }
    state = TASK_STATE::RUNNING;
    run_time = 0;
    return 0;
}

// What the task's cgroup counted of every process that was ever in it,
// ended or not; -1 without one.
static double kept_cpu_time(const JOB_PLACE& place) {
    return place.cgroup.empty() ? -1 : cgroup_cpu_time(place.cgroup);
}

// A task stopped at its limit: what it used up to there is its CPU time.
static void stop_at_time_limit(TASK& t) {
    tamso_message("task %s reached time limit %.0f\n", t.application.c_str(), t.time_limit);
    START_FAILURE unused;
    start_failure(t.start_report_fd, unused);
    t.tree_cpu_time();  // what it used up to the limit, before it is gone
    t.terminate();
    t.final_cpu_time = std::max({t.current_cpu_time, kept_cpu_time(t.place), children_cpu() - t.children_cpu_at_start});
}

// The wait for the task's own end: true when it has exited.
static bool reap_task(TASK& t, int& status) {
    int rc = waitpid(t.pid, &status, WNOHANG);
    if (rc == 0) return false;
    if (rc < 0) {
        // Not our child any more: nothing says it succeeded.
        tamso_message("waitpid() for %s failed; counted as a failure\n", t.application.c_str());
        status = -1;
    }
    started_pids.erase(t.pid);
    t.state = TASK_STATE::ENDED;
    // A task that ended well was started well: nothing will be read from
    // the pipe, and keeping it would cost a descriptor for every task.
    START_FAILURE unused;
    if (status == 0) start_failure(t.start_report_fd, unused);
    t.final_cpu_time = children_cpu() - t.children_cpu_at_start;
    tamso_message("%s exited; CPU time %f\n", t.application.c_str(), t.final_cpu_time);
    t.final_cpu_time = std::max({t.final_cpu_time, t.current_cpu_time, kept_cpu_time(t.place)});
    return true;
}

bool TASK::poll(int& status) {
    reap_adopted_orphans();
    forget_ended_groups();
    if (time_limit != 0 && run_time > time_limit) {
        stop_at_time_limit(*this);
        status = 0;
        return true;
    }
    return reap_task(*this, status);
}

// The first bytes of a program file, enough for its "#!" line; "" for
// anything but a regular file (opening a FIFO would let its writer through).
static std::string file_start(const std::string& path) {
    std::string start;
    read_regular_file(path.c_str(), start, 256);
    return start;
}

std::string script_interpreter(const std::string& path) {
    std::string start = file_start(path);
    if (start.compare(0, 2, "#!") != 0) return "";
    size_t begin = start.find_first_not_of(" \t", 2);
    if (begin == std::string::npos) return "";
    return start.substr(begin, start.find_first_of(" \t\r\n", begin) - begin);
}

std::string program_file_fault(const std::string& path) {
    std::string start = file_start(path);
    if (start.empty()) return "";
    if (start.compare(0, 2, "#!") == 0) {
        std::string line = start.substr(0, start.find('\n'));
        // The kernel takes the CR for part of the interpreter's name.
        if (!line.empty() && line.back() == '\r')
            return "its interpreter line ends with a carriage return: the file has Windows line endings";
        std::string interpreter = script_interpreter(path);
        if (!interpreter.empty() && !tamso_file_exists(interpreter.c_str()))
            return "it is a script whose interpreter " + interpreter + " is missing";
        return "";
    }
    if (start.compare(0, 4, "\x7f" "ELF") == 0) return "";
    // A NUL byte is no text; a script without "#!" is, and exec refuses it.
    if (start.find('\0') != std::string::npos) return "";
    return "it is a text file without a #! line naming its interpreter";
}

std::string exec_failure_hint(const std::string& path, int err) {
    if (err == EACCES) return is_directory(path.c_str()) ? "the program is a directory" : "the program is not executable";
    std::string fault = program_file_fault(path);
    if (!fault.empty() && (err == ENOENT || err == ENOEXEC)) return fault;
    if (err == ENOENT) return "the program is missing";
    if (err == ENOEXEC) return "the program is neither a program for this machine nor a script that begins with #!";
    return "";
}

std::string TASK::ending(int status) {
    START_FAILURE f;
    if (start_failure(start_report_fd, f)) {
        std::string why = "could not be started: ";
        const char* streams[] = {"", "stdout_filename ", "stdin_filename ", "stderr_filename "};
        const std::string* names[] = {nullptr, &stdout_filename, &stdin_filename, &stderr_filename};
        if (f.step <= STEP_STDERR) return why + streams[f.step] + *names[f.step] + ": " + strerror(f.err);
        if (f.step == STEP_CHDIR) return why + "exec_dir " + exec_dir + ": " + strerror(f.err);
        std::string hint = exec_failure_hint(program, f.err);
        return why + strerror(f.err) + (hint.empty() ? "" : " (" + hint + ")");
    }
    if (status == -1) return "could not be waited for, so it counts as failed";
    if (WIFSIGNALED(status)) {
        std::string name = signal_name(WTERMSIG(status));
        return "was killed by signal " + std::to_string(WTERMSIG(status)) + (name.empty() ? "" : " (" + name + ")");
    }
    if (WIFEXITED(status)) {
        std::string words = "exited with status " + std::to_string(WEXITSTATUS(status));
        // 127 is what "#!/usr/bin/env NAME" gives when NAME is not found,
        // as it is not when the line ends in a CR.
        std::string fault = WEXITSTATUS(status) == 127 ? program_file_fault(program) : "";
        return fault.empty() ? words : words + " (" + fault + ")";
    }
    return "ended with wait status " + std::to_string(status);
}

double TASK::tree_cpu_time() {
    double x = kept_cpu_time(place);
    // Nothing counted: the task could not enter its cgroup.
    if (x <= 0) x = process_tree_cpu_time(pid);
    if (x > current_cpu_time) current_cpu_time = x;
    return current_cpu_time;
}

// The last line that begins with a number, in the file's last 32 bytes. A
// task writes the file while we read it, and may leave a FIFO or a link to
// a device in its place: that is read as no file at all.
double TASK::read_fraction_done() {
    if (fraction_done_filename.empty()) return 0;
    const char* name = fraction_done_filename.c_str();
    std::string text;
    if (read_regular_file(name, text, 32, true, "fraction-done file")) return 0;
    double value = 0;
    for (const std::string& line : split_lines(text)) {
        double x;
        // "nan" reads as a number but is no fraction of anything
        if (sscanf(line.c_str(), "%lf", &x) == 1 && !std::isnan(x)) value = x;
    }
    if (value >= 0 && value <= 1) return value;
    int taken = value < 0 ? 0 : 1;
    // A task that writes percent would otherwise show a job done at once.
    if (!fraction_range_told) {
        tamso_message("fraction-done file %s holds %g, taken as %d: the file holds fractions from 0 to 1\n", name,
                      value, taken);
        fraction_range_told = true;
    }
    return taken;
}

bool TASK::checkpoint_changed() {
    if (checkpoint_filename.empty()) return false;
    struct stat st;
    time_t mtime = stat(checkpoint_filename.c_str(), &st) == 0 ? st.st_mtime : 0;
    bool changed = !first_checkpoint_look && mtime != 0 && mtime != last_checkpoint_mtime;
    first_checkpoint_look = false;
    last_checkpoint_mtime = mtime;
    return changed;
}

void TASK::pause() {
    if (multi_process) {
        suspend_process_tree(getpid());
        signal_task_groups(SIGSTOP);
    } else {
        stop_or_continue_process(pid, false);
    }
    // Then the whole job is frozen, daemons too: what was forked between
    // two rounds of signals, or by a task not marked multi_process, stops
    // there as well, and no process of the job computes. Once the signals
    // have taken effect: a frozen process would never act on its SIGSTOP.
    if (!job_cgroup().empty()) {
        std::vector<int> signalled = {pid};
        if (multi_process) find_descendants(getpid(), signalled);
        wait_until_stopped(signalled, 0.5);
        freeze_cgroup(job_cgroup(), true);
    }
    state = TASK_STATE::SUSPENDED;
}

void TASK::unpause() {
    if (!job_cgroup().empty()) freeze_cgroup(job_cgroup(), false);
    if (multi_process) {
        resume_process_tree(getpid());
        signal_task_groups(SIGCONT);
    } else {
        stop_or_continue_process(pid, true);
    }
    state = TASK_STATE::RUNNING;
}

void TASK::terminate() {
    // A stopped process holds SIGTERM until it is continued: a job ended
    // while suspended would otherwise stay stopped for good.
    if (state == TASK_STATE::SUSPENDED) unpause();
    // Nobody waits for it after this; should it outlive the signals, it is
    // reaped like an orphan.
    started_pids.erase(pid);
    // What else we started are the daemons, which serve the job to its
    // end; our other children are orphans that tasks left behind.
    kill_process_tree(getpid(), pid, started_pids);
    if (group_per_task) kill(-pid, SIGTERM);
    // What the grace did not end gets SIGKILL: nothing of a task runs past
    // its end.
    std::vector<int> groups;
    if (group_per_task) groups.push_back(pid);
    kill_tree_rest(getpid(), started_pids, groups);
    kill_place_processes(place);
    state = TASK_STATE::ENDED;
}

int TASK::make_environment(std::vector<char*>& env) const {
    env.clear();
    for (const std::string& entry : setenv) env.push_back(const_cast<char*>(entry.c_str()));
    env.push_back(nullptr);
    return static_cast<int>(setenv.size());
}

bool TASK::obey_client(const CLIENT_STATUS& status) {
    if (status.no_heartbeat || status.quit_request || status.abort_request) {
        terminate();
        return true;
    }
    if (status.suspended && state == TASK_STATE::RUNNING) pause();
    else if (!status.suspended && state == TASK_STATE::SUSPENDED) unpause();
    return false;
}

std::string no_application_text(bool daemon, int index) {
    return std::string(daemon ? "daemon " : "task ") + std::to_string(index + 1) + " has no application";
}

void stop_daemons(const JOB& job) {
    std::vector<int> pids;
    for (const TASK& daemon : job.daemons) {
        if (daemon.state == TASK_STATE::RUNNING) pids.push_back(daemon.pid);
    }
    for (int pid : pids) kill(pid, SIGTERM);
}
