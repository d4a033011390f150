#include <gmock/gmock.h>

#include <algorithm>
#include <functional>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <utime.h>

#include "support/basics.h"
#include "support/errors.h"
#include "task_fixture.h"
#include "wrapper/driver.h"
#include "wrapper/job.h"
#include "wrapper/settings.h"

TEST_F(TaskTest, EnvironmentHoldsExactlyTheSetenvEntries) {
    TASK task = make_task("--print-env");
    task.setenv = {"ONLY_ONE=value with blanks"};
    launch(task);
    EXPECT_EQ(wait_exit(task), 0);
    EXPECT_EQ(lines_starting(read_file("out.txt"), "env:"),
              std::vector<std::string>{"ONLY_ONE=value with blanks"});

    TASK inherits = make_task("--print-env");
    inherits.stdout_filename = "inherited.txt";
    launch(inherits);
    EXPECT_EQ(wait_exit(inherits), 0);
    auto env = lines_starting(read_file("inherited.txt"), "env:");
    EXPECT_NE(std::find_if(env.begin(), env.end(), [](auto& e) { return e.rfind("PATH=", 0) == 0; }),
              env.end());
}

TEST_F(TaskTest, QuotedArgumentsAndAppendedWrapperArguments) {
    TASK task = make_task("--print-args 'a b' \"it's\" plain\\x");
    task.append_cmdline_args = true;
    launch(task, {"wrapper", "--nthreads", "3"});
    EXPECT_EQ(wait_exit(task), 0);
    EXPECT_EQ(lines_starting(read_file("out.txt"), "arg["),
              (std::vector<std::string>{"0]=" + testapp, "1]=--print-args", "2]=a b", "3]=it's",
                                        "4]=plain\\x", "5]=--nthreads", "6]=3"}));
}

// The wrapper's arguments join the command line the task starts with; the
// task keeps the one job.xml gave, so a second start appends them once.
TEST_F(TaskTest, AppendedArgumentsGoToTheStartNotTheTask) {
    TASK task = make_task("--print-args x");
    task.append_cmdline_args = true;
    for (int start = 0; start < 2; start++) {
        CHILD_PLAN child;
        ASSERT_EQ(plan(task, child, {"wrapper", "--trickle", "60", "extra"}), 0);
        EXPECT_EQ(child.command_line, "--print-args x --trickle 60 extra");
        EXPECT_EQ(child.argv.size(), 7u);  // the program, five words, the null
    }
    EXPECT_EQ(task.command_line, "--print-args x");
}

TEST_F(TaskTest, NiceValueOfEachPriorityAsTheTaskSeesIt) {
    for (int priority = 0; priority <= 6; priority++) {
        int expected = nice_value_for_priority(priority);
        if (expected < getpriority(PRIO_PROCESS, 0) && geteuid() != 0) continue;  // not ours to lower
        TASK task = make_task("--print-nice");
        task.priority = priority;
        task.stdout_filename = "nice" + std::to_string(priority);
        launch(task);
        EXPECT_EQ(wait_exit(task), 0);
        EXPECT_EQ(lines_starting(read_file(task.stdout_filename), "nice:"),
                  std::vector<std::string>{std::to_string(expected)})
            << "priority " << priority;
    }
}

TEST_F(TaskTest, RelativeProgramIsTakenInExecDir) {
    // The same relative name in the slot (where its existence is tested) and
    // in exec_dir (where it runs).
    std::filesystem::create_directory("work");
    write_script("tool", "echo slot\n");
    write_script("work/tool", "echo work; pwd\n");
    TASK task = make_task("");
    task.application = "./tool";
    task.exec_dir = "work";
    launch(task);
    EXPECT_EQ(wait_exit(task), 0);
    EXPECT_EQ(read_file("out.txt"), "work\n" + slot + "/work\n");  // out.txt is opened in the slot
}

TEST_F(TaskTest, ProjectDirMacroDropsWhatComesBefore) {
    std::filesystem::create_directories("proj/bin");
    write_script("proj/bin/tool", "echo from project\n");
    settings.project_dir = slot + "/proj";
    TASK task = make_task("");
    task.application = "lost/prefix$PROJECT_DIR/bin/tool";
    launch(task);
    EXPECT_EQ(wait_exit(task), 0);
    EXPECT_EQ(read_file("out.txt"), "from project\n");
}

TEST_F(TaskTest, ChildFailuresShowInTheWaitStatus) {
    struct Case {
        const char* what;
        void (*prepare)(TASK&);
        int code;
    };
    const Case cases[] = {
        {"stdout", [](TASK& t) { t.stdout_filename = "no/such/dir/out.txt"; }, 148},
        {"stdin", [](TASK& t) { t.stdin_filename = "missing_input"; }, 148},
        {"stderr", [](TASK& t) { t.stderr_filename = "no/such/dir/err.txt"; }, 148},
        {"chdir", [](TASK& t) { t.exec_dir = "no/such/dir"; }, 1},
        {"exec", [](TASK& t) { t.application = "not_a_program"; }, 108},
        {"ok", [](TASK&) {}, 0},
    };
    write_file("not_a_program", "plain text, not executable\n");
    for (const Case& c : cases) {
        TASK task = make_task("--write ran yes");
        c.prepare(task);
        launch(task);
        int status = wait_exit(task);
        ASSERT_TRUE(WIFEXITED(status)) << c.what;
        EXPECT_EQ(WEXITSTATUS(status), c.code) << c.what;
        EXPECT_EQ(tamso_file_exists("ran"), c.code == 0) << c.what;
    }
}

// What the plan says when a task cannot start; the driver ends the wrapper
// with status 1 then.
static std::string refusal(int expected_rc, const std::function<int()>& make_plan) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(make_plan(), expected_rc);
    return testing::internal::GetCapturedStderr();
}

// The line the child writes when it cannot become the task, made before
// the fork and written whole.
TEST_F(TaskTest, ChildSaysWhyItCannotStart) {
    struct Case {
        const char* what;
        void (*prepare)(TASK&);
        const char* line;
    };
    const Case cases[] = {
        {"stdout", [](TASK& t) { t.stdout_filename = "no/such/dir/out.txt"; },
         "\nCan't open no/such/dir/out.txt for stdout; exiting\n"},
        {"stdin", [](TASK& t) { t.stdin_filename = "missing_input"; }, "\nCan't open missing_input for stdin; exiting\n"},
        {"chdir", [](TASK& t) { t.exec_dir = "no/such/dir"; }, "): chdir() to no/such/dir failed\n"},
        {"exec", [](TASK& t) { t.application = "not_a_program"; }, "\nexecv() failed: : Permission denied\n"},
    };
    write_file("not_a_program", "plain text, not executable\n");
    for (const Case& c : cases) {
        TASK task = make_task("");
        c.prepare(task);
        testing::internal::CaptureStderr();
        launch(task);
        wait_exit(task);
        EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::HasSubstr(c.line)) << c.what;
    }
}

// A child whose stderr is the task's own file says it there: through stdio
// the line sat in the reopened stream's buffer, which _exit drops.
TEST_F(TaskTest, ChildSaysWhyInTheTasksOwnStderr) {
    write_file("not_a_program", "plain text, not executable\n");
    TASK exec = make_task("");
    exec.application = "not_a_program";
    exec.stderr_filename = "exec.txt";
    launch(exec);
    wait_exit(exec);
    EXPECT_EQ(read_file("exec.txt"), "execv() failed: : Permission denied\n");

    TASK chdir = make_task("");
    chdir.exec_dir = "no/such/dir";
    chdir.stderr_filename = "chdir.txt";
    launch(chdir);
    wait_exit(chdir);
    EXPECT_THAT(read_file("chdir.txt"), testing::EndsWith("): chdir() to no/such/dir failed\n"));
}

TEST_F(TaskTest, MissingProgramEndsTheWrapper) {
    TASK task = make_task("");
    task.application = "no_such_program";
    CHILD_PLAN child;
    EXPECT_EQ(refusal(ERR_NOT_FOUND, [&] { return plan(task, child); }), "application no_such_program missing\n");
}

TEST_F(TaskTest, OversizedTasksAreRefused) {
    TASK words = make_task("");
    for (int i = 0; i < 255; i++) words.command_line += " w";
    CHILD_PLAN too_many;
    EXPECT_THAT(refusal(ERR_INVALID_PARAM, [&] { return plan(words, too_many); }), testing::HasSubstr("more than 254 words"));
    TASK fits = make_task("--write ran yes");
    for (int i = 0; i < 251; i++) fits.command_line += " w";
    launch(fits);
    EXPECT_EQ(wait_exit(fits), 0);
    EXPECT_TRUE(tamso_file_exists("ran"));

    TASK name = make_task("");
    name.application = std::string(256, 'n');
    CHILD_PLAN too_long;
    EXPECT_THAT(refusal(ERR_INVALID_PARAM, [&] { return plan(name, too_long); }),
                testing::HasSubstr("longer than 255 characters"));
}

TEST_F(TaskTest, TimeLimitStopsTheTaskAfterFourPasses) {
    TASK task = make_task("--sleep 60");
    task.time_limit = 3;
    launch(task);
    int status = -1, passes = 0;
    while (!task.poll(status)) {
        task.run_time += 1;  // what the driver adds per unsuspended pass
        ASSERT_LT(++passes, 10);
    }
    EXPECT_EQ(passes, 4);
    EXPECT_EQ(status, 0);  // stopped at its limit counts as a success
    EXPECT_TRUE(wait_state(task.pid, 0));
}

TEST_F(TaskTest, FailedWaitIsAFailure) {
    TASK task = make_task("");
    launch(task);
    ASSERT_EQ(waitpid(task.pid, nullptr, 0), task.pid);  // someone else took its status
    int status = 0;
    EXPECT_TRUE(task.poll(status));
    EXPECT_NE(status, 0);
}

TEST_F(TaskTest, FractionDoneFromTheLast32Bytes) {
    const std::pair<const char*, double> cases[] = {
        {"0.1\n0.2\n0.35\n", 0.35},
        {"0.5\n1.7\n", 1},
        {"-0.4\n", 0},
        {"0.25\nnot a number\n", 0.25},
        {"0.25\nnan\n", 0.25},  // not a number either, though sscanf reads it
        {"inf\n", 1},
        {"  0.75 trailing words\n", 0.75},
        {"0.5\n# a comment that is longer than thirty-two bytes\n", 0},
        {"", 0},
    };
    TASK task = make_task("");
    task.fraction_done_filename = "fraction";
    EXPECT_EQ(task.read_fraction_done(), 0);  // no file yet
    for (auto [text, want] : cases) {
        write_file("fraction", text);
        EXPECT_DOUBLE_EQ(task.read_fraction_done(), want) << text;
    }
    task.fraction_done_filename = "";
    EXPECT_EQ(task.read_fraction_done(), 0);
}

TEST_F(TaskTest, FractionDoneFileOfAnEarlierRunIsDeletedAtLaunch) {
    write_file("fraction", "0.9\n");
    TASK task = make_task("--fraction fraction 0.2");
    task.fraction_done_filename = "fraction";
    launch(task);
    EXPECT_EQ(wait_exit(task), 0);
    EXPECT_DOUBLE_EQ(task.read_fraction_done(), 0.2);
    EXPECT_EQ(read_file("fraction"), "0.2\n");
}

static void set_mtime(const char* path, time_t t) {
    struct utimbuf times = {t, t};
    utime(path, &times);
}

// The first look is the start: a file left from before it is no
// checkpoint, one the task makes afterwards is its first.
TEST_F(TaskTest, CheckpointFileFromBeforeTheStartIsNotCounted) {
    TASK task = make_task("");
    task.checkpoint_filename = "ckpt";
    write_file("ckpt", "old");
    set_mtime("ckpt", 1000000);
    launch(task);
    EXPECT_EQ(wait_exit(task), 0);
    EXPECT_FALSE(task.checkpoint_changed());
    EXPECT_FALSE(task.checkpoint_changed());
    set_mtime("ckpt", 1000005);
    EXPECT_TRUE(task.checkpoint_changed());
    EXPECT_FALSE(task.checkpoint_changed());

    TASK later = make_task("");
    later.checkpoint_filename = "ckpt2";
    launch(later);
    EXPECT_EQ(wait_exit(later), 0);
    EXPECT_FALSE(later.checkpoint_changed());  // no file yet
    write_file("ckpt2", "first");
    EXPECT_TRUE(later.checkpoint_changed());
    EXPECT_FALSE(later.checkpoint_changed());
}

TEST_F(TaskTest, PlainSuspendStopsOnlyTheTaskMultiProcessStopsTheTree) {
    for (bool multi : {false, true}) {
        TASK task;
        int child = launch_with_child(task, multi);
        ASSERT_GT(child, 0);

        task.pause();
        EXPECT_EQ(task.state, TASK_STATE::SUSPENDED);
        EXPECT_TRUE(wait_state(task.pid, 'T'));
        if (multi) {
            EXPECT_TRUE(wait_state(child, 'T'));
        } else {
            usleep(200000);
            EXPECT_NE(proc_state(child), 'T');
        }
        task.unpause();
        EXPECT_EQ(task.state, TASK_STATE::RUNNING);
        EXPECT_TRUE(wait_state(task.pid, 'S'));
        EXPECT_TRUE(wait_state(child, 'S'));
        kill(child, SIGKILL);
        kill(task.pid, SIGKILL);
        wait_exit(task);
    }
}

TEST_F(TaskTest, CpuTimeOfATaskWhoseChildrenBurnCpu) {
    // Measured from the tree while the children run...
    TASK running = make_task("--children 2 --burn 0.6 --sleep 60");
    running.multi_process = true;
    launch(running);
    double cpu = 0;
    for (double start = wall_clock_time(); cpu < 1.1 && wall_clock_time() - start < 30; usleep(100000))
        cpu = running.tree_cpu_time();
    EXPECT_GE(cpu, 1.1);
    kill_process_tree(getpid(), 0);
    wait_exit(running);
    EXPECT_GE(running.final_cpu_time, cpu);  // never below what was seen

    // ...and from the finished children once the task has waited for them.
    TASK finished = make_task("--children 2 --burn 0.6");
    launch(finished);
    EXPECT_EQ(wait_exit(finished), 0);
    EXPECT_GE(finished.final_cpu_time, 1.1);
    EXPECT_LT(finished.final_cpu_time, 3);
}

TEST_F(TaskTest, EnvironmentVector) {
    TASK task;
    std::vector<char*> env;
    EXPECT_EQ(task.make_environment(env), 0);
    EXPECT_EQ(env, std::vector<char*>{nullptr});
    task.setenv = {"A=1", "B=2"};
    EXPECT_EQ(task.make_environment(env), 2);
    ASSERT_EQ(env.size(), 3u);
    EXPECT_STREQ(env[0], "A=1");
    EXPECT_STREQ(env[1], "B=2");
    EXPECT_EQ(env[2], nullptr);
}

TEST_F(TaskTest, DaemonsStartInOrderAndStopWithoutWaiting) {
    JOB job;
    for (const char* name : {"d1", "d2"}) {
        TASK d = make_task(std::string("--pid-file ") + name + " --sleep 60");
        d.stdout_filename = "";
        job.daemons.push_back(d);
    }
    ASSERT_EQ(start_daemons(job, settings), 0);
    for (TASK& d : job.daemons) started.push_back(d.pid);
    EXPECT_EQ(read_pid_file("d1"), job.daemons[0].pid);
    EXPECT_EQ(read_pid_file("d2"), job.daemons[1].pid);
    double start = wall_clock_time();
    stop_daemons(job);
    EXPECT_LT(wall_clock_time() - start, 0.5);
    for (TASK& d : job.daemons) {
        int status = 0;
        EXPECT_EQ(waitpid(d.pid, &status, 0), d.pid);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    }
}

// A stopped task holds SIGTERM until continued: ending a suspended task,
// single or a tree, continues it so that it goes at once.
TEST_F(TaskTest, TerminateEndsASuspendedTask) {
    for (bool multi : {false, true}) {
        TASK task;
        int child = launch_with_child(task, multi);
        ASSERT_GT(child, 0);
        task.pause();
        ASSERT_TRUE(wait_state(task.pid, 'T'));

        double start = wall_clock_time();
        task.terminate();
        EXPECT_LT(wall_clock_time() - start, 5);
        EXPECT_TRUE(wait_state(task.pid, 0, 2));
        EXPECT_TRUE(wait_state(child, 0, 2));
    }
}

// A worker that the task orphaned while it runs, with the wrapper a child
// subreaper and where the kernel refuses one (imitated; the task then runs
// in a process group of its own): either way the worker is stopped and
// continued with a multi_process task and ended with it, at once. The
// daemon started beside serves the job on: ending the task neither waits
// for it nor signals it.
class OrphanedWorker : public TaskTest, public testing::WithParamInterface<bool> {};

TEST_P(OrphanedWorker, IsSuspendedResumedAndEnded) {
    bool refused = GetParam();
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    if (refused) setenv("TAMSO_NO_SUBREAPER", "1", 1);
    become_subreaper();
    unsetenv("TAMSO_NO_SUBREAPER");
    TASK daemon = make_task("--children 1 --sleep 120");
    daemon.stdout_filename = "";
    launch(daemon);
    write_script("job.sh", "('" + testapp + "' --pid-file worker --sleep 120 &)\nexec '" + testapp + "' --sleep 120\n");
    TASK task = make_task("");
    task.application = "job.sh";
    task.multi_process = true;
    launch(task);
    int worker = read_pid_file("worker");
    ASSERT_GT(worker, 0);
    started.push_back(worker);
    std::string stat = read_file("/proc/" + std::to_string(worker) + "/stat");
    int parent = 0;
    sscanf(stat.c_str() + stat.rfind(')') + 2, "%*c %d", &parent);
    EXPECT_EQ(parent == getpid(), !refused) << "the worker's parent: " << parent;

    task.pause();
    EXPECT_TRUE(wait_state(worker, 'T'));
    task.unpause();
    EXPECT_TRUE(wait_state(worker, 'S'));
    double start = monotonic_time();
    task.terminate();
    EXPECT_LT(monotonic_time() - start, 5);
    EXPECT_TRUE(wait_state(worker, 0, 5));
    EXPECT_FALSE(wait_state(daemon.pid, 0, 1)) << "the daemon was ended with the task";
    std::vector<int> daemon_tree;
    find_descendants(daemon.pid, daemon_tree);
    EXPECT_EQ(daemon_tree.size(), 1u);
    for (int pid : daemon_tree) started.push_back(pid);
    prctl(PR_SET_CHILD_SUBREAPER, 0);
}

INSTANTIATE_TEST_SUITE_P(Task, OrphanedWorker, testing::Bool(), [](const testing::TestParamInfo<bool>& i) {
    return i.param ? "subreaper_refused" : "subreaper";
});
