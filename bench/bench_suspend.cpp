// How fast a suspend request stops the task: this program plays the client
// (the shared block, init_data.xml, a heartbeat a second), runs the wrapper
// on a job of one long-sleeping task, and 20 times posts "<suspend/>", polls
// the task's state every millisecond until it is stopped ('T'), posts
// "<resume/>" and waits until it runs again. A random pause of up to a
// second before each request spreads the requests over the phase of the
// driver's once-a-second pass, so the maximum is near the worst case.
//   bench_suspend [WRAPPER TESTAPP]   (default: the ones in this build tree)
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "runtime/init_data.h"
#include "runtime/shmem.h"
#include "support/procs.h"
#include "support/str.h"
#include "tests/testing.h"

namespace {

const int REQUESTS = 20;
const double GIVE_UP = 10;  // seconds without a reaction: the request is lost

std::string build_dir() {
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return ".";
    self[n] = 0;
    std::string dir(self, strrchr(self, '/') - self);  // build/bench
    return dir.substr(0, dir.rfind('/'));
}

// The state letter and parent of a process from its stat line; 0 if gone.
char process_state(int pid, int* parent = nullptr) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t at = stat.rfind(')');
    if (at == std::string::npos || at + 2 >= stat.size()) return 0;
    if (parent) *parent = atoi(stat.c_str() + at + 4);
    return stat[at + 2];
}

// The wrapper's child that runs testapp.
int find_task(int wrapper) {
    DIR* d = opendir("/proc");
    if (!d) return 0;
    int found = 0;
    while (struct dirent* e = readdir(d)) {
        int pid = atoi(e->d_name), parent = 0;
        if (pid <= 0 || !process_state(pid, &parent) || parent != wrapper) continue;
        if (read_file("/proc/" + std::to_string(pid) + "/cmdline").find("testapp") != std::string::npos)
            found = pid;
    }
    closedir(d);
    return found;
}

struct CLIENT {
    std::string slot;
    key_t key = 0;
    CLIENT_SHM* shm = nullptr;
    pid_t wrapper = 0;
    std::atomic<bool> done{false};
    std::thread beat;

    int start(const std::string& wrapper_path, const std::string& testapp) {
        slot = TEMP_DIR("bench-suspend").path;
        if (!write_file(slot + "/job.xml",
                        "<job_desc>\n<task>\n<application>testapp</application>\n"
                        "<command_line>--sleep 600</command_line>\n</task>\n</job_desc>\n") ||
            !write_file(slot + "/testapp", "<soft_link>" + testapp + "</soft_link>\n"))
            return fprintf(stderr, "bench_suspend: can't write the job into %s\n", slot.c_str()), 1;

        key = static_cast<key_t>(0x7b000000 | (getpid() & 0xffffff));
        void* p = nullptr;
        if (create_shmem(key, CLIENT_SHM_SIZE, 0, &p))
            return fprintf(stderr, "bench_suspend: can't create the shared block\n"), 1;
        shm = static_cast<CLIENT_SHM*>(p);
        shm->clear();

        APP_INIT_DATA aid;
        aid.clear();
        aid.major_version = 7;
        aid.minor_version = 5;
        strlcpy(aid.app_name, "wrapper", sizeof aid.app_name);
        strlcpy(aid.wu_name, "bench_suspend", sizeof aid.wu_name);
        strlcpy(aid.result_name, "bench_suspend_0", sizeof aid.result_name);
        strlcpy(aid.project_dir, slot.c_str(), sizeof aid.project_dir);
        aid.ncpus = 1;
        aid.fraction_done_end = 1;
        aid.checkpoint_period = 60;
        aid.shm_key = key;
        FILE* f = fopen((slot + "/init_data.xml").c_str(), "w");
        if (!f || write_init_data_file(f, aid) || fclose(f))
            return fprintf(stderr, "bench_suspend: can't write init_data.xml\n"), 1;

        shm->heartbeat.post("<heartbeat/>");
        wrapper = fork();
        if (wrapper < 0) return perror("fork"), 1;
        if (wrapper == 0) {
            setpgid(0, 0);
            if (chdir(slot.c_str())) _exit(127);
            execl(wrapper_path.c_str(), wrapper_path.c_str(), (char*)nullptr);
            _exit(127);
        }
        // The client's side: a heartbeat a second, the status messages read.
        beat = std::thread([this] {
            char buf[SHM_MSG_MAX + 2];
            for (int tick = 0; !done; tick++) {
                if (tick % 10 == 0) shm->heartbeat.post("<heartbeat/>");
                shm->status.take(buf);
                shm->trickle_up.take(buf);
                tamso_sleep(0.1);
            }
        });
        return 0;
    }

    // Posts a request as soon as the channel is free; the time it went in.
    double post(const char* msg) {
        while (!shm->control.post(msg)) tamso_sleep(0.001);
        return wall_clock_time();
    }

    void stop() {
        if (wrapper > 0) {
            post("<quit/>");
            int status;
            for (int i = 0; i < 500 && waitpid(wrapper, &status, WNOHANG) == 0; i++) tamso_sleep(0.02);
            if (waitpid(wrapper, &status, WNOHANG) == 0) {
                kill(-wrapper, SIGKILL);
                waitpid(wrapper, &status, 0);
            }
        }
        done = true;
        if (beat.joinable()) beat.join();
        if (shm) {
            detach_shmem(shm);
            destroy_shmem(key);
        }
    }
};

// A task kept in a cgroup is frozen, not stopped: its cgroup says so.
bool frozen(int pid) {
    std::string cgroup = read_file("/proc/" + std::to_string(pid) + "/cgroup");
    size_t at = cgroup.find("0::");
    if (at == std::string::npos) return false;
    std::string path = cgroup.substr(at + 3, cgroup.find('\n', at) - at - 3);
    for (const char* mount : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
        if (read_file(mount + path + "/cgroup.events").find("frozen 1") != std::string::npos) return true;
    }
    return false;
}

// Seconds until the task is (or is no longer) stopped or frozen; -1 on giving up.
double wait_for(int task, bool stopped, double since) {
    for (;;) {
        char s = process_state(task);
        double t = wall_clock_time() - since;
        if (!s) return -1;
        if ((s == 'T' || frozen(task)) == stopped) return t;
        if (t > GIVE_UP) return -1;
        tamso_sleep(0.001);
    }
}

int measure(CLIENT& client) {
    int task = 0;
    for (int i = 0; i < 1000 && !task; i++) {
        tamso_sleep(0.01);
        task = find_task(client.wrapper);
    }
    if (!task) return fprintf(stderr, "bench_suspend: the wrapper started no task\n"), 1;
    tamso_sleep(1);  // past start-up, into the driver's steady loop

    std::mt19937 rng(std::random_device{}());
    std::uniform_real_distribution<double> pause(0, 1);
    double worst = 0, worst_resume = 0;
    for (int i = 0; i < REQUESTS; i++) {
        tamso_sleep(pause(rng));
        double suspended = wait_for(task, true, client.post("<suspend/>"));
        tamso_sleep(pause(rng));
        double resumed = suspended < 0 ? -1 : wait_for(task, false, client.post("<resume/>"));
        if (suspended < 0 || resumed < 0) {
            fprintf(stderr, "bench_suspend: request %d: no %s within %.0f s\n", i + 1,
                    suspended < 0 ? "stop" : "resume", GIVE_UP);
            return 1;
        }
        printf("request %2d: stopped after %.3f s, running again %.3f s after resume\n", i + 1,
               suspended, resumed);
        if (suspended > worst) worst = suspended;
        if (resumed > worst_resume) worst_resume = resumed;
    }
    printf("resume reaction: max %.3f s over %d\n", worst_resume, REQUESTS);
    printf("suspend reaction: max %.3f s over %d (goal <= 1.1 s each)\n", worst, REQUESTS);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 1 && argc != 3) {
        fprintf(stderr, "usage: bench_suspend [WRAPPER TESTAPP]\n");
        return 2;
    }
    std::string wrapper = argc == 3 ? argv[1] : build_dir() + "/wrapper/wrapper";
    std::string testapp = argc == 3 ? argv[2] : build_dir() + "/tests/apps/testapp";
    for (const std::string& p : {wrapper, testapp})
        if (access(p.c_str(), X_OK)) return fprintf(stderr, "bench_suspend: no %s\n", p.c_str()), 1;
    char real[PATH_MAX];
    if (realpath(testapp.c_str(), real)) testapp = real;

    CLIENT client;
    int rc = client.start(wrapper, testapp);
    if (!rc) rc = measure(client);
    client.stop();
    return rc;
}
