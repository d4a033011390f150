#include "task_fixture.h"
#include "wrapper/settings.h"

// A script that puts a worker in the background and dies at SIGTERM: the
// worker is adopted by us and signalled too, without a long wait.
TEST_F(TaskTest, SlowTerminateLeavesNoOrphanedWorkerRunning) {
    TASK task;
    int worker = launch_script_with_worker(task, "120", "wait");
    ASSERT_GT(worker, 0);
    started.push_back(worker);

    double start = monotonic_time();
    task.terminate();
    EXPECT_LT(monotonic_time() - start, 5);
    EXPECT_TRUE(wait_state(worker, 0, 2));
}

TEST_F(TaskTest, SlowAdoptedOrphansAreReaped) {
    TASK task;
    int worker = launch_script_with_worker(task, "0.5", "exit 0");
    ASSERT_GT(worker, 0);
    EXPECT_EQ(wait_exit(task), 0);
    EXPECT_NE(proc_state(worker), 0);  // still running, now our child

    TASK next = make_task("--sleep 60");
    launch(next);
    int status;
    for (double start = wall_clock_time(); proc_state(worker) != 0 && wall_clock_time() - start < 10;
         usleep(50000))
        EXPECT_FALSE(next.poll(status));
    EXPECT_EQ(proc_state(worker), 0);  // reaped, not left a zombie
}

TEST_F(TaskTest, SlowCheckpointRewritesAreNoticed) {
    TASK task = make_task("--checkpoint ckpt 1 --sleep 4.5");
    task.checkpoint_filename = "ckpt";
    write_file("ckpt", "from an earlier run");
    launch(task);
    int changes = 0, status;
    while (!task.poll(status)) {
        changes += task.checkpoint_changed();
        usleep(200000);
    }
    EXPECT_EQ(status, 0);
    EXPECT_GE(changes, 2);
    EXPECT_LE(changes, 5);
}
