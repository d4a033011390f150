// The runtime's process-wide state, shared by its start-up, its timer and
// the services that ride on the timer thread. Words that the timer thread
// and an application thread both touch are atomic; each has one writer.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/runtime.h"
#include "runtime/shmem.h"
#include "support/files.h"

constexpr int GRAPHICS_TEXT_SIZE = 256;

// An upload outcome as the client reported it.
struct UPLOAD_STATUS {
    std::string name;  // the logical file name
    int status;
};

struct RUNTIME_STATE {
    // Set during start-up, before the timer thread exists.
    RUNTIME_OPTIONS options;
    bool standalone;
    CLIENT_SHM* shm;  // the attached block; null while there is none
    FILE_LOCKER slot_lock;

    std::atomic<bool> finishing;
    std::atomic<bool> timer_idle;

    // CLIENT_STATUS, word by word.
    std::atomic<int> no_heartbeat;
    std::atomic<int> suspended;
    std::atomic<int> quit_request;
    std::atomic<int> reread_init_data;
    std::atomic<int> abort_request;
    std::atomic<double> wss;
    std::atomic<double> max_wss;
    std::atomic<int> network_suspended;

    std::atomic<int> tick_count;
    std::atomic<int> running_ticks;
    std::atomic<int> heartbeat_deadline;
    std::atomic<int> critical_depth;
    std::atomic<bool> deferred_suspend;  // written under control_lock
    std::atomic<bool> checkpoint_ready;
    std::atomic<int> checkpoint_countdown;
    std::atomic<int> min_checkpoint_period;
    std::atomic<double> fraction_done;
    std::atomic<double> initial_cpu_time;
    std::atomic<double> last_job_cpu_time;
    std::atomic<double> last_checkpoint_cpu_time;
    std::atomic<double> cpu_sample;  // user plus system seconds at the last alarm

    // Network access and traffic, reported in the timer's status message.
    std::atomic<bool> want_network;
    std::atomic<bool> have_network{true};
    std::atomic<double> bytes_sent;
    std::atomic<double> bytes_received;

    // Trickles, uploads, the timer callback and graphics (services.cpp,
    // timer_services.cpp).
    std::atomic<bool> have_new_trickle_up;
    std::atomic<bool> have_new_upload_file;
    std::atomic<bool> watch_trickle_down;      // never cleared once set
    std::atomic<bool> have_trickle_down{true};  // so files left before start are found
    std::atomic<void (*)()> timer_callback;
    // Guards the upload-status list and the graphics texts: the timer thread
    // appends and posts while the application searches and sets them.
    std::mutex services_lock;
    std::vector<UPLOAD_STATUS> upload_status;  // only ever appended to
    char web_graphics_url[GRAPHICS_TEXT_SIZE];
    bool web_graphics_url_pending;
    char remote_desktop_addr[GRAPHICS_TEXT_SIZE];
    bool remote_desktop_addr_pending;

    // Serialises suspend, resume, quit and abort between the timer thread
    // and the end of a critical section.
    std::mutex control_lock;
};

extern RUNTIME_STATE runtime_state;

int init_runtime_common(const RUNTIME_OPTIONS& options);
// Releases the slot lock, ends descendants if asked, flushes and exits.
[[noreturn]] void runtime_exit(int status);

// Timer thread and alarm (timer.cpp).
// Starts the timer thread, then the alarm; 0, or the failing call's result.
int start_timer_thread();
int effective_checkpoint_period();
void handle_heartbeat_channel(CLIENT_SHM& shm);
bool client_is_dead();

// The services' part of the timer thread's work (timer_services.cpp).
// Every tick while a block is attached: the trickle-down channel.
void timer_services_tick(CLIENT_SHM& shm);
// Once a second, after the status message: pending notices, the timer
// callback and the graphics information.
void timer_services_second();
