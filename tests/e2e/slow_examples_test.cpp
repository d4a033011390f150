// The example jobs of examples/, as the build prepares them, each run under
// the client emulator as the README tells a new user to, ending as it says.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/e2e/e2e.h"

// Runs prepared example jobs to their end through run_job and judges each by its exit status, its
// logs and the files left in the slot. One helper points a job at the build's copy of an example,
// and two others look at the results from outside: one lists an archive's members, the other reads
// the states of the processes working in the slot from /proc. The suspend test also watches from a
// second thread while the job runs. A failed command here ends only this helper, so its caller
// carries on to the next statement.
static void shell(const std::string& command) {
    ASSERT_EQ(system(command.c_str()), 0) << command;
}

// An example as the build prepared it, its input archive packed.
static E2E_JOB example_job(const std::string& name) {
    E2E_JOB job("");
    job.dir = TAMSO_BIN "/examples/" + name;
    return job;
}

// The member names, sorted.
static std::string unzip_listing(const E2E_RUN& r, const std::string& archive) {
    // Kept beside the slot, not in it, so the listing does not add a file to the folder under
    // test.
    std::string out = r.slot + ".unzip";
    shell("unzip -Z1 '" + r.slot + "/" + archive + "' | sort >'" + out + "'");
    return read_file(out);
}

// The job's processes other than the wrapper: those working in the slot.
static std::string job_process_states(const std::string& slot) {
    std::string states;
    for (int pid : processes_mentioning("")) {
        std::string proc = "/proc/" + std::to_string(pid);
        char cwd[4096];
        // readlink adds no terminating zero, so the string is built from the returned length. A
        // process that has gone, or whose link may not be read, gives -1 and is passed over.
        ssize_t n = readlink((proc + "/cwd").c_str(), cwd, sizeof cwd - 1);
        if (n <= 0 || std::string(cwd, n) != slot) continue;
        if (read_file(proc + "/comm") == "wrapper\n") continue;
        if (char state = proc_state(pid)) states += state;
    }
    return states;
}

TEST(DemoExample, ResultsPackedAndProgressRisesToOne) {
    E2E_RUN r = run_job(example_job("demo"));
    ASSERT_EQ(r.exit_status, 0) << r.stderr_txt() << r.output;
    EXPECT_FALSE(r.has("input.zip")) << "the input archive is deleted once unpacked";
    EXPECT_EQ(unzip_listing(r, "results.zip"), "demo.log\nresult.txt\n");
    EXPECT_NE(r.file("result.txt").find("words: 28\ndistinct words: 19\n"), std::string::npos) << r.file("result.txt");

    // The first task carries a tenth of the weight and reports nothing of
    // its own; the second reports as it goes.
    std::vector<double> f = r.fractions();
    ASSERT_GE(f.size(), 10u);
    for (size_t i = 1; i < f.size(); i++) EXPECT_GE(f[i], f[i - 1]) << "at " << i;
    EXPECT_DOUBLE_EQ(f.back(), 1.0);
    int between = 0;
    // The second task starts from 0.1, so the bound of 0.11 leaves out a report that shows only
    // the first task's completed weight.
    for (double x : f) between += x > 0.11 && x < 0.99;
    EXPECT_GE(between, 8) << "the second task's own fraction done reaches the client";
    // The space is part of the comparison, so a count such as 20 does not pass for 2.
    EXPECT_EQ(r.file("wrapper_checkpoint.txt").substr(0, 2), "2 ");
}

TEST(DemoExample, KilledMidTaskResumesFromTheTasksCheckpoint) {
    E2E_RUN r = run_job(example_job("demo"), {"--kill-at", "12", "--restart"});
    ASSERT_EQ(r.exit_status, 0) << r.stderr_txt() << r.output;
    EXPECT_EQ(r.field("starts"), 2) << r.json;
    std::string log = r.file("demo.log");
    // The first and last positions agree only when the line occurs no more than once.
    EXPECT_EQ(log.find("prepare:"), log.rfind("prepare:")) << "the finished first task is not run again\n" << log;
    EXPECT_NE(log.find("crunch: resuming after line "), std::string::npos) << log;
    EXPECT_NE(r.file("result.txt").find("words: 28\n"), std::string::npos) << "nothing counted twice or lost";
    EXPECT_EQ(unzip_listing(r, "results.zip"), "demo.log\nresult.txt\n");
}

TEST(DaemonExample, DaemonRunsBesideTheTaskAndIsStoppedAtTheEnd) {
    E2E_RUN r = run_job(example_job("daemon"));
    ASSERT_EQ(r.exit_status, 0) << r.stderr_txt();
    std::string log = r.file("monitor.log");
    EXPECT_EQ(log.rfind("monitor: started\n", 0), 0u) << log;
    // The started and stopped lines count towards the six, which leaves at least four written
    // between them.
    EXPECT_GE(std::count(log.begin(), log.end(), '\n'), 6) << "one line a second while the task ran\n" << log;
    EXPECT_TRUE(log.ends_with("monitor: stopped\n")) << log;
    EXPECT_NE(r.file("work.log").find("work: second 6\n"), std::string::npos);
    EXPECT_EQ(r.field("leftover_processes"), nlohmann::json::array()) << r.json;
    EXPECT_EQ(job_process_states(r.slot), "");
}

TEST(TimeLimitExample, SearchStoppedAtItsLimitCountsAsFinished) {
    E2E_RUN r = run_job(example_job("time-limit"));
    ASSERT_EQ(r.exit_status, 0) << r.stderr_txt();
    EXPECT_NE(r.stderr_txt().find("task search.sh reached time limit 5\n"), std::string::npos) << r.stderr_txt();
    int best = 0;
    ASSERT_EQ(sscanf(r.file("report.txt").c_str(), "best candidate: %d", &best), 1) << r.file("report.txt");
    EXPECT_GE(best, 2);
    EXPECT_LE(best, 7);
    EXPECT_EQ(r.file("tamso_finish_called"), "0\n");
    EXPECT_EQ(job_process_states(r.slot), "");
}

TEST(MultiProcessExample, SuspendStopsEveryWorkerAndTheJobFinishes) {
    // The slot is chosen before the run because the watcher needs its path while run_job is still
    // busy.
    std::string slot = TEMP_DIR("examples-slot").path;
    // Looked at while the job is suspended, until a look finds the task's
    // shell and its three workers (each with its sleep) all stopped; the
    // wide window leaves room for a loaded machine.
    std::string seen_suspended;
    std::thread watcher([&] {
        // Looks begin about a second after the suspend at 3 s. Fifty of them, 100 ms apart, span
        // roughly five seconds, which ends near 9 s, before the resume at 10 s.
        std::this_thread::sleep_for(std::chrono::milliseconds(4000));
        for (int i = 0; i < 50; i++) {
            seen_suspended = job_process_states(slot);
            // The size test is needed because an empty string also contains no letter other than
            // T. "TTTT" ends the loop, while "TTST" leads to another look.
            if (seen_suspended.size() >= 4 && seen_suspended.find_first_not_of('T') == std::string::npos) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    E2E_RUN r = run_job(example_job("multi-process"), {"--at", "3:suspend", "--at", "10:resume"},
                        {"--nthreads", "3"}, slot);
    // Joined before the first assertion: an early return with the thread still joinable would
    // terminate the program, and seen_suspended may be read only once its writer has ended.
    watcher.join();
    ASSERT_EQ(r.exit_status, 0) << r.stderr_txt();
    EXPECT_GE(seen_suspended.size(), 4u) << seen_suspended;
    EXPECT_EQ(seen_suspended.find_first_not_of('T'), std::string::npos) << seen_suspended;
    EXPECT_EQ(r.file("farm.txt"),
              "worker 1: 8 seconds of work\nworker 2: 8 seconds of work\nworker 3: 8 seconds of work\n");
    EXPECT_NE(r.stderr_txt().find("running farm.sh (3 8)"), std::string::npos) << "$NTHREADS from --nthreads";
    EXPECT_EQ(r.field("leftover_processes"), nlohmann::json::array()) << r.json;
}

TEST(DemoExample, RunFromTheSourceFolderFailsClearlyForWantOfItsInput) {
    E2E_JOB job("");
    // Set by hand because example_job would point at the prepared copy, which has its input
    // archive packed.
    job.dir = TAMSO_FIXTURES "/../../examples/demo";
    E2E_RUN r = run_job(job);
    EXPECT_EQ(r.exit_status, 195);
    EXPECT_NE(r.stderr_txt().find("prepare: no words.txt: it comes packed in input.zip"), std::string::npos)
        << r.stderr_txt();
    EXPECT_FALSE(r.has("results.zip"));
}
