// The shared block between two real processes: the parent creates it, a
// forked child attaches it the way the job side does, and each side plays
// one end of a channel.
#include "runtime/shmem.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/errors.h"
#include "tests/testing.h"

namespace {

enum class Handover { sysv, mmap };
// The parameter-name generator at the bottom prints each value through this function, so the text
// becomes part of the test's name and must stay plain letters, digits or underscores.
void PrintTo(Handover h, std::ostream* os) { *os << (h == Handover::sysv ? "SysV" : "Mmap"); }

class SharedBlock : public testing::TestWithParam<Handover> {
protected:
    // The low byte tells this process's segments apart: 1 here, 2 to 4 in the SysvSegment tests.
    // Process 1234 gets 1234 * 256 + 1 = 315905.
    key_t key = (getpid() << 8) | 1;
    TEMP_DIR dir{"shmem"};
    std::string path = dir / "tamso_mmap_file";
    CLIENT_SHM* shm = nullptr;

    void SetUp() override {
        void* p = nullptr;
        if (GetParam() == Handover::sysv) {
            // A SysV segment outlives its creator, and create_shmem would hand back an old one
            // with its contents, so whatever holds the key is removed first.
            destroy_shmem(key);
            ASSERT_EQ(create_shmem(key, CLIENT_SHM_SIZE, 0, &p), 0);
        } else {
            ASSERT_EQ(create_shmem_mmap(path.c_str(), CLIENT_SHM_SIZE, &p), 0);
        }
        // Set only once creation has succeeded. A failed ASSERT leaves it null, and TearDown,
        // which still runs then, skips the detach.
        shm = (CLIENT_SHM*)p;
        shm->clear();
    }

    void TearDown() override {
        if (GetParam() == Handover::sysv) {
            if (shm) detach_shmem(shm);
            destroy_shmem(key);
        } else {
            if (shm) detach_shmem_mmap(shm, CLIENT_SHM_SIZE);
        }
    }

    // Runs body in a child that attached the block itself; the child's exit
    // status is body's result.
    int in_child(const std::function<int(CLIENT_SHM&)>& body) {
        // The child inherits the parent's mapping as well, but body gets the address from the
        // child's own attach, so the key or path is what leads it to the block.
        pid_t pid = fork();
        if (pid == 0) {
            void* p = nullptr;
            int rc = GetParam() == Handover::sysv ? attach_shmem(key, &p)
                                                  : attach_shmem_mmap(path.c_str(), &p);
            // _exit keeps the child from running the test program's exit handlers and flushing its
            // copied output. 100 marks a failed attach, clear of the small codes the bodies
            // return.
            _exit(rc ? 100 : body(*(CLIENT_SHM*)p));
        }
        int status = 0;
        // Once the wait returns, all that the child posted is in the block, so the tests can take
        // a message at once without polling.
        waitpid(pid, &status, 0);
        // A child ended by a signal gives -1, which no body returns, so a crash fails the test
        // too.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

// Channels lie 1024 bytes apart and the first byte is the full flag. That leaves 1023 bytes of
// text, one of them the terminator, hence 1022 characters.
TEST_P(SharedBlock, MessagesUpTo1022CharactersArriveWholeLongerOnesCut) {
    struct Case {
        size_t sent, received;
    } cases[] = {{0, 0}, {1, 1}, {1022, 1022}, {1023, 1022}, {5000, 1022}};
    for (const Case& c : cases) {
        std::string msg(c.sent, 'm');
        // The last character differs from the rest, so a cut shows: 1022 characters arrive with
        // the z, 1023 arrive without it.
        if (c.sent) msg.back() = 'z';
        EXPECT_EQ(in_child([&](CLIENT_SHM& s) { return s.status.post(msg.c_str()) ? 0 : 1; }), 0);
        char buf[1024];
        ASSERT_TRUE(shm->status.take(buf)) << c.sent;
        EXPECT_EQ(std::string(buf), msg.substr(0, c.received)) << c.sent;
    }
}

// The refused post must return false and change nothing. The second take then finds the channel
// emptied by the first.
TEST_P(SharedBlock, FullChannelKeepsTheOlderMessage) {
    EXPECT_EQ(in_child([](CLIENT_SHM& s) {
                  return s.status.post("older") && !s.status.post("newer") ? 0 : 1;
              }),
              0);
    char buf[1024];
    ASSERT_TRUE(shm->status.take(buf));
    EXPECT_STREQ(buf, "older");
    EXPECT_FALSE(shm->status.take(buf));
}

TEST_P(SharedBlock, AnyNonZeroFullByteIsFull) {
    // Written by hand because post itself stores 1, as ChannelsSitAtTheirOffsets checks. The child
    // must treat 2 as full for both post and take, and its exit codes 1 to 3 name the step that
    // failed.
    shm->control.full = 2;
    strcpy(shm->control.text, "<quit/>");
    EXPECT_EQ(in_child([](CLIENT_SHM& s) {
                  char buf[1024];
                  if (s.control.post("<abort/>")) return 1;
                  if (!s.control.take(buf) || strcmp(buf, "<quit/>")) return 2;
                  return s.control.full == 0 ? 0 : 3;
              }),
              0);
}

TEST_P(SharedBlock, ForcedPostReplacesAFullChannel) {
    shm->control.post("<suspend/>");
    EXPECT_EQ(in_child([](CLIENT_SHM& s) {
                  s.control.post_overwrite("<resume/>");
                  return 0;
              }),
              0);
    char buf[1024];
    ASSERT_TRUE(shm->control.take(buf));
    EXPECT_STREQ(buf, "<resume/>");
}

TEST_P(SharedBlock, TakeFromAnEmptyChannelLeavesTheBufferAlone) {
    EXPECT_EQ(in_child([](CLIENT_SHM& s) {
                  char buf[1024] = "untouched";
                  if (s.heartbeat.take(buf)) return 1;
                  return strcmp(buf, "untouched") ? 2 : 0;
              }),
              0);
}

// A peer that fills the text without a terminator must not make us read
// past the channel: the last channel ends where the block ends.
TEST_P(SharedBlock, UnterminatedPeerTextIsCut) {
    // Filling the whole array leaves no zero byte in it, so the end of the string has to come from
    // take.
    memset(shm->trickle_down.text, 'x', sizeof shm->trickle_down.text);
    shm->trickle_down.full = 1;
    char buf[1024];
    ASSERT_TRUE(shm->trickle_down.take(buf));
    EXPECT_EQ(strlen(buf), 1022u);
}

// The parent reads raw offsets instead of struct members, so a reordered struct can't agree with
// itself and pass. Channels 3, 5 and 6, counted from zero, start at 3072, 5120 and 6144, with the
// text one byte in.
TEST_P(SharedBlock, ChannelsSitAtTheirOffsets) {
    EXPECT_EQ(in_child([](CLIENT_SHM& s) {
                  s.graphics_info.post("g");
                  s.status.post("s");
                  s.trickle_up.post("t");
                  return 0;
              }),
              0);
    const char* base = (const char*)shm;
    EXPECT_STREQ(base + 3072 + 1, "g");
    EXPECT_STREQ(base + 5120 + 1, "s");
    EXPECT_STREQ(base + 6144 + 1, "t");
    EXPECT_EQ(base[3072], 1);
}

INSTANTIATE_TEST_SUITE_P(Handovers, SharedBlock, testing::Values(Handover::sysv, Handover::mmap),
                         testing::PrintToStringParamName());

class BlockFile : public testing::Test {
protected:
    TEMP_DIR dir{"shmem"};
    std::string path = dir / "tamso_mmap_file";

    long long file_size() {
        struct stat sb;
        return stat(path.c_str(), &sb) == 0 ? (long long)sb.st_size : -1;
    }
};

// Bytes 10 and 8191 are the first and the last that the extension adds.
TEST_F(BlockFile, CreateExtendsAShortFileWithZeros) {
    write_file(path, "0123456789");
    void* p = nullptr;
    ASSERT_EQ(create_shmem_mmap(path.c_str(), 8192, &p), 0);
    EXPECT_EQ(file_size(), 8192);
    const char* c = (const char*)p;
    EXPECT_EQ(std::string(c, 10), "0123456789");
    EXPECT_EQ(c[10], 0);
    EXPECT_EQ(c[8191], 0);
    detach_shmem_mmap(p, 8192);
}

TEST_F(BlockFile, CreateKeepsALongFile) {
    write_file(path, std::string(10000, 'a'));
    void* p = nullptr;
    ASSERT_EQ(create_shmem_mmap(path.c_str(), 8192, &p), 0);
    EXPECT_EQ(file_size(), 10000);
    EXPECT_EQ(((const char*)p)[8191], 'a');
    // The length is the one that was mapped, not the file's 10000.
    detach_shmem_mmap(p, 8192);
}

TEST_F(BlockFile, CreateOfSizeZeroFails) {
    // A non-null start value makes the later check prove that the failing call itself set the
    // pointer to null.
    void* p = (void*)1;
    EXPECT_EQ(create_shmem_mmap(path.c_str(), 0, &p), ERR_SHMGET);
    EXPECT_EQ(p, nullptr);
}

TEST_F(BlockFile, MissingEmptyAndShortFilesAreRefused) {
    void* p = (void*)1;
    EXPECT_EQ(attach_shmem_mmap(path.c_str(), &p), ERR_SHMGET);
    EXPECT_EQ(p, nullptr);
    // 8191 is one byte short of the block. Touching a mapped page that lies wholly past the end of
    // its file raises SIGBUS, so size has to be checked at attach.
    for (size_t size : {0, 1, 8191}) {
        write_file(path, std::string(size, 'a'));
        p = (void*)1;
        EXPECT_EQ(attach_shmem_mmap(path.c_str(), &p), ERR_SHMGET) << size;
        EXPECT_EQ(p, nullptr) << size;
    }
    write_file(path, std::string(8192, 0));
    ASSERT_EQ(attach_shmem_mmap(path.c_str(), &p), 0);
    detach_shmem_mmap(p, 8192);
}

TEST(SysvSegment, AShortSegmentIsRefused) {
    key_t key = (getpid() << 8) | 2;
    destroy_shmem(key);
    // Made with shmget directly, to get a segment smaller than the block under a key that
    // attach_shmem will find.
    int id = shmget(key, 100, IPC_CREAT | 0600);
    ASSERT_GE(id, 0);
    void* p = nullptr;
    EXPECT_EQ(attach_shmem(key, &p), ERR_SHMGET);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(destroy_shmem(key), 0);
}

TEST(SysvSegment, MissingSegment) {
    key_t key = (getpid() << 8) | 3;
    destroy_shmem(key);
    void* p = nullptr;
    EXPECT_EQ(attach_shmem(key, &p), ERR_SHMGET);
    // Removing what isn't there counts as success, which lets the fixtures call destroy_shmem
    // before they create anything.
    EXPECT_EQ(destroy_shmem(key), 0);
    EXPECT_EQ(print_shmem_info(key), ERR_SHMGET);
}

TEST(SysvSegment, CreateReusesAnExistingSegmentWithItsContents) {
    key_t key = (getpid() << 8) | 4;
    destroy_shmem(key);
    void *a = nullptr, *b = nullptr;
    ASSERT_EQ(create_shmem(key, CLIENT_SHM_SIZE, 0, &a), 0);
    ((CLIENT_SHM*)a)->clear();
    ((CLIENT_SHM*)a)->status.post("kept");
    // The second create attaches the same segment again, so a and b are two mappings of one block
    // and each needs its own detach.
    ASSERT_EQ(create_shmem(key, CLIENT_SHM_SIZE, 0, &b), 0);
    EXPECT_STREQ(((CLIENT_SHM*)b)->status.text, "kept");
    EXPECT_EQ(print_shmem_info(key), 0);
    detach_shmem(a);
    detach_shmem(b);
    EXPECT_EQ(destroy_shmem(key), 0);
}

}  // namespace
