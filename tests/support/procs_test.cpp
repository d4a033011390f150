#include "support/procs.h"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <sys/prctl.h>
#include <sys/resource.h>

#include "child_procs.h"

TEST(Time, SleepsAboutAsAsked) {
    double start = wall_clock_time();
    tamso_sleep(0.25);
    double took = wall_clock_time() - start;
    EXPECT_GE(took, 0.235);
    EXPECT_LT(took, 1.0);
    start = wall_clock_time();
    tamso_sleep(0);
    EXPECT_LT(wall_clock_time() - start, 0.1);
}

TEST(Time, FiniteNumbers) {
    EXPECT_TRUE(is_finite_number(0));
    EXPECT_TRUE(is_finite_number(-1e300));
    EXPECT_FALSE(is_finite_number(std::numeric_limits<double>::infinity()));
    EXPECT_FALSE(is_finite_number(-std::numeric_limits<double>::infinity()));
    EXPECT_FALSE(is_finite_number(std::nan("")));
}

TEST(Priority, NiceValues) {
    const std::pair<int, int> table[] = {{1, 19}, {2, 10}, {3, 0}, {4, -10}, {5, -16}, {0, 0}, {7, 0}, {-1, 0}};
    for (auto [priority, nice] : table) EXPECT_EQ(nice_value_for_priority(priority), nice) << priority;
}

TEST(ProcTable, SelfChildrenAndNames) {
    Reaper reaper;
    Pipe ready;
    pid_t plain = spawn([&] { ready.send_int(1); });
    pid_t client = spawn([&] {
        prctl(PR_SET_NAME, "xTaMsOx");
        setpriority(PRIO_PROCESS, 0, 19);
        ready.send_int(1);
    });
    reaper.add(plain);
    reaper.add(client);
    ASSERT_EQ(ready.receive_int(), 1);
    ASSERT_EQ(ready.receive_int(), 1);

    PROC_TABLE table;
    EXPECT_EQ(procinfo_setup(table), 0);
    ASSERT_TRUE(table.count(getpid()));
    const PROC_RECORD& self = table.at(getpid());
    EXPECT_TRUE(self.is_client_process);
    EXPECT_FALSE(self.scanned);
    EXPECT_EQ(self.parent_id, getppid());
    EXPECT_GT(self.virtual_size, 0);
    EXPECT_GT(self.working_set_size, 0);
    EXPECT_TRUE(std::is_sorted(self.children.begin(), self.children.end()));
    EXPECT_NE(std::find(self.children.begin(), self.children.end(), plain), self.children.end());
    EXPECT_NE(std::find(self.children.begin(), self.children.end(), client), self.children.end());

    ASSERT_TRUE(table.count(plain) && table.count(client));
    EXPECT_FALSE(table.at(plain).is_client_process);
    EXPECT_FALSE(table.at(plain).is_low_priority);
    EXPECT_TRUE(table.at(client).is_client_process);
    EXPECT_TRUE(table.at(client).is_low_priority);
    EXPECT_STREQ(table.at(client).command, "xTaMsOx");
    EXPECT_EQ(table.at(client).parent_id, getpid());
}

// Each case under both ways of finding a tree: the kernel's children lists,
// and the scan of the whole table that serves where there are none.
class Walks : public testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (GetParam()) {
            unsetenv("TAMSO_NO_CHILDREN_LISTS");
            if (!have_children_lists()) GTEST_SKIP() << "this kernel keeps no children lists";
        } else {
            setenv("TAMSO_NO_CHILDREN_LISTS", "1", 1);
        }
    }
    void TearDown() override { unsetenv("TAMSO_NO_CHILDREN_LISTS"); }
};

INSTANTIATE_TEST_SUITE_P(ProcessTree, Walks, testing::Bool(), [](const testing::TestParamInfo<bool>& i) {
    return i.param ? "children_lists" : "table_scan";
});

// A name that holds ')' and a blank: the stat line's fields are read after
// the last ')', so the table and the children lists both reach the
// process and its descendants.
TEST_P(Walks, ParenthesisInName) {
    Reaper reaper;
    Pipe ready;
    pid_t odd = spawn([&] {
        prctl(PR_SET_NAME, "odd) name");
        spawn([&] {
            prctl(PR_SET_NAME, "plain");
            burn_cpu(0.2);
            ready.send_int(getpid());
        });
    });
    reaper.add(odd);
    int grandchild = ready.receive_int();
    ASSERT_GT(grandchild, 0);
    reaper.add(grandchild);

    PROC_TABLE table;
    procinfo_setup(table);
    ASSERT_TRUE(table.count(odd));
    EXPECT_STREQ(table.at(odd).command, "odd) name");
    EXPECT_EQ(table.at(odd).parent_id, getpid());
    ASSERT_TRUE(table.count(grandchild));
    EXPECT_EQ(table.at(grandchild).parent_id, odd);
    std::vector<int> out;
    find_descendants(getpid(), out);
    EXPECT_NE(std::find(out.begin(), out.end(), grandchild), out.end());
    EXPECT_GE(process_tree_cpu_time(odd), 0.15);
}

// The test process A, its child B and B's child C, each burning some CPU
// first; B reaps C once C has been killed.
// C's pid travels on a pipe of its own: on one shared pipe C's "done" could
// come before it, and C would then never be known, nor killed.
struct ThreeLevels {
    Reaper reaper;
    Pipe born, ready;
    pid_t b = -1, c = -1;
    explicit ThreeLevels(double burn) {
        b = spawn([&] {
            burn_cpu(burn);
            pid_t child = spawn([&] {
                burn_cpu(burn);
                ready.send_int(0);
            });
            born.send_int(child);
            waitpid(child, nullptr, 0);
            ready.send_int(1);
        });
        reaper.add(b);
        c = born.receive_int();
        if (c > 0) reaper.add(c);
        ready.receive_int();  // C has burnt its share
    }
};

TEST_P(Walks, DescendantsAndCpuTime) {
    ThreeLevels tree(0.4);
    ASSERT_GT(tree.c, 0);

    std::vector<int> out;
    find_descendants(getpid(), out);
    EXPECT_EQ(out, (std::vector<int>{tree.b, tree.c}));
    find_descendants(tree.b, out);
    EXPECT_EQ(out, std::vector<int>{tree.c});
    find_descendants(tree.c, out);
    EXPECT_TRUE(out.empty());
    find_descendants(-5, out);
    EXPECT_TRUE(out.empty());

    double both = process_tree_cpu_time(tree.b);
    EXPECT_GE(both, 0.7);
    EXPECT_LT(both, 1.5);
    EXPECT_GE(process_tree_cpu_time(getpid()), both);
    EXPECT_EQ(process_tree_cpu_time(-5), 0);

    kill(tree.c, SIGKILL);
    ASSERT_EQ(tree.ready.receive_int(), 1);  // B has reaped C
    double alone = process_tree_cpu_time(tree.b);
    // A reaped child's time still counts, in its parent's.
    EXPECT_GE(alone, both - 0.05);
}

TEST_P(Walks, StopOneOrTheWholeTree) {
    ThreeLevels tree(0);
    ASSERT_GT(tree.c, 0);

    EXPECT_EQ(stop_or_continue_process(tree.b, false), 0);
    EXPECT_TRUE(wait_state(tree.b, 'T'));
    EXPECT_NE(proc_state(tree.c), 'T');
    EXPECT_EQ(stop_or_continue_process(tree.b, true), 0);
    EXPECT_TRUE(wait_state(tree.b, 'S'));

    suspend_process_tree(getpid());
    EXPECT_TRUE(wait_state(tree.b, 'T'));
    EXPECT_TRUE(wait_state(tree.c, 'T'));
    EXPECT_EQ(proc_state(getpid()), 'R');  // the caller is not stopped
    resume_process_tree(getpid());
    EXPECT_TRUE(wait_state(tree.b, 'S'));
    EXPECT_TRUE(wait_state(tree.c, 'S'));

    EXPECT_EQ(stop_or_continue_process(999999999, false), -1);
}

// A task with two children, each with a child of its own, all burning a
// little and then stopped, so that their times stand still: the walk gives
// the same list and the same sum as the whole table does.
TEST(ProcessTree, ChildrenListsAgreeWithTheTable) {
    if (!have_children_lists()) GTEST_SKIP() << "this kernel keeps no children lists";
    Reaper reaper;
    Pipe ready;
    pid_t task = spawn([&] {
        for (int i = 0; i < 2; i++) {
            spawn([&] {
                spawn([&] {
                    burn_cpu(0.1);
                    ready.send_int(getpid());
                });
                burn_cpu(0.1);
                ready.send_int(getpid());
            });
        }
        burn_cpu(0.1);
        ready.send_int(getpid());
    });
    reaper.add(task);
    std::vector<int> tree;
    for (int i = 0; i < 5; i++) tree.push_back(ready.receive_int());
    for (int pid : tree) {
        ASSERT_GT(pid, 0);
        if (pid != task) reaper.add(pid);
    }
    for (int pid : tree) kill(pid, SIGSTOP);
    for (int pid : tree) ASSERT_TRUE(wait_state(pid, 'T'));

    std::vector<int> listed, scanned;
    double walked = process_tree_cpu_time(task);
    find_descendants(task, listed);
    setenv("TAMSO_NO_CHILDREN_LISTS", "1", 1);
    EXPECT_FALSE(have_children_lists());
    double scan = process_tree_cpu_time(task);
    find_descendants(task, scanned);
    unsetenv("TAMSO_NO_CHILDREN_LISTS");

    EXPECT_EQ(listed.size(), 4u);
    EXPECT_EQ(listed, scanned);
    EXPECT_GE(walked, 0.4);
    EXPECT_DOUBLE_EQ(walked, scan);
    PROC_TABLE table;
    procinfo_setup(table);
    double sum = 0;
    for (int pid : tree) sum += table.at(pid).user_time + table.at(pid).kernel_time;
    EXPECT_NEAR(walked, sum, 1e-9);
}

// A child that starts a worker and ends at once: the worker, orphaned, is
// ours (we are a subreaper) from the moment the child is reaped. Its pid,
// or 0 when it did not report.
static int orphaned_worker(Reaper& reaper, Pipe& ready) {
    pid_t parent = spawn([&] {
        ready.send_int(spawn([] {}));
        _exit(0);
    });
    reaper.add(parent);
    int worker = ready.receive_int();
    if (worker > 0) reaper.add(worker);
    waitpid(parent, nullptr, 0);
    return worker;
}

// A worker whose task has ended is adopted by the calling process as a
// subreaper, and stays one of its descendants: stopped, continued and ended
// with the rest.
TEST_P(Walks, AdoptedOrphanIsSuspendedResumedAndEnded) {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    Reaper reaper;
    Pipe ready;
    int worker = orphaned_worker(reaper, ready);
    ASSERT_GT(worker, 0);
    PROC_TABLE table;
    procinfo_setup(table);
    ASSERT_TRUE(table.count(worker));
    EXPECT_EQ(table.at(worker).parent_id, getpid());

    suspend_process_tree(getpid());
    EXPECT_TRUE(wait_state(worker, 'T'));
    resume_process_tree(getpid());
    EXPECT_TRUE(wait_state(worker, 'S'));
    kill_process_tree(getpid(), 0);
    EXPECT_TRUE(wait_state(worker, 0));
    prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST(KillProcessTree, ZeroSignalsEveryDescendantAtOnce) {
    ThreeLevels tree(0);
    ASSERT_GT(tree.c, 0);
    double start = wall_clock_time();
    kill_process_tree(getpid(), 0);
    EXPECT_LT(wall_clock_time() - start, 0.5);
    EXPECT_TRUE(wait_state(tree.c, 0));
    EXPECT_TRUE(wait_state(tree.b, 0));
}

// The task dies at the first SIGTERM and leaves its worker behind, orphaned;
// the worker still gets its SIGTERM before the call returns.
TEST(KillProcessTree, OrphanedWorkerIsSignalledWhenTheTaskEndsAtOnce) {
    Reaper reaper;
    Pipe ready, worker_alive;
    pid_t task = spawn([&] {
        pid_t worker = spawn([&] { close(worker_alive.fd[0]); });
        ready.send_int(worker);
    });
    reaper.add(task);
    int worker = ready.receive_int();
    ASSERT_GT(worker, 0);
    reaper.add(worker);
    close(worker_alive.fd[1]);  // from now on EOF means the worker is gone
    worker_alive.fd[1] = -1;

    double start = wall_clock_time();
    kill_process_tree(getpid(), task);
    EXPECT_LT(wall_clock_time() - start, 5);
    struct pollfd p = {worker_alive.fd[0], POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    char c;
    EXPECT_EQ(read(worker_alive.fd[0], &c, 1), 0);  // EOF: the worker died
    EXPECT_EQ(waitpid(task, nullptr, WNOHANG), -1);  // already reaped
}

// A spared process (a daemon, to the wrapper) keeps its whole tree; the task
// goes, and so does an orphan that an earlier task left to us: it has no
// parent to pass the signal on, so it gets its own at once, and nothing
// keeps the call waiting.
TEST_P(Walks, KillProcessTreeSparesTreesAndEndsAdoptedOrphansAtOnce) {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    Reaper reaper;
    Pipe ready;
    pid_t daemon = spawn([&] { ready.send_int(spawn([] {})); });
    reaper.add(daemon);
    int daemon_child = ready.receive_int();
    ASSERT_GT(daemon_child, 0);
    reaper.add(daemon_child);
    int orphan = orphaned_worker(reaper, ready);
    ASSERT_GT(orphan, 0);
    pid_t task = spawn([] {});
    reaper.add(task);

    double start = monotonic_time();
    kill_process_tree(getpid(), task, {daemon});
    EXPECT_LT(monotonic_time() - start, 5);
    EXPECT_TRUE(wait_state(task, 0, 2));
    EXPECT_TRUE(wait_state(orphan, 0, 2));
    EXPECT_EQ(proc_state(daemon), 'S');
    EXPECT_EQ(proc_state(daemon_child), 'S');
    prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// A child that ignores SIGTERM, a stopped one, and a grandchild whose parent
// ended: none of them outlives the call, and the willing go without SIGKILL.
TEST(EndDescendants, StubbornAndStoppedProcessesDoNotOutliveTheCall) {
    prctl(PR_SET_CHILD_SUBREAPER, 1);  // as the wrapper is: orphans stay descendants
    Reaper reaper;
    Pipe ready;
    pid_t stubborn = spawn([&] {
        signal(SIGTERM, SIG_IGN);
        ready.send_int(0);
    });
    static int term_fd = -1;
    Pipe terms;
    term_fd = terms.fd[1];
    pid_t stopped = spawn([&] {
        signal(SIGTERM, [](int) { _exit(write(term_fd, "T", 1) == 1 ? 0 : 3); });
        ready.send_int(0);
    });
    pid_t parent = spawn([&] {
        pid_t orphan = spawn([] {});
        ready.send_int(orphan);
        _exit(0);
    });
    for (pid_t pid : {stubborn, stopped, parent}) reaper.add(pid);
    // The three report in any order: two zeros and the orphan's pid.
    int orphan = 0;
    for (int i = 0; i < 3; i++) {
        int v = ready.receive_int();
        if (v > 0) reaper.add(orphan = v);
        ASSERT_GE(v, 0);
    }
    ASSERT_GT(orphan, 0);
    waitpid(parent, nullptr, 0);
    kill(stopped, SIGSTOP);
    ASSERT_TRUE(wait_state(stopped, 'T'));

    double start = wall_clock_time();
    term_then_kill_descendants(1, {});
    double took = wall_clock_time() - start;
    EXPECT_GE(took, 0.9) << "the stubborn child had its grace period";
    EXPECT_LT(took, 5);
    for (pid_t pid : {stubborn, stopped, orphan}) EXPECT_EQ(proc_state(pid), 0) << pid << " still there";
    EXPECT_EQ(terms.drain(), "T") << "the stopped process was continued and acted on SIGTERM";
    prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// A process that forks as it ends, after the tree was read: what it forks
// is found and ended too, without the wait for the stubborn.
TEST(EndDescendants, WhatIsForkedAtTheEndEndsToo) {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    Reaper reaper;
    Pipe ready;
    pid_t forker = spawn([&] {
        signal(SIGTERM, [](int) {
            if (fork() == 0) {
                signal(SIGTERM, SIG_DFL);
                sigset_t term;  // blocked while the handler runs, and so in the fork
                sigemptyset(&term);
                sigaddset(&term, SIGTERM);
                sigprocmask(SIG_UNBLOCK, &term, nullptr);
                for (;;) pause();
            }
            _exit(0);
        });
        ready.send_int(0);
    });
    reaper.add(forker);
    ASSERT_EQ(ready.receive_int(), 0);

    double start = monotonic_time();
    term_then_kill_descendants(5, {});
    EXPECT_LT(monotonic_time() - start, 4);
    std::vector<int> left;
    find_descendants(getpid(), left);
    EXPECT_EQ(left, std::vector<int>{});
    for (int pid : left) kill(pid, SIGKILL);
    prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// A child that ends at once, under a parent that takes a second to end: the
// child's zombie comes to us only when the parent goes, and must not be
// left unreaped when the call returns.
TEST(EndDescendants, ZombieThatComesToUsLateIsReaped) {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    Reaper reaper;
    Pipe ready;
    pid_t parent = spawn([&] {
        pid_t child = spawn([] {});
        signal(SIGTERM, [](int) {
            sleep(1);
            _exit(0);
        });
        ready.send_int(child);
    });
    reaper.add(parent);
    int child = ready.receive_int();
    ASSERT_GT(child, 0);
    reaper.add(child);

    term_then_kill_descendants(5, {});
    std::vector<int> left;
    find_descendants(getpid(), left);
    EXPECT_EQ(left, std::vector<int>{});
    prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// The crash kill reads a children list longer than the page the kernel
// gives per read, and reaches a marked process that left the tree.
TEST(CrashKill, LongChildrenListsAndMarkedProcessesOutsideTheTree) {
    constexpr int MANY = 1500;
    Reaper reaper;
    Pipe ready;
    pid_t parent = spawn([&] {
        for (int i = 0; i < MANY; i++) {
            if (fork() == 0) {
                pause();
                _exit(0);
            }
        }
        ready.send_int(0);
    });
    reaper.add(parent);
    ASSERT_EQ(ready.receive_int(), 0);
    pid_t middle = spawn([&] {
        pid_t marked = fork();
        if (marked == 0) {
            setenv("TAMSO_TEST_MARK", "job.1", 1);
            execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
            _exit(127);
        }
        ready.send_int(marked);
        _exit(0);
    });
    int marked = ready.receive_int();
    waitpid(middle, nullptr, 0);
    std::vector<int> found;
    for (int i = 0; i < 100 && found.empty(); i++, usleep(20000))
        find_marked_processes(std::string("TAMSO_TEST_MARK=job.1\0", 22), found);
    EXPECT_EQ(found, std::vector<int>{marked});
    find_marked_processes(std::string("TAMSO_TEST_MARK=job.12\0", 23), found);
    EXPECT_TRUE(found.empty());

    std::vector<int> children;
    find_descendants(parent, children);
    ASSERT_EQ(children.size(), static_cast<size_t>(MANY));
    kill_descendants_on_crash_also("", "TAMSO_TEST_MARK=job.");
    kill_descendants_on_crash();
    kill_descendants_on_crash_also("", "");
    children.push_back(marked);
    for (double until = wall_clock_time() + 5; wall_clock_time() < until; usleep(50000)) {
        std::erase_if(children, [](int pid) { char s = proc_state(pid); return s == 0 || s == 'Z'; });
        if (children.empty()) break;
    }
    EXPECT_TRUE(children.empty()) << children.size() << " still running";
}
