/*
 * Builds small jobs, runs the real wrapper on them and gathers what it left behind. The text
 * helpers compose a job.xml, E2E_JOB puts it in a folder of its own, and run_job starts the client
 * emulator on that folder, while run_standalone starts the wrapper directly in a copy. Both go
 * through run_program, which waits for the end, so an E2E_RUN describes a finished run: its parsed
 * record feeds the status and trickle lists, and its file queries read the slot as it was left.
 */
#include "tests/e2e/e2e.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// The inner text goes in as it is, so a caller must write special characters as XML entities, an
// ampersand as &amp; for one.
std::string task(const std::string& inner) { return "<task>\n" + inner + "\n</task>\n"; }
std::string app(const std::string& args) {
    return "<application>testapp</application>\n<command_line>" + args + "</command_line>";
}
std::string job(const std::string& body) { return "<job_desc>\n" + body + "</job_desc>\n"; }

// The process id and a random number keep tests that run side by side, or processes of an earlier
// run, from matching each other's tag. The leading dashes give it the look of an option on
// testapp's command line.
std::string unique_tag() {
    std::random_device rd;
    return "--tag-" + std::to_string(getpid()) + "-" + std::to_string(rd());
}

E2E_JOB::E2E_JOB(const std::string& job_xml) : dir(TEMP_DIR("e2e-job").path) {
    write("job.xml", job_xml);
    write("testapp", "<soft_link>" TAMSO_APPS "/testapp</soft_link>\n");
}

void E2E_JOB::write(const std::string& name, const std::string& content) const {
    // A job without one of its files could fail, or pass, for the wrong reason, so the test
    // program stops here.
    if (!write_file(dir + "/" + name, content)) abort();
}

std::string E2E_RUN::file(const std::string& name) const { return read_file(slot + "/" + name); }

bool E2E_RUN::has(const std::string& name) const {
    struct stat st;
    // stat follows symbolic links, so a link whose target is gone counts as absent, while an empty
    // file counts as present.
    return stat((slot + "/" + name).c_str(), &st) == 0;
}

// -1 means that there is no record, or none with this value; a real duration is not negative.
double E2E_RUN::elapsed() const { return record.is_object() ? record.value("elapsed", -1.0) : -1; }

std::vector<double> E2E_RUN::fractions() const {
    std::vector<double> out;
    for (const E2E_STATUS& s : status) out.push_back(s.fraction_done);
    return out;
}

// A list of the record, or an empty one.
static const nlohmann::json& list(const nlohmann::json& record, const char* key) {
    // Static, because the function returns a reference that must outlive the call.
    static const nlohmann::json none = nlohmann::json::array();
    // The order matters: a key may be looked up with [] in a const object only once it is known to
    // exist.
    if (!record.is_object() || !record.contains(key) || !record[key].is_array()) return none;
    return record[key];
}

std::vector<E2E_TRICKLE> E2E_RUN::trickles() const {
    std::vector<E2E_TRICKLE> out;
    for (const nlohmann::json& t : list(record, "trickles")) out.push_back({t["t"], t["text"]});
    return out;
}

std::vector<double> E2E_RUN::json_numbers(const std::string& key) const {
    std::vector<double> out;
    for (const nlohmann::json& n : list(record, key.c_str())) out.push_back(n);
    return out;
}

static std::vector<E2E_STATUS> parse_status(const nlohmann::json& record) {
    std::vector<E2E_STATUS> out;
    for (const nlohmann::json& s : list(record, "status"))
        out.push_back({s["t"], s["current_cpu_time"], s["checkpoint_cpu_time"], s["fraction_done"]});
    return out;
}

// Runs argv with output to a file; the exit status, or 128 + a signal.
static int run_program(const std::vector<std::string>& words, const std::string& out_path,
                       const std::string& cwd = "") {
    // The pointers lead into the strings of words, which must stay unchanged until execv has been
    // called. The null pointer marks the end of the list.
    std::vector<char*> argv;
    for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    // The child leaves through _exit if anything fails, so it neither flushes the test program's
    // buffered output a second time nor runs its exit handlers.
    if (pid == 0) {
        int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Both streams share one descriptor and so one file position, which keeps them from
        // overwriting each other.
        dup2(fd, 1);
        dup2(fd, 2);
        if (!cwd.empty() && chdir(cwd.c_str())) _exit(126);
        // execv does not search PATH, so the first word must be a path, and a relative one would
        // be resolved after the change of folder.
        execv(argv[0], argv.data());
        _exit(127);
    }
    int st;
    waitpid(pid, &st, 0);
    // Exit code 3 comes back as 3, and death by signal 9 as 128 + 9 = 137.
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

int run_command(const std::vector<std::string>& words, std::string& output) {
    // Together with the process id this gives each call an output file of its own, also when calls
    // overlap.
    static std::atomic<int> serial{0};
    std::string path = "/tmp/e2e-command-" + std::to_string(getpid()) + "-" + std::to_string(serial++);
    int rc = run_program(words, path);
    output = read_file(path);
    unlink(path.c_str());
    return rc;
}

E2E_RUN run_job(const E2E_JOB& job, const std::vector<std::string>& options,
                const std::vector<std::string>& wrapper_args, const std::string& slot) {
    E2E_RUN run;
    run.slot = slot.empty() ? TEMP_DIR("e2e-slot").path : slot;
    // These lie beside the slot and not in it, so they do not mix with the files of the job.
    std::string record = run.slot + ".json", out = run.slot + ".out";
    std::vector<std::string> words = {TAMSO_BIN "/tools/client-emulator/client-emulator", "--slot", run.slot,
                                      "--json", record, "--timeout", "600",
                                      // the scenarios watch the wrapper, on broken jobs too;
                                      // the check before the start is tried on its own
                                      "--no-check"};
    words.insert(words.end(), options.begin(), options.end());
    // The emulator's options come before the job folder; whatever follows the double dash is meant
    // for the wrapper.
    words.push_back(job.dir);
    if (!wrapper_args.empty()) {
        words.push_back("--");
        words.insert(words.end(), wrapper_args.begin(), wrapper_args.end());
    }
    run.exit_status = run_program(words, out);
    run.output = read_file(out);
    run.json = read_file(record);
    // With exceptions turned off, text that cannot be parsed gives a discarded value. It becomes
    // null below, so an empty record leads to empty lists and not to an exception.
    run.record = nlohmann::json::parse(run.json, nullptr, false);
    if (run.record.is_discarded()) run.record = nullptr;
    run.status = parse_status(run.record);
    return run;
}

// No emulator takes part, so the record stays without data, and only the exit status, the output
// and the slot's files can be checked.
E2E_RUN run_standalone(const E2E_JOB& job, const std::vector<std::string>& wrapper_args) {
    E2E_RUN run;
    run.slot = TEMP_DIR("e2e-standalone").path;
    // The /. copies the contents of the folder, hidden files included, and not the folder itself;
    // -a keeps the file modes, so scripts stay executable.
    std::string copy = "cp -a '" + job.dir + "/.' '" + run.slot + "/'";
    if (system(copy.c_str())) abort();
    std::vector<std::string> words = {TAMSO_BIN "/wrapper/wrapper"};
    words.insert(words.end(), wrapper_args.begin(), wrapper_args.end());
    run.exit_status = run_program(words, run.slot + ".out", run.slot);
    run.output = read_file(run.slot + ".out");
    return run;
}

std::vector<int> processes_mentioning(const std::string& text) {
    std::vector<int> out;
    DIR* d = opendir("/proc");
    while (struct dirent* e = readdir(d)) {
        int pid = atoi(e->d_name);
        // atoi gives 0 for entries that are no process, such as self or meminfo. The test's own
        // process is left out as well.
        if (pid <= 0 || pid == getpid()) continue;
        std::string cmd = read_file("/proc/" + std::string(e->d_name) + "/cmdline");
        // The kernel separates the arguments with zero bytes; as spaces they let a text that spans
        // several arguments match.
        for (char& c : cmd)
            if (c == 0) c = ' ';
        if (proc_state(pid) != 'Z' && cmd.find(text) != std::string::npos) out.push_back(pid);
    }
    closedir(d);
    return out;
}
