// Power loss at random moments: the wrapper and every process of a
// three-task job killed with SIGKILL, then started again in the same slot,
// until the job ends. After every kill and at the end: no finished work
// lost or redone, a checkpoint that always parses, a complete archive, no
// process of the job left.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "tests/e2e/e2e.h"

static const int TASKS = 3;
static const double SLEEPS[TASKS] = {2, 3, 4};
// A run of the whole job takes about this long: each task's sleep and the
// pass that sees it end.
static const double JOB_SECONDS = 12.5;

static std::string done_text(int i) { return "task" + std::to_string(i) + "-done\n"; }
static std::string result_text(int i) { return "result-of-task" + std::to_string(i) + "\n"; }

// Each task notes every start in ran<i>.txt, rewrites its checkpoint file
// every second, and at its end writes its result and then done<i>.txt.
static std::string power_job(const std::string& tag) {
    std::string body;
    for (int i = 0; i < TASKS; i++) {
        std::string n = std::to_string(i);
        char sleep[32];
        snprintf(sleep, sizeof sleep, "%g", SLEEPS[i]);
        body += "<task>\n<application>testapp</application>\n<command_line>--fraction ran" + n +
                ".txt started --checkpoint ck" + n + ".txt 1 --sleep " + sleep + " --write result" + n +
                ".dat result-of-task" + n + " --write done" + n + ".txt task" + n + "-done " + tag +
                "</command_line>\n<checkpoint_filename>ck" + n + ".txt</checkpoint_filename>\n</task>\n";
    }
    return "<job_desc>\n" + body +
           "<zip_output>\n<zipfilename>out.zip</zipfilename>\n<filename>^done</filename>\n"
           "<filename>\\.dat$</filename>\n</zip_output>\n</job_desc>\n";
}

static int count_lines(const std::string& text) { return std::count(text.begin(), text.end(), '\n'); }

// What a trial found; each flag is one kind of fault.
struct TRIAL {
    int kills = 0;
    int redone_in_window = 0;  // kills between a task's end and its checkpoint
    bool lost_work = false, damaged_checkpoint = false, incomplete_archive = false, left_process = false;
    std::string why;
    void fault(bool& kind, const std::string& text) {
        kind = true;
        why += text + "\n";
    }
};

// The slot as a kill left it.
struct AT_KILL {
    int ntasks_completed = 0;
    int ran_lines[TASKS] = {};
};

// The checkpoint must be one whole "%d %f %f" line; it may be missing only
// before any task started.
static bool read_checkpoint(const E2E_RUN& r, int& n, std::string& problem) {
    std::string text = r.file("wrapper_checkpoint.txt");
    n = 0;
    if (!r.has("wrapper_checkpoint.txt")) {
        if (!r.has("ran0.txt")) return true;
        problem = "no checkpoint after a task started";
        return false;
    }
    double cpu, run;
    int used = 0;
    if (sscanf(text.c_str(), "%d %lf %lf%n", &n, &cpu, &run, &used) != 3 || text.substr(used) != "\n" ||
        n < 0 || n > TASKS) {
        problem = "checkpoint \"" + text + "\"";
        return false;
    }
    return true;
}

static void check_leftovers(const E2E_RUN& r, const std::string& tag, TRIAL& t) {
    if (!r.json_numbers("leftover_processes").empty()) t.fault(t.left_process, "leftover processes in the record");
    if (!processes_mentioning(tag).empty()) t.fault(t.left_process, "processes with the job's word alive");
}

// After a kill: everything the checkpoint counts as done is there, whole.
static AT_KILL inspect_kill(const E2E_RUN& r, TRIAL& t) {
    AT_KILL k;
    std::string problem;
    if (!read_checkpoint(r, k.ntasks_completed, problem)) t.fault(t.damaged_checkpoint, "after a kill: " + problem);
    for (int i = 0; i < TASKS; i++) {
        std::string n = std::to_string(i);
        k.ran_lines[i] = count_lines(r.file("ran" + n + ".txt"));
        bool done = r.file("done" + n + ".txt") == done_text(i) && r.file("result" + n + ".dat") == result_text(i);
        if (i < k.ntasks_completed && !done) t.fault(t.lost_work, "checkpoint counts task " + n + " but its work is not there");
        if (i == k.ntasks_completed && done) t.redone_in_window++;
    }
    return k;
}

static void check_archive(const E2E_RUN& r, TRIAL& t) {
    std::string zip = r.slot + "/out.zip", out;
    if (!r.has("out.zip")) return t.fault(t.incomplete_archive, "no out.zip");
    if (run_command({"/usr/bin/unzip", "-tq", zip}, out) != 0) t.fault(t.incomplete_archive, "unzip -t: " + out);
    if (run_command({"/usr/bin/unzip", "-Z1", zip}, out) != 0) return t.fault(t.incomplete_archive, "unzip -Z1: " + out);
    std::set<std::string> members, expected;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) members.insert(line);
    for (int i = 0; i < TASKS; i++) {
        std::string n = std::to_string(i);
        expected.insert("done" + n + ".txt");
        expected.insert("result" + n + ".dat");
        std::string content;
        run_command({"/usr/bin/unzip", "-p", zip, "done" + n + ".txt"}, content);
        if (content != done_text(i)) t.fault(t.incomplete_archive, "done" + n + ".txt in the archive: " + content);
    }
    if (members != expected) t.fault(t.incomplete_archive, "archive members:\n" + out);
}

// One trial: up to max_kills kills at random moments, each followed by a
// start in the same slot, then a run to the end.
static TRIAL power_trial(unsigned seed, int max_kills) {
    TRIAL t;
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> moment(0.05, JOB_SECONDS);
    std::string tag = "--tag-power-" + std::to_string(getpid()) + "-" + std::to_string(seed);
    E2E_JOB j(power_job(tag));
    j.write("input.dat", "an input that the output patterns match\n");  // never packed
    std::string slot;
    std::vector<AT_KILL> kills;
    E2E_RUN r;
    for (int k = 0; k <= max_kills; k++) {
        std::vector<std::string> options;
        char at[32];
        snprintf(at, sizeof at, "%.2f", moment(rng));
        if (k < max_kills) options = {"--kill-at", at};
        r = run_job(j, options, {}, slot);
        slot = r.slot;
        check_leftovers(r, tag, t);
        if (r.json_numbers("kills").empty()) break;
        t.kills++;
        kills.push_back(inspect_kill(r, t));
    }
    if (r.exit_status != 0) t.fault(t.lost_work, "exit status " + std::to_string(r.exit_status) + "\n" + r.stderr_txt());
    std::string problem;
    int n;
    if (!read_checkpoint(r, n, problem) || n != TASKS) t.fault(t.damaged_checkpoint, "at the end: " + problem);
    for (int i = 0; i < TASKS; i++) {
        std::string name = std::to_string(i);
        if (r.file("done" + name + ".txt") != done_text(i) || r.file("result" + name + ".dat") != result_text(i))
            t.fault(t.lost_work, "task " + name + "'s work missing at the end");
        int lines = count_lines(r.file("ran" + name + ".txt"));
        // A task that the checkpoint counted as done at a kill never starts again.
        for (const AT_KILL& k : kills)
            if (k.ntasks_completed > i && lines != k.ran_lines[i])
                t.fault(t.lost_work, "finished task " + name + " ran again (" + std::to_string(lines) + " starts)");
        if (lines < 1) t.fault(t.lost_work, "task " + name + " never ran");
    }
    check_archive(r, t);
    if (t.why.empty()) return t;
    t.why = "slot " + slot + ":\n" + t.why;
    return t;
}

// A kill between the first start's zero checkpoint and its list of the
// slot's files leaves the checkpoint without the list: the inputs still
// stay out of the archive.
TEST(FaultPowerLoss, KillBeforeTheFirstListingKeepsTheInputsOutOfTheArchive) {
    std::string tag = "--tag-power-listing-" + std::to_string(getpid());
    E2E_JOB j(power_job(tag));
    j.write("input.dat", "an input that the output patterns match\n");
    std::string slot = j.dir + ".slot", out;
    ASSERT_EQ(run_command({"/bin/mkdir", slot}, out), 0) << out;
    ASSERT_TRUE(write_file(slot + "/wrapper_checkpoint.txt", "0 0.000000 0.000000\n"));
    E2E_RUN r = run_job(j, {}, {}, slot);
    ASSERT_EQ(r.exit_status, 0) << r.stderr_txt();
    TRIAL t;
    check_archive(r, t);
    EXPECT_TRUE(t.why.empty()) << t.why;
    EXPECT_NE(r.file("initial_file_list").find("input.dat\n"), std::string::npos);
}

// A kill while the archive was being built leaves every task done and a cut
// temp.zip: the next start packs the whole archive afresh.
TEST(FaultPowerLoss, KillWhilePackingLeavesACompleteArchiveAtTheNextStart) {
    std::string tag = "--tag-power-packing-" + std::to_string(getpid());
    E2E_JOB j(power_job(tag));
    E2E_RUN first = run_job(j);
    ASSERT_EQ(first.exit_status, 0) << first.stderr_txt();
    std::string out;
    ASSERT_EQ(run_command({"/bin/mv", first.slot + "/out.zip", first.slot + "/temp.zip"}, out), 0) << out;
    ASSERT_EQ(run_command({"/usr/bin/truncate", "-s", "100", first.slot + "/temp.zip"}, out), 0) << out;
    E2E_RUN r = run_job(j, {}, {}, first.slot);
    ASSERT_EQ(r.exit_status, 0) << r.stderr_txt();
    EXPECT_EQ(count_lines(r.file("ran0.txt")), 1) << "no task runs again";
    TRIAL t;
    check_archive(r, t);
    EXPECT_TRUE(t.why.empty()) << t.why;
    EXPECT_FALSE(r.has("temp.zip"));
}

TEST(FaultPowerLoss, RandomKillsNeverLoseWorkOrDamageTheCheckpoint) {
    const int threads = 6, per_thread = 5;
    std::random_device rd;
    unsigned base = rd();
    std::vector<TRIAL> trials(threads * per_thread);
    std::vector<std::thread> pool;
    for (int w = 0; w < threads; w++)
        pool.emplace_back([&, w] {
            for (int k = 0; k < per_thread; k++) {
                int i = w * per_thread + k;
                trials[i] = power_trial(base + i, 1 + i % 3);
            }
        });
    for (std::thread& th : pool) th.join();

    int kills = 0, window = 0, lost = 0, damaged = 0, incomplete = 0, left = 0;
    for (const TRIAL& t : trials) {
        kills += t.kills;
        window += t.redone_in_window;
        lost += t.lost_work;
        damaged += t.damaged_checkpoint;
        incomplete += t.incomplete_archive;
        left += t.left_process;
        EXPECT_TRUE(t.why.empty()) << t.why;
    }
    RecordProperty("trials", static_cast<int>(trials.size()));
    RecordProperty("kills", kills);
    RecordProperty("lost_work", lost);
    RecordProperty("damaged_checkpoint", damaged);
    RecordProperty("incomplete_archive", incomplete);
    RecordProperty("left_process", left);
    printf("power loss (seed %u): %zu trials, %d kills (%d between a task's end and its checkpoint); "
           "lost work %d, damaged checkpoint %d, incomplete archive %d, left a process %d\n",
           base, trials.size(), kills, window, lost, damaged, incomplete, left);
}
