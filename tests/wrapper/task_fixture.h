// A temporary slot directory as the working directory, and tasks that run
// the testapp fixture program in it.
#pragma once

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "support/procs.h"
#include "tests/testing.h"
#include "wrapper/settings.h"
#include "wrapper/task.h"

inline const std::string testapp = TAMSO_APPS "/testapp";

class TaskTest : public ::testing::Test {
protected:
    std::string slot = TEMP_DIR("task").path;
    IN_DIR in_slot{slot};
    std::vector<int> started;  // killed at the end, whatever happened
    WRAPPER_SETTINGS settings;  // the wrapper's own, as launch gives them

    void TearDown() override {
        for (int pid : started) kill(pid, SIGKILL);
        for (int pid : started) waitpid(pid, nullptr, 0);
    }

    static TASK make_task(const std::string& command_line) {
        TASK task;
        task.application = testapp;
        task.command_line = command_line;
        task.stdout_filename = "out.txt";
        task.priority = 3;  // nice 0, unless a test asks otherwise
        return task;
    }

    // The plan of the task's start as the wrapper with these arguments makes
    // it: 0, or why it cannot start.
    int plan(const TASK& task, CHILD_PLAN& plan, std::vector<std::string> args = {"wrapper"}) {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        read_command_line(static_cast<int>(args.size()), argv.data(), settings);
        return plan_child(task, settings, plan);
    }

    void launch(TASK& task, std::vector<std::string> args = {"wrapper"}) {
        CHILD_PLAN child;
        ASSERT_EQ(plan(task, child, args), 0);
        ASSERT_EQ(task.launch(child), 0);
        started.push_back(task.pid);
    }

    // A testapp that starts one child, both sleeping, as a tree when multi;
    // the child's pid (-1 when it did not show), killed at the end.
    int launch_with_child(TASK& task, bool multi) {
        std::string pid_file = "child" + std::to_string(multi);
        task = make_task("--children 1 --pid-file " + pid_file + " --sleep 60");
        task.multi_process = multi;
        launch(task);
        int child = read_pid_file(pid_file);
        if (child > 0) started.push_back(child);
        return child;
    }

    // As the subreaper, a script job.sh that puts a testapp worker sleeping
    // for worker_seconds in the background, then runs its last line; the
    // worker's pid, -1 when it did not show.
    int launch_script_with_worker(TASK& task, const std::string& worker_seconds, const std::string& last_line) {
        become_subreaper();
        write_script("job.sh", "'" + testapp + "' --pid-file worker --sleep " + worker_seconds + " &\n" + last_line + "\n");
        task = make_task("");
        task.application = "job.sh";
        launch(task);
        return read_pid_file("worker");
    }

    // Polls as the driver does, without its one-second sleep; the wait status.
    static int wait_exit(TASK& task, double timeout = 20) {
        int status = 0;
        for (double start = wall_clock_time(); wall_clock_time() - start < timeout;) {
            if (task.poll(status)) return status;
            usleep(20000);
        }
        ADD_FAILURE() << "task did not end";
        return -1;
    }

    static std::vector<std::string> lines_starting(const std::string& text, const std::string& head) {
        std::vector<std::string> out;
        size_t pos = 0;
        while (pos < text.size()) {
            size_t end = text.find('\n', pos);
            if (end == std::string::npos) end = text.size();
            std::string line = text.substr(pos, end - pos);
            if (line.rfind(head, 0) == 0) out.push_back(line.substr(head.size()));
            pos = end + 1;
        }
        return out;
    }

    static void write_script(const std::string& path, const std::string& body) {
        write_file(path, "#!/bin/sh\n" + body, 0755);
    }

    // The pid written by testapp --pid-file, once it is there.
    static int read_pid_file(const std::string& path, double timeout = 10) {
        for (double start = wall_clock_time(); wall_clock_time() - start < timeout; usleep(20000)) {
            std::ifstream in(path);
            int pid = 0;
            if (in >> pid && pid > 0) return pid;
        }
        return -1;
    }
};
