// The job description: the input is job.xml in a scratch working directory.
//
// A zip_output pattern that does not compile ends the process with status 1
// by design, and libFuzzer would take that exit for a crash. So each input is
// first read in a forked child: an input on which the child exits is left
// out (and kept out of the corpus), a child killed by a signal (a sanitizer
// report aborts it) is a finding, and only the inputs on which the child
// returns are read again in this process, where coverage is counted.
#include <sys/wait.h>

#include <cerrno>

#include "fuzz_input.h"
#include "wrapper/archives.h"
#include "wrapper/job.h"
#include "wrapper/task.h"

extern "C" const char* __asan_default_options() { return "abort_on_error=1"; }
extern "C" const char* __ubsan_default_options() { return "abort_on_error=1:print_stacktrace=1"; }

constexpr int EXITED = 3;  // the child's status when the reader ended the process

static void clear_job() {
    task_list.clear();
    daemon_list.clear();
    unzip_list.clear();
    zip_output.clear();
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (chdir(scratch_dir().c_str()) != 0) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    write_file("job.xml", data, size);
    pid_t pid = fork();
    if (pid < 0) abort();
    if (pid == 0) {
        // Runs before libFuzzer's own handler, which would take the exit
        // for a finding, and before the scratch directory's clean-up.
        atexit([] { _exit(EXITED); });
        read_job_description();
        _exit(0);
    }
    int status;
    // libFuzzer's timer for -timeout interrupts the wait every second.
    while (waitpid(pid, &status, 0) != pid) {
        if (errno != EINTR) abort();
    }
    if (WIFSIGNALED(status)) {
        fprintf(stderr, "job.xml reader died of signal %d\n", WTERMSIG(status));
        abort();
    }
    if (WEXITSTATUS(status) == EXITED) return -1;
    if (WEXITSTATUS(status) != 0) abort();
    read_job_description();
    clear_job();
    return 0;
}
