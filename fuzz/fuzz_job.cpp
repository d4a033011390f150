// The job description: the input is job.xml in a scratch working directory,
// read as the wrapper reads it, into a job of its own each time.
#include "fuzz_input.h"
#include "wrapper/job.h"
#include "wrapper/settings.h"

extern "C" const char* __asan_default_options() { return "abort_on_error=1"; }
extern "C" const char* __ubsan_default_options() { return "abort_on_error=1:print_stacktrace=1"; }

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (chdir(scratch_dir().c_str()) != 0) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    write_file("job.xml", data, size);
    WRAPPER_SETTINGS settings;
    JOB job;
    read_job_description(settings, job);
    return 0;
}
