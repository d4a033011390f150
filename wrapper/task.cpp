// Task processes: reading a task from job.xml, starting it, polling it,
// measuring it, suspending, resuming and killing it, and the daemons that
// run beside the tasks.
#include "wrapper/task.h"

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "runtime/filenames.h"
#include "runtime/runtime.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/procs.h"
#include "support/shared.h"
#include "support/str.h"
#include "support/xml.h"
#include "wrapper/settings.h"

std::vector<TASK> task_list;
std::vector<TASK> daemon_list;

// Limits of the buffers a task is started with.
constexpr size_t APP_NAME_LEN = 256;
constexpr size_t PROGRAM_PATH_LEN = 1024;
constexpr size_t COMMAND_LINE_LEN = 4096;
constexpr int MAX_TASK_ARGS = 254;  // 256 slots: the program path, the words, a null

// Every process TASK::launch started. Only these are waited for by their
// owners; any other child of ours is an orphan we adopted.
static std::set<int> started_pids;

static double children_user_cpu() {
    struct rusage ru;
    getrusage(RUSAGE_CHILDREN, &ru);
    return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1000000.0;
}

// An element whose text takes macros, read and expanded in buf (JOB_TEXT_LEN
// bytes); false when the tag is another element or its value did not read.
static bool parse_macro_text(XML_SCANNER& xp, const char* name, char* buf) {
    if (!xp.parse_str(name, buf, JOB_TEXT_LEN)) return false;
    if (expand_macros(buf) == 0) return true;
    tamso_message("TASK::parse(): %s longer than 8191 characters after macro substitution; ignored\n", name);
    return false;
}

// Offers the current tag to the task's elements in turn; an element that
// none accepts, or whose value did not read, changes nothing.
static void parse_task_element(TASK& t, XML_SCANNER& xp) {
    char buf[JOB_TEXT_LEN];
    if (xp.parse_string("application", t.application)) return;
    if (parse_macro_text(xp, "exec_dir", buf)) {
        t.exec_dir = buf;
        return;
    }
    if (parse_macro_text(xp, "setenv", buf)) {
        t.setenv.push_back(buf);
        return;
    }
    if (xp.parse_string("stdin_filename", t.stdin_filename)) return;
    if (xp.parse_string("stdout_filename", t.stdout_filename)) return;
    if (xp.parse_string("stderr_filename", t.stderr_filename)) return;
    if (parse_macro_text(xp, "command_line", buf)) {
        t.command_line = buf;
        return;
    }
    if (xp.parse_string("checkpoint_filename", t.checkpoint_filename)) return;
    if (xp.parse_string("fraction_done_filename", t.fraction_done_filename)) return;
    if (xp.parse_double("weight", t.weight)) return;
    if (xp.parse_bool("daemon", t.daemon)) return;
    if (xp.parse_bool("multi_process", t.multi_process)) return;
    if (xp.parse_bool("append_cmdline_args", t.append_cmdline_args)) return;
    if (xp.parse_double("time_limit", t.time_limit)) return;
    xp.parse_int("priority", t.priority);
}

int TASK::parse(XML_SCANNER& xp) {
    while (!xp.get_tag()) {
        if (!xp.is_tag) {
            tamso_message("TASK::parse(): unexpected text %s\n", xp.tag);
            continue;
        }
        if (xp.tag_is("/task")) return 0;
        parse_task_element(*this, xp);
    }
    return ERR_XML_SYNTAX;
}

void become_subreaper() {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
}

// Reaps the ended orphans our tasks left behind. Adopted orphans join the
// children of the main thread, where tasks are started; children of other
// threads (a rename's mv) are their own thread's business.
static void reap_adopted_orphans() {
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
// fit the buffers it is started with.
static std::string program_path(const std::string& application) {
    if (application.size() >= APP_NAME_LEN) {
        fprintf(stderr, "task %s: application name longer than %zu characters\n",
                application.c_str(), APP_NAME_LEN - 1);
        return "";
    }
    std::string path;
    size_t macro = application.find("$PROJECT_DIR");
    if (macro != std::string::npos) {
        const std::string& dir = wrapper_settings.project_dir;
        path = (dir.empty() ? "." : dir) + application.substr(macro + strlen("$PROJECT_DIR"));
    } else {
        tamso_resolve_filename(application.c_str(), path);
    }
    if (path.size() >= PROGRAM_PATH_LEN) {
        fprintf(stderr, "task %s: program path longer than %zu characters\n", application.c_str(),
                PROGRAM_PATH_LEN - 1);
        return "";
    }
    return path;
}

// Everything the child needs, made before the fork: after it the child
// only reopens, sets, changes directory and execs.
struct CHILD_PLAN {
    std::string path;
    char command[COMMAND_LINE_LEN];
    std::vector<char*> argv;
    std::vector<char*> env;
    std::string stdin_path, stdout_path, stderr_path;
    std::string chdir_failure;  // the line the child writes when it cannot enter exec_dir
    int parent;  // the wrapper
};

static std::string resolved(const std::string& name) {
    std::string path;
    if (!name.empty()) tamso_resolve_filename(name.c_str(), path);
    return path;
}

// False after a message when the command line has more words than fit.
static bool split_arguments(const TASK& task, CHILD_PLAN& plan) {
    strlcpy(plan.command, task.command_line.c_str(), sizeof plan.command);
    // Room for every word the buffer can hold, so the count is known before
    // it is bounded.
    plan.argv.assign(COMMAND_LINE_LEN / 2 + 2, nullptr);
    plan.argv[0] = const_cast<char*>(plan.path.c_str());
    int words = split_command_line(plan.command, plan.argv.data() + 1);
    if (words > MAX_TASK_ARGS) {
        fprintf(stderr, "task %s: command line has more than %d words\n", task.application.c_str(),
                MAX_TASK_ARGS);
        return false;
    }
    plan.argv.resize(words + 2);
    return true;
}

static void reopen_or_exit(const std::string& path, const char* mode, FILE* stream, const char* which) {
    if (path.empty()) return;
    if (!freopen(path.c_str(), mode, stream)) {
        fprintf(stderr, "Can't open %s for %s; exiting\n", path.c_str(), which);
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
    // A signal blocked on our thread must not stay blocked in the task.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    reopen_or_exit(plan.stdout_path, "a", stdout, "stdout");
    reopen_or_exit(plan.stdin_path, "r", stdin, "stdin");
    reopen_or_exit(plan.stderr_path, "a", stderr, "stderr");
    setpriority(PRIO_PROCESS, 0, nice_value_for_priority(task.priority));
    if (!task.exec_dir.empty() && chdir(task.exec_dir.c_str()) != 0) {
        fputs(plan.chdir_failure.c_str(), stderr);
        _exit(1);
    }
    if (task.setenv.empty()) {
        execv(plan.path.c_str(), plan.argv.data());
    } else {
        execve(plan.path.c_str(), plan.argv.data(), plan.env.data());
    }
    perror("execv() failed: ");
    _exit(ERR_EXEC);
}

// Ends the wrapper with status 1 when the program is missing or does not
// fit its buffers.
int TASK::launch(int argc, char** argv) {
    if (!fraction_done_filename.empty()) tamso_delete_file(fraction_done_filename.c_str());

    CHILD_PLAN plan;
    plan.path = program_path(application);
    if (plan.path.empty()) exit(1);
    if (!tamso_file_exists(plan.path.c_str())) {
        fprintf(stderr, "application %s missing\n", plan.path.c_str());
        exit(1);
    }
    if (append_cmdline_args) {
        for (int i = 1; i < argc; i++) command_line += std::string(" ") + argv[i];
    }
    if (!split_arguments(*this, plan)) exit(1);
    tamso_message("wrapper: running %s (%s)\n", plan.path.c_str(), command_line.c_str());
    make_environment(plan.env);
    plan.stdout_path = resolved(stdout_filename);
    plan.stdin_path = resolved(stdin_filename);
    plan.stderr_path = resolved(stderr_filename);
    plan.chdir_failure = tamso_format_message("chdir() to %s failed\n", exec_dir.c_str());
    plan.parent = getpid();
    fflush(nullptr);  // the child must not write out our buffered output again

    children_cpu_at_start = children_user_cpu();
    int child = fork();
    if (child < 0) {
        perror("fork(): ");
        return ERR_FORK;
    }
    if (child == 0) run_child(*this, plan);
    pid = child;
    started_pids.insert(pid);
    suspended = false;
    run_time = 0;
    return 0;
}

bool TASK::check_exit(int& status) {
    reap_adopted_orphans();
    if (time_limit != 0 && run_time > time_limit) {
        tamso_message("task %s reached time limit %.0f\n", application.c_str(), time_limit);
        terminate();
        final_cpu_time = current_cpu_time;
        status = 0;
        return true;
    }
    int rc = waitpid(pid, &status, WNOHANG);
    if (rc == 0) return false;
    if (rc < 0) {
        // Not our child any more: nothing says it succeeded.
        tamso_message("waitpid() for %s failed; counted as a failure\n", application.c_str());
        status = -1;
    }
    started_pids.erase(pid);
    final_cpu_time = children_user_cpu() - children_cpu_at_start;
    tamso_message("%s exited; CPU time %f\n", application.c_str(), final_cpu_time);
    if (current_cpu_time > final_cpu_time) final_cpu_time = current_cpu_time;
    return true;
}

double TASK::tree_cpu_time() {
    double x = process_tree_cpu_time(pid);
    if (x > current_cpu_time) current_cpu_time = x;
    return current_cpu_time;
}

double TASK::read_fraction_done() {
    if (fraction_done_filename.empty()) return 0;
    FILE* f = fopen(fraction_done_filename.c_str(), "re");
    if (!f) return 0;
    fseek(f, -32, SEEK_END);  // a shorter file is read from its start
    double value = 0;
    char line[256];
    while (fgets(line, sizeof line, f)) {
        double x;
        // "nan" reads as a number but is no fraction of anything
        if (sscanf(line, "%lf", &x) == 1 && !std::isnan(x)) value = x;
    }
    fclose(f);
    if (value < 0) return 0;
    if (value > 1) return 1;
    return value;
}

bool TASK::checkpoint_changed() {
    if (checkpoint_filename.empty()) return false;
    struct stat st;
    if (stat(checkpoint_filename.c_str(), &st) != 0) return false;
    bool changed = !first_checkpoint_look && st.st_mtime != last_checkpoint_mtime;
    first_checkpoint_look = false;
    last_checkpoint_mtime = st.st_mtime;
    return changed;
}

void TASK::pause() {
    if (multi_process) {
        suspend_process_tree();
    } else {
        stop_or_continue_process(pid, false);
    }
    suspended = true;
}

void TASK::unpause() {
    if (multi_process) {
        resume_process_tree();
    } else {
        stop_or_continue_process(pid, true);
    }
    suspended = false;
}

void TASK::terminate() {
    // A stopped process holds SIGTERM until it is continued: a job ended
    // while suspended would otherwise stay stopped for good.
    if (suspended) unpause();
    kill_process_tree(pid);
    // Nobody waits for it after this; should it outlive the signals, it is
    // reaped like an orphan.
    started_pids.erase(pid);
}

int TASK::make_environment(std::vector<char*>& env) {
    env.clear();
    for (const std::string& entry : setenv) env.push_back(const_cast<char*>(entry.c_str()));
    env.push_back(nullptr);
    return static_cast<int>(setenv.size());
}

void TASK::obey_client(const CLIENT_STATUS& status) {
    if (status.no_heartbeat || status.quit_request || status.abort_request) {
        terminate();
        stop_daemons();
        exit(0);
    }
    if (status.suspended && !suspended) pause();
    else if (!status.suspended && suspended) unpause();
}

int start_daemons(int argc, char** argv) {
    for (TASK& daemon : daemon_list) {
        int rc = daemon.launch(argc, argv);
        if (rc) return rc;
    }
    return 0;
}

void stop_daemons() {
    std::vector<int> pids;
    for (const TASK& daemon : daemon_list) {
        if (daemon.pid != 0) pids.push_back(daemon.pid);
    }
    for (int pid : pids) kill(pid, SIGTERM);
}
