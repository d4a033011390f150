// The client's side, as far as the runtime tests need it: a temporary slot
// with init_data.xml and the shared block, the fixture application started
// in it, and the channels the client writes and reads.
#pragma once

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "runtime/init_data.h"
#include "runtime/shmem.h"
#include "support/procs.h"
#include "tests/testing.h"

// The init_data.xml values a test may choose. write_init_data() copies them over a cleared
// APP_INIT_DATA, so a field not listed here keeps what clear() gives it; the key of the shared
// block is missing because it follows from BLOCK.
struct INIT_FIELDS {
    int client_pid = 0;
    double checkpoint_period = 0;
    double wu_cpu_time = 0;
    double fraction_done_start = 0;
    double fraction_done_end = 1;
};

enum class BLOCK { sysv, mmap, none };

// The constructor prepares slot, block and init_data.xml, start() forks the app, and wait_exit()
// or alive() reaps it. The channel methods (next_status, post_control, post_heartbeat) use shm
// unchecked, so they need a client made with a block.
class FakeClient {
public:
    std::string slot;
    CLIENT_SHM* shm = nullptr;
    pid_t app = -1;
    // Negative means not reaped yet, since a wait status is never negative. It is not the exit
    // code: an app ending with 3 leaves 768 here, which exit_code() decodes.
    int exit_status = -1;  // the app's wait status once it has ended
    double started = 0;

    explicit FakeClient(BLOCK block = BLOCK::sysv, const INIT_FIELDS& init = {},
                        bool write_init = true)
        : slot(TEMP_DIR("runtime-slot").path), block(block) {
        // The test's pid sits above a fixed low byte, so test processes running side by side get
        // different keys: pid 1000 gives 256090. Two sysv clients alive in one process would share
        // a key, and the second would destroy the first one's segment.
        key = (getpid() << 8) | 0x5a;
        void* p = nullptr;
        if (block == BLOCK::sysv) {
            // Clears away a segment that an earlier process with the same pid may have left under
            // this key.
            destroy_shmem(key);
            create_shmem(key, CLIENT_SHM_SIZE, 0, &p);
        } else if (block == BLOCK::mmap) {
            create_shmem_mmap(path("tamso_mmap_file").c_str(), CLIENT_SHM_SIZE, &p);
        }
        shm = (CLIENT_SHM*)p;
        if (shm) shm->clear();
        if (write_init) write_init_data(init);
    }

    ~FakeClient() {
        // Must come first: the heartbeat thread writes into the block that is detached below.
        stop_heartbeats();
        // Only an app not yet reaped is killed; after reaping, its pid may belong to another
        // process.
        if (app > 0 && exit_status < 0) {
            kill(app, SIGKILL);
            waitpid(app, nullptr, 0);
        }
        if (shm && block == BLOCK::sysv) {
            detach_shmem(shm);
            destroy_shmem(key);
        } else if (shm) {
            detach_shmem_mmap(shm, CLIENT_SHM_SIZE);
        }
    }

    std::string path(const std::string& name) const { return slot + "/" + name; }

    void write_init_data(const INIT_FIELDS& f) {
        APP_INIT_DATA a;
        a.clear();
        // Only a sysv block is found by key; with mmap or no block the file says -1.
        a.shm_key = block == BLOCK::sysv ? key : -1;
        a.client_pid = f.client_pid;
        a.checkpoint_period = f.checkpoint_period;
        a.wu_cpu_time = f.wu_cpu_time;
        a.fraction_done_start = f.fraction_done_start;
        a.fraction_done_end = f.fraction_done_end;
        FILE* out = fopen(path("init_data.xml").c_str(), "w");
        write_init_data_file(out, a);
        fclose(out);
    }

    // Starts runtimeapp in the slot; its standard output goes to app.out.
    // env: NAME=VALUE entries added to the test's own environment.
    void start(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
        std::vector<std::string> all = {TAMSO_APPS "/runtimeapp"};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        // These pointers lead into the strings of all, which must not change from here until
        // execve.
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> added = env;
        std::vector<char*> envp;
        // The added entries go before the inherited ones because getenv returns the first match,
        // so env can override a variable of the test.
        for (auto& e : added) envp.push_back(e.data());
        for (char** e = environ; *e; e++) envp.push_back(*e);
        envp.push_back(nullptr);
        started = wall_clock_time();
        // The argument and environment arrays are built before the fork, as a heartbeat thread may
        // hold the allocator's lock at that moment and the child would then hang on it. The child
        // makes only plain system calls and reports a failed chdir as 120 and a failed execve as
        // 121.
        app = fork();
        if (app == 0) {
            if (chdir(slot.c_str())) _exit(120);
            int fd = open("app.out", O_WRONLY | O_CREAT | O_APPEND, 0644);
            dup2(fd, 1);
            execve(argv[0], argv.data(), envp.data());
            _exit(121);
        }
    }

    // True once the app has ended (its wait status in exit_status).
    bool wait_exit(double seconds) {
        double end = wall_clock_time() + seconds;
        while (exit_status < 0) {
            int status;
            // Asked before the deadline is looked at, so even 0 seconds notices an app that has
            // already ended.
            if (waitpid(app, &status, WNOHANG) == app) {
                exit_status = status;
                return true;
            }
            if (wall_clock_time() > end) return false;
            usleep(20000);
        }
        return true;
    }

    // The exit code, or -1 when it did not end normally in time.
    int exit_code(double seconds) {
        if (!wait_exit(seconds) || !WIFEXITED(exit_status)) return -1;
        return WEXITSTATUS(exit_status);
    }

    bool alive() {
        if (exit_status >= 0) return false;
        int status;
        if (waitpid(app, &status, WNOHANG) != app) return true;
        // This call has reaped the app, so its status must be kept: a later wait_exit() could not
        // get it from waitpid again.
        exit_status = status;
        return false;
    }

    // The next status message within seconds, or "".
    std::string next_status(double seconds) {
        double end = wall_clock_time() + seconds;
        char buf[SHM_CHANNEL_SIZE];
        while (wall_clock_time() < end) {
            if (shm->status.take(buf)) return buf;
            usleep(10000);
        }
        return "";
    }

    // Retries without a time limit until the channel accepts the message; post_heartbeat()
    // overwrites instead and does not wait.
    void post_control(const char* msg) {
        while (!shm->control.post(msg)) usleep(10000);
    }

    void post_heartbeat(const char* msg = "<heartbeat/>") {
        shm->heartbeat.post_overwrite(msg);
    }

    void start_heartbeats(double period) {
        // Set before the thread starts, or its loop could end at once. A second call needs
        // stop_heartbeats() first, since assigning to a running std::thread terminates the
        // program.
        beating = true;
        beater = std::thread([this, period] {
            while (beating) {
                post_heartbeat();
                // Sleeps in slices of 50 ms, so stop_heartbeats() need not wait out a long period.
                for (double t = 0; t < period && beating; t += 0.05) usleep(50000);
            }
        });
    }

    void stop_heartbeats() {
        beating = false;
        if (beater.joinable()) beater.join();
    }

    std::string read(const std::string& name) const { return read_file(path(name)); }

    bool exists(const std::string& name) const {
        struct stat sb;
        return stat(path(name).c_str(), &sb) == 0;
    }

    // Waits until the app's output holds text.
    bool wait_output(const std::string& text, double seconds) {
        double end = wall_clock_time() + seconds;
        while (wall_clock_time() < end) {
            if (read("app.out").find(text) != std::string::npos) return true;
            usleep(20000);
        }
        return false;
    }

    // Counts lines, not occurrences: a line holding text twice adds 1.
    int count_lines(const std::string& name, const std::string& text) const {
        std::istringstream in(read(name));
        int n = 0;
        for (std::string line; std::getline(in, line);) n += line.find(text) != std::string::npos;
        return n;
    }

private:
    BLOCK block;
    key_t key;
    std::atomic<bool> beating{false};
    std::thread beater;
};
