/*
 * Tests the services an application calls beside its main work: trickle messages, file uploads,
 * network requests, graphics addresses and the timer callback. A call typically writes a file or
 * sets a flag in runtime_state; timer_services_second then posts pending notices to the client's
 * channels, and timer_services_tick takes the client's announcements from trickle_down. The tests
 * call both timer steps by hand, so nothing depends on real time, and they play the client by
 * posting to and emptying the channels of the block.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

#include "runtime/runtime_state.h"
#include "runtime/services.h"
#include "support/errors.h"
#include "tests/testing.h"

namespace fs = std::filesystem;
using ::testing::MatchesRegex;

// The services work in the working directory and through the runtime's
// one state: each test gets a directory of its own and a block in plain
// memory, with the state as start-up leaves it for a client.
class ServicesTest : public ::testing::Test {
protected:
    TEMP_DIR dir{"services"};
    IN_DIR in_dir{dir.path};
    // runtime_state keeps a plain pointer to this block, while the fixture owns it.
    std::unique_ptr<CLIENT_SHM> block = std::make_unique<CLIENT_SHM>();

    void SetUp() override {
        block->clear();
        // The state is global and carries over from test to test, so the fields the services use
        // are set anew here.
        RUNTIME_STATE& rs = runtime_state;
        rs.standalone = false;
        rs.shm = block.get();
        rs.have_new_trickle_up = false;
        rs.have_new_upload_file = false;
        rs.watch_trickle_down = false;
        // Starts as true so that the first receive searches the directory without an announcement.
        rs.have_trickle_down = true;
        rs.upload_status.clear();
        rs.timer_callback = nullptr;
        rs.web_graphics_url_pending = false;
        rs.remote_desktop_addr_pending = false;
        rs.want_network = false;
        rs.have_network = true;
    }
    // The block is freed together with the fixture, so the global pointer to it is cleared first.
    void TearDown() override { runtime_state.shm = nullptr; }

    // What the client finds on a job-to-client channel, or "" when empty.
    static std::string take(SHM_CHANNEL& channel) {
        char buf[SHM_CHANNEL_SIZE];
        return channel.take(buf) ? buf : "";
    }
    // The client's announcement on the trickle_down channel, then one tick.
    void announce(const char* msg) {
        // Fails if an earlier message is still in the channel. Announcements are therefore
        // repeatable only after a service call has made the timer start emptying it.
        ASSERT_TRUE(block->trickle_down.post(msg));
        timer_services_tick(*block);
    }
    // len may be made smaller to test cutting, but must not exceed the 256 bytes of buf.
    std::string receive(int len = 256) {
        char buf[256] = "";
        return tamso_receive_trickle_down(buf, len) ? buf : "(none)";
    }
};

TEST_F(ServicesTest, TrickleUpFileHoldsVarietyLineAndTextByteForByte) {
    struct Case {
        const char* variety;
        std::string text;
        std::string file;
    } cases[] = {
        {"cpu_time", "<cpu_time>12.5</cpu_time>\n", "<variety>cpu_time</variety>\n<cpu_time>12.5</cpu_time>\n"},
        {"runtime", "", "<variety>runtime</variety>\n"},
        {"raw", "no newline\tat end", "<variety>raw</variety>\nno newline\tat end"},
    };
    for (const Case& c : cases) {
        // Cleared for each row, so that the flag seen below comes from this call.
        runtime_state.have_new_trickle_up = false;
        ASSERT_EQ(tamso_send_trickle_up(c.variety, c.text.c_str()), 0);
        EXPECT_EQ(read_file("trickle_up.xml"), c.file) << c.variety;
        EXPECT_TRUE(runtime_state.have_new_trickle_up);
    }
}

TEST_F(ServicesTest, TrickleUpThatCannotBeCreatedIsNotAnnounced) {
    // A directory of that name keeps the file from being opened for writing.
    fs::create_directory("trickle_up.xml");
    EXPECT_EQ(tamso_send_trickle_up("cpu_time", "x"), ERR_FOPEN);
    EXPECT_FALSE(runtime_state.have_new_trickle_up);
}

// A file-size limit makes the data fail to reach the file. The text is small
// enough to sit in the stream's buffer, so the failure shows only when the
// file is closed, and must still keep the client from collecting it.
TEST_F(ServicesTest, TrickleUpCutByAFullDiskIsNotAnnounced) {
    // By default this signal ends the process. When it is ignored, the write beyond the limit
    // fails with an error that the service can report.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit old;
    getrlimit(RLIMIT_FSIZE, &old);
    // Only the soft limit is lowered, to 16 bytes. The hard limit stays, so the old value can be
    // put back afterwards.
    struct rlimit small = {16, old.rlim_max};
    setrlimit(RLIMIT_FSIZE, &small);
    int result = tamso_send_trickle_up("cpu_time", std::string(200, 'x').c_str());
    // Restored before the checks, because the limit holds for the whole process and would also hit
    // test output sent to a file.
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, SIG_DFL);
    EXPECT_EQ(result, ERR_WRITE);
    EXPECT_FALSE(runtime_state.have_new_trickle_up);
}

TEST_F(ServicesTest, TrickleAndUploadInOneSecondShareOneNoticeTrickleFirst) {
    ASSERT_EQ(tamso_send_trickle_up("cpu_time", ""), 0);
    ASSERT_EQ(tamso_upload_file("result.dat"), 0);
    timer_services_second();
    EXPECT_EQ(take(block->trickle_up), "<have_new_trickle_up/>\n<have_new_upload_file/>\n");
    // The flags are cleared once the notice has been posted, so the next second sends nothing.
    timer_services_second();
    EXPECT_EQ(take(block->trickle_up), "");
    ASSERT_EQ(tamso_upload_file("result.dat"), 0);
    timer_services_second();
    EXPECT_EQ(take(block->trickle_up), "<have_new_upload_file/>\n");
}

// The older message must not be overwritten, and the refused notice must not be lost: it stays
// pending over two seconds and goes out after the client has emptied the channel.
TEST_F(ServicesTest, FullTrickleUpChannelKeepsTheNoticePending) {
    ASSERT_TRUE(block->trickle_up.post("older"));
    ASSERT_EQ(tamso_send_trickle_up("cpu_time", "1"), 0);
    timer_services_second();
    timer_services_second();
    EXPECT_EQ(take(block->trickle_up), "older");
    timer_services_second();
    EXPECT_EQ(take(block->trickle_up), "<have_new_trickle_up/>\n");
}

TEST_F(ServicesTest, StandaloneWritesFilesButPostsNothing) {
    runtime_state.standalone = true;
    // With no block at all, the once-a-second step below has to do without it.
    runtime_state.shm = nullptr;
    EXPECT_EQ(tamso_send_trickle_up("cpu_time", "1"), 0);
    EXPECT_EQ(read_file("trickle_up.xml"), "<variety>cpu_time</variety>\n1");
    // Standalone calls return 1 and leave nothing pending, where a client run gets the length of
    // the text.
    EXPECT_EQ(tamso_set_web_graphics_url("http://localhost:8080/"), 1);
    EXPECT_EQ(tamso_set_remote_desktop_addr("localhost:5901"), 1);
    timer_services_second();
    EXPECT_TRUE(runtime_state.have_new_trickle_up);
    EXPECT_FALSE(runtime_state.web_graphics_url_pending);
    EXPECT_FALSE(runtime_state.remote_desktop_addr_pending);
}

TEST_F(ServicesTest, TrickleDownFileIsFoundUntilRemovedAndHiddenOnesNever) {
    // The leading dot hides this file even though its name contains the searched text. In the
    // other file that text stands in the middle of the name, so it need not be at the start.
    write_file(".trickle_down_hidden", "h");
    write_file("msg_trickle_down_1", "m");
    EXPECT_EQ(receive(), "msg_trickle_down_1");
    EXPECT_EQ(receive(), "msg_trickle_down_1");  // the runtime never removes it
    EXPECT_EQ(receive(8), "msg_tri");            // cut to len - 1
    fs::remove("msg_trickle_down_1");
    EXPECT_EQ(receive(), "(none)");
}

// A search without a result turns further searching off, so the file created afterwards stays
// unseen. An announcement about uploads does not turn it on again; only the one for trickle
// messages does.
TEST_F(ServicesTest, TrickleDownIsNotRescannedUntilAnnounced) {
    EXPECT_EQ(receive(), "(none)");
    write_file("trickle_down_2", "m");
    EXPECT_EQ(receive(), "(none)");
    announce("<upload_file_status/>");
    EXPECT_EQ(receive(), "(none)");
    announce("<have_trickle_down/>");
    EXPECT_EQ(receive(), "trickle_down_2");
}

TEST_F(ServicesTest, TrickleDownChannelIsLeftAloneUntilAServiceAsksForIt) {
    ASSERT_TRUE(block->trickle_down.post("<have_trickle_down/>"));
    timer_services_tick(*block);
    EXPECT_TRUE(block->trickle_down.has_message());
    // The call finds no file, but it makes the timer watch the channel from then on.
    receive();
    timer_services_tick(*block);
    EXPECT_FALSE(block->trickle_down.has_message());
}

TEST_F(ServicesTest, UploadRequestLeavesAnEmptyMarker) {
    ASSERT_EQ(tamso_upload_file("result.dat"), 0);
    EXPECT_TRUE(fs::is_regular_file("tamso_ufr_result.dat"));
    EXPECT_EQ(fs::file_size("tamso_ufr_result.dat"), 0u);
    EXPECT_TRUE(runtime_state.have_new_upload_file);
    EXPECT_TRUE(runtime_state.watch_trickle_down);
}

TEST_F(ServicesTest, UploadMarkerThatCannotBeMadeIsRefused) {
    // "tamso_ufr_" and 245 characters fill the 256-byte marker name; one more
    // would ask the client for a different file.
    std::string longest(245, 'n');
    EXPECT_EQ(tamso_upload_file(longest), 0);
    EXPECT_TRUE(fs::exists("tamso_ufr_" + longest));
    // The accepted request has set the flag; it is cleared so that the two refused ones can be
    // seen to leave it alone.
    runtime_state.have_new_upload_file = false;
    EXPECT_EQ(tamso_upload_file(longest + "n"), ERR_INVALID_PARAM);
    // The marker's path would lead into a directory that does not exist, so it cannot be created.
    EXPECT_EQ(tamso_upload_file("no_such_dir/result.dat"), ERR_FOPEN);
    EXPECT_FALSE(runtime_state.have_new_upload_file);
}

// The number's base follows its prefix, as in C: 0x10 reads as 16 and 010 as 8. Blanks before the
// element, a missing newline and further lines are accepted.
TEST_F(ServicesTest, UploadStatusFilesAreReadOnAnnouncement) {
    struct Case {
        const char* file;
        const char* first_line;
        const char* logical;
        int status;
    } cases[] = {
        {"tamso_ufs_failed.dat", "<status>-161</status>\n", "failed.dat", -161},
        {"tamso_ufs_hex.dat", "<status>0x10</status>\nmore\n", "hex.dat", 16},
        {"tamso_ufs_octal.dat", "  <status>010</status>", "octal.dat", 8},
        {"tamso_ufs_done.dat", "<status>0</status>\n", "done.dat", 0},
    };
    for (const Case& c : cases) write_file(c.file, c.first_line);
    write_file("other_file", "<status>5</status>\n");
    // Asking for an upload makes the timer watch the channel, which announce relies on.
    ASSERT_EQ(tamso_upload_file("failed.dat"), 0);
    // The status files are already there, but they are not looked at before the client announces
    // them.
    EXPECT_EQ(tamso_upload_status("failed.dat"), ERR_NOT_FOUND);
    announce("<upload_file_status/>");
    for (const Case& c : cases) EXPECT_EQ(tamso_upload_status(c.logical), c.status) << c.file;
    EXPECT_EQ(tamso_upload_status("other_file"), ERR_NOT_FOUND);
    EXPECT_EQ(tamso_upload_status("never.dat"), ERR_NOT_FOUND);
    // A name that is merely the beginning of a known one must not match.
    EXPECT_EQ(tamso_upload_status("failed.da"), ERR_NOT_FOUND);
}

// Each announcement reads the directory again and appends what it finds, without looking for
// duplicates. The search runs from the front, so the first status, 3, remains the answer after the
// file has changed to 4.
TEST_F(ServicesTest, UploadStatusFirstEntryWinsAcrossAnnouncements) {
    write_file("tamso_ufs_a", "<status>3</status>\n");
    ASSERT_EQ(tamso_upload_file("a"), 0);
    announce("<upload_file_status/>");
    write_file("tamso_ufs_a", "<status>4</status>\n");
    announce("<have_trickle_down/><upload_file_status/>");
    EXPECT_EQ(runtime_state.upload_status.size(), 2u);
    EXPECT_EQ(tamso_upload_status("a"), 3);
}

TEST_F(ServicesTest, UnreadableStatusFilesAreReportedAndSkipped) {
    // The directory lists the dangling link, but opening it fails, which gives the first of the
    // expected messages.
    fs::create_symlink("no_such_target", "tamso_ufs_gone");
    write_file("tamso_ufs_word", "<status>done</status>\n");
    write_file("tamso_ufs_none", "no status here\n");
    write_file("tamso_ufs_empty", "");
    // The value does not fit a 32-bit int and must be refused, not cut to some other status.
    write_file("tamso_ufs_huge", "<status>99999999999</status>\n");
    ASSERT_EQ(tamso_upload_file("x"), 0);
    testing::internal::CaptureStderr();
    announce("<upload_file_status/>");
    std::string out = testing::internal::GetCapturedStderr();
    // Matches a clock time and a process number in brackets, which vary from run to run.
    const char* prefix = "[0-9][0-9]:[0-9][0-9]:[0-9][0-9] \\([0-9]+\\): ";
    std::string expected[] = {
        "handle_file_upload_status: can't open tamso_ufs_gone\n",
        "handle_upload_file_status: can't parse <status>done</status>\n\n",
        "handle_upload_file_status: can't parse no status here\n\n",
        "handle_upload_file_status: can't parse tamso_ufs_empty\n",
        "handle_upload_file_status: can't parse <status>99999999999</status>\n\n",
    };
    // The order in which a directory lists its files is not fixed, so each message is looked for
    // by itself. A quoted line keeps its own newline, hence the two in most rows; an empty file
    // has no line to quote and is named instead.
    for (const std::string& line : expected) {
        EXPECT_THAT(out, ::testing::ContainsRegex(std::string(prefix) + line)) << out;
    }
    EXPECT_TRUE(runtime_state.upload_status.empty());
}

TEST_F(ServicesTest, StatusSearchIsSafeWhileTheTimerAppends) {
    write_file("tamso_ufs_a", "<status>1</status>\n");
    ASSERT_EQ(tamso_upload_file("a"), 0);
    std::atomic<bool> done{false};
    // The searched name is not in the list, so each search walks all of it while the main thread
    // appends, which gives the two the most chance to collide.
    std::thread searcher([&] {
        while (!done) tamso_upload_status("b");
    });
    for (int i = 0; i < 200; i++) announce("<upload_file_status/>");
    done = true;
    // The thread is joined before the list is read below without protection.
    searcher.join();
    EXPECT_EQ(runtime_state.upload_status.size(), 200u);
}

TEST_F(ServicesTest, NetworkPendingAcrossRequestAndGrant) {
    EXPECT_EQ(tamso_network_pending(), 0);
    tamso_request_network();
    // have_network was still true from SetUp, so a pending result shows that the request withdraws
    // an earlier grant and waits for a new one.
    EXPECT_EQ(tamso_network_pending(), 1);
    EXPECT_TRUE(runtime_state.want_network);
    runtime_state.have_network = true;  // what "<network_available/>" does
    EXPECT_EQ(tamso_network_pending(), 0);
    tamso_release_network();
    EXPECT_FALSE(runtime_state.want_network);
    EXPECT_EQ(tamso_network_pending(), 0);
    tamso_set_network_usage(1024, 2048);
    EXPECT_EQ(runtime_state.bytes_sent, 1024);
    EXPECT_EQ(runtime_state.bytes_received, 2048);
}

// Both texts share one channel and go out one per second. The URL comes first, and the address
// waits until the client has taken it. The return values are the text lengths, 22 and 14.
TEST_F(ServicesTest, GraphicsUrlThenAddressOnceTheClientTookTheUrl) {
    EXPECT_EQ(tamso_set_web_graphics_url("http://localhost:8080/"), 22);
    EXPECT_EQ(tamso_set_remote_desktop_addr("localhost:5901"), 14);
    timer_services_second();
    timer_services_second();  // the URL is still in the channel
    EXPECT_EQ(take(block->graphics_info), "<web_graphics_url>http://localhost:8080/</web_graphics_url>");
    timer_services_second();
    EXPECT_EQ(take(block->graphics_info), "<remote_desktop_addr>localhost:5901</remote_desktop_addr>");
    timer_services_second();
    EXPECT_EQ(take(block->graphics_info), "");
}

TEST_F(ServicesTest, GraphicsTextIsCutTo255Characters) {
    std::string url(300, 'u');
    // The return value is the full length, 300, although only 255 characters are kept, so a caller
    // can notice the cut.
    EXPECT_EQ(tamso_set_web_graphics_url(url.c_str()), 300);
    timer_services_second();
    EXPECT_EQ(take(block->graphics_info),
              "<web_graphics_url>" + url.substr(0, 255) + "</web_graphics_url>");
}

// Kept outside the test because the callback is a plain function without arguments.
static int callback_calls;
static void count_call() { callback_calls++; }

TEST_F(ServicesTest, TimerCallbackRunsOnceASecondUntilRemoved) {
    callback_calls = 0;
    // This second passes before a callback is registered and must not count, so the two seconds
    // after it give exactly 2.
    timer_services_second();
    tamso_register_timer_callback(count_call);
    timer_services_second();
    timer_services_second();
    EXPECT_EQ(callback_calls, 2);
    // A null callback removes the registered one, and the next second must leave the count at 2.
    tamso_register_timer_callback(nullptr);
    timer_services_second();
    EXPECT_EQ(callback_calls, 2);
}
