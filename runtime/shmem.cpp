/*
 * Carries short text messages between two processes through one-slot channels in a shared block,
 * and sets that block up either as a System V segment found by key or as a mapped file found by
 * path. A flag in each channel passes the text from writer to reader without a lock. The creating
 * functions make the block and map it, the attaching ones accept an existing block only if it can
 * hold all the channels, and each kind has its own detach call.
 */
#include "runtime/shmem.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/basics.h"
#include "support/errors.h"

// Copies at most SHM_MSG_MAX characters and terminates. The length is
// bounded before reading, so text that the peer left unterminated never
// makes us read beyond its channel.
static void copy_message(char* dst, const char* src) {
    // A text of 1022 characters or more gives n = 1022, so the terminator lands at index 1022, the
    // last byte of a channel's 1023-byte text.
    size_t n = strnlen(src, SHM_MSG_MAX);
    memcpy(dst, src, n);
    dst[n] = 0;
}

bool SHM_CHANNEL::has_message() const {
    // Acquire pairs with the release stores below: whoever sees the flag set also sees the
    // complete text written before it.
    return __atomic_load_n(&full, __ATOMIC_ACQUIRE) != 0;
}

bool SHM_CHANNEL::post(const char* msg) {
    // Checking and filling are separate steps, so this relies on a single writer per channel.
    if (has_message()) return false;
    post_overwrite(msg);
    return true;
}

void SHM_CHANNEL::post_overwrite(const char* msg) {
    copy_message(text, msg);
    __atomic_store_n(&full, 1, __ATOMIC_RELEASE);
}

bool SHM_CHANNEL::take(char* buf) {
    if (!has_message()) return false;
    copy_message(buf, text);
    // Release keeps the copy above ahead of the clearing; otherwise the writer could refill the
    // text while it is still being read.
    __atomic_store_n(&full, 0, __ATOMIC_RELEASE);
    return true;
}

void CLIENT_SHM::clear() {
    memset(this, 0, sizeof(*this));
}

static bool too_short(const char* what, long long size) {
    if (size >= CLIENT_SHM_SIZE) return false;
    tamso_bare_message("%s: block of %lld bytes is shorter than %d\n", what, size, CLIENT_SHM_SIZE);
    return true;
}

int attach_shmem(key_t key, void** out) {
    // Size 0 and no IPC_CREAT find an existing segment of whatever size and never make one.
    int id = shmget(key, 0, 0);
    if (id < 0) {
        tamso_bare_message("shmget in attach_shmem: %s\n", strerror(errno));
        return ERR_SHMGET;
    }
    struct shmid_ds ds;
    if (shmctl(id, IPC_STAT, &ds) < 0) {
        tamso_bare_message("shmctl in attach_shmem: %s\n", strerror(errno));
        return ERR_SHMCTL;
    }
    if (too_short("attach_shmem", (long long)ds.shm_segsz)) return ERR_SHMGET;
    void* p = shmat(id, nullptr, 0);
    if (p == (void*)-1) {
        tamso_bare_message("shmat: %s\n", strerror(errno));
        return ERR_SHMAT;
    }
    *out = p;
    return 0;
}

int create_shmem(key_t key, int size, gid_t gid, void** out) {
    int id = shmget(key, size, IPC_CREAT | 0666);
    // IPC_CREAT without IPC_EXCL also opens a segment that already exists, and asking for fewer
    // permissions can succeed where 0666 was refused.
    if (id < 0) id = shmget(key, size, IPC_CREAT | 0600);
    if (id < 0) {
        tamso_bare_message("shmget: %s\n", strerror(errno));
        tamso_bare_message("shmem size: %d\n", size);
        return ERR_SHMGET;
    }
    if (gid) {
        struct shmid_ds ds;
        // IPC_SET writes owner, group and mode together, so the current values are read first and
        // just the group is changed.
        if (shmctl(id, IPC_STAT, &ds) < 0) {
            tamso_bare_message("shmget: shmctl STAT: %s\n", strerror(errno));
            return ERR_SHMGET;
        }
        ds.shm_perm.gid = gid;
        if (shmctl(id, IPC_SET, &ds) < 0) {
            tamso_bare_message("shmget: shmctl IPC_SET: %s\n", strerror(errno));
            return ERR_SHMGET;
        }
    }
    // The size must be at least CLIENT_SHM_SIZE, or the attach refuses the new segment.
    return attach_shmem(key, out);
}

int detach_shmem(void* p) {
    return shmdt(p);
}

int destroy_shmem(key_t key) {
    int id = shmget(key, 0, 0);
    if (id < 0) return 0;  // nothing to remove
    struct shmid_ds ds;
    if (shmctl(id, IPC_STAT, &ds) < 0) {
        tamso_bare_message("shmctl STAT: %s\n", strerror(errno));
        return ERR_SHMCTL;
    }
    // Removal takes effect once the last process has detached; those still attached keep a working
    // block.
    if (shmctl(id, IPC_RMID, &ds) < 0) {
        tamso_bare_message("shmctl RMID: %s\n", strerror(errno));
        return ERR_SHMCTL;
    }
    return 0;
}

int print_shmem_info(key_t key) {
    int id = shmget(key, 0, 0);
    if (id < 0) return ERR_SHMGET;
    struct shmid_ds ds;
    if (shmctl(id, IPC_STAT, &ds) < 0) return ERR_SHMCTL;
    tamso_bare_message("shmem key: %x\t\tid: %d, size: %d, nattach: %d\n", (unsigned)key, id,
                       (int)ds.shm_segsz, (int)ds.shm_nattch);
    return 0;
}

// Maps len bytes of fd shared and closes fd; the mapping outlives it.
static int map_file(int fd, size_t len, void** out) {
    void* p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED) return ERR_SHMGET;
    *out = p;
    return 0;
}

int create_shmem_mmap(const char* path, size_t size, void** out) {
    *out = nullptr;
    if (size == 0) return ERR_SHMGET;
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return ERR_SHMGET;
    struct stat sb;
    if (fstat(fd, &sb) < 0) {
        close(fd);
        return ERR_SHMGET;
    }
    if ((size_t)sb.st_size < size) {
        char zero = 0;
        // Writing the last byte extends the file, for example offset 8191 for 8192 bytes, since
        // touching mapped pages beyond its end would raise SIGBUS. A file already long enough
        // keeps its contents.
        if (pwrite(fd, &zero, 1, (off_t)size - 1) != 1) {
            close(fd);
            return ERR_SHMGET;
        }
    }
    return map_file(fd, size, out);
}

int attach_shmem_mmap(const char* path, void** out) {
    *out = nullptr;
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) return ERR_SHMGET;
    struct stat sb;
    // An empty file is refused before too_short is asked, so it leaves no message in the log.
    if (fstat(fd, &sb) < 0 || sb.st_size == 0 || too_short("attach_shmem_mmap", sb.st_size)) {
        close(fd);
        return ERR_SHMGET;
    }
    return map_file(fd, (size_t)sb.st_size, out);
}

int detach_shmem_mmap(void* p, size_t size) {
    return munmap(p, size);
}
