// The 8 KiB block shared with the client: eight one-slot mailboxes of
// 1024 bytes, and the operations that create, attach and remove it.
#pragma once

#include <cstddef>
#include <sys/types.h>

constexpr int SHM_CHANNEL_SIZE = 1024;
constexpr int SHM_MSG_MAX = 1022;  // characters a channel carries; longer ones are cut
constexpr int CLIENT_SHM_SIZE = 8192;

// Byte 0 says whether the channel holds a message; the writer fills the
// text first and sets it last, the reader copies first and clears it last.
// Any non-zero value counts as full.
struct SHM_CHANNEL {
    char full;
    char text[SHM_CHANNEL_SIZE - 1];

    bool has_message() const;
    // False, and nothing changed, when the channel is full.
    bool post(const char* msg);
    void post_overwrite(const char* msg);
    // buf must hold SHM_MSG_MAX + 1 bytes; left alone when the channel is empty.
    bool take(char* buf);
};

struct CLIENT_SHM {
    SHM_CHANNEL control;        // client to job
    SHM_CHANNEL reserved1;
    SHM_CHANNEL reserved2;
    SHM_CHANNEL graphics_info;  // job to client
    SHM_CHANNEL heartbeat;      // client to job
    SHM_CHANNEL status;         // job to client
    SHM_CHANNEL trickle_up;     // job to client
    SHM_CHANNEL trickle_down;   // client to job

    void clear();
};

static_assert(sizeof(SHM_CHANNEL) == SHM_CHANNEL_SIZE);
static_assert(sizeof(CLIENT_SHM) == CLIENT_SHM_SIZE);
static_assert(offsetof(CLIENT_SHM, graphics_info) == 3072);
static_assert(offsetof(CLIENT_SHM, heartbeat) == 4096);
static_assert(offsetof(CLIENT_SHM, status) == 5120);
static_assert(offsetof(CLIENT_SHM, trickle_up) == 6144);
static_assert(offsetof(CLIENT_SHM, trickle_down) == 7168);

// All return 0 or a negative error code. The attach operations refuse a
// block shorter than CLIENT_SHM_SIZE, so a short one means no client.
int create_shmem(key_t key, int size, gid_t gid, void** out);
int attach_shmem(key_t key, void** out);
int detach_shmem(void* p);
int destroy_shmem(key_t key);
int print_shmem_info(key_t key);
int create_shmem_mmap(const char* path, size_t size, void** out);
int attach_shmem_mmap(const char* path, void** out);
int detach_shmem_mmap(void* p, size_t size);
