// jobcheck on a job folder of 1000 tasks beside the wrapper's own reading of
// the same job.xml: the check reads it with the same code and then looks at
// every program, folder and file named. The programs are 1000 distinct ones
// (each looked at on its own) or one shared by every task.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "tests/testing.h"
#include "tools/jobcheck/check.h"
#include "wrapper/archives.h"
#include "wrapper/job.h"
#include "wrapper/settings.h"
#include "wrapper/task.h"

namespace {

std::string make_job_dir(int tasks, int programs) {
    std::string dir = TEMP_DIR("bench-jobcheck").path;
    std::string doc = "<?xml version=\"1.0\"?>\n<job_desc>\n";
    for (int i = 0; i < tasks; ++i) {
        std::string app = "worker_" + std::to_string(i % programs);
        doc += "  <task>\n"
               "    <application>" + app + "</application>\n"
               "    <command_line>--in input.dat --out out_" + std::to_string(i) + ".dat --threads $NTHREADS</command_line>\n"
               "    <stdout_filename>log_" + std::to_string(i) + ".txt</stdout_filename>\n"
               "    <weight>1.5</weight>\n"
               "    <priority>3</priority>\n"
               "    <!-- a comment the scanner passes over -->\n"
               "  </task>\n";
        if (i < programs) write_file(dir + "/" + app, "#!/bin/sh\nexit 0\n", 0755);
    }
    doc += "</job_desc>\n";
    write_file(dir + "/job.xml", doc);
    return dir;
}

void BM_WrapperReading(benchmark::State& state) {
    std::string dir = make_job_dir(static_cast<int>(state.range(0)), static_cast<int>(state.range(0)));
    IN_DIR here(dir);  // the wrapper reads job.xml in its working directory
    WRAPPER_SETTINGS settings;
    for (auto _ : state) {
        JOB job;
        benchmark::DoNotOptimize(read_job_description(settings, job));
    }
}

void BM_Jobcheck(benchmark::State& state) {
    std::string dir = make_job_dir(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    for (auto _ : state) {
        std::vector<JOB_FINDING> findings;
        check_job(dir, findings);
        if (!findings.empty()) state.SkipWithError(finding_line(findings[0]).c_str());
    }
}

}  // namespace

BENCHMARK(BM_WrapperReading)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Jobcheck)->Args({1000, 1000})->Args({1000, 1})->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
