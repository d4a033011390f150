// The services through the real timer thread: the fixture application runs
// in a temporary slot and the test plays the client on the shared block.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/runtime/client.h"

using testing::HasSubstr;

namespace {

// A job-to-client channel's next message within seconds, or "".
std::string next_message(SHM_CHANNEL& channel, double seconds) {
    // Polls every 10 ms. A take empties the channel, so each message is returned once and the job
    // is free to post its next. An empty message would look the same as a timeout.
    double end = wall_clock_time() + seconds;
    char buf[SHM_CHANNEL_SIZE];
    while (wall_clock_time() < end) {
        if (channel.take(buf)) return buf;
        usleep(10000);
    }
    return "";
}

// Retries for as long as the channel is full, with no time limit, so it relies on the job to keep
// taking messages.
void post(SHM_CHANNEL& channel, const char* msg) {
    while (!channel.post(msg)) usleep(10000);
}

TEST(SlowServices, TrickleAndUploadAreAnnouncedTogetherWithinASecond) {
    FakeClient c;
    c.start({"--init", "obey_control", "--trickle-up", "cpu_time", "<cpu_time>3</cpu_time>\n",
             "--upload", "out.dat", "--sleep", "3"});
    EXPECT_EQ(next_message(c.shm->trickle_up, 2.5),
              "<have_new_trickle_up/>\n<have_new_upload_file/>\n");
    EXPECT_EQ(c.read("trickle_up.xml"), "<variety>cpu_time</variety>\n<cpu_time>3</cpu_time>\n");
    EXPECT_TRUE(c.exists("tamso_ufr_out.dat"));
    // A second look that finds nothing shows that both announcements were made once and not
    // repeated on later timer steps.
    EXPECT_EQ(next_message(c.shm->trickle_up, 1.5), "");
    EXPECT_EQ(c.exit_code(5), 0);
    EXPECT_TRUE(c.wait_output("trickle 0\nupload 0\n", 1));
}

TEST(SlowServices, NetworkRequestRidesOnStatusUntilTheClientGrantsIt) {
    FakeClient c;
    c.start({"--init", "obey_control,send_status", "--network", "--wait-network", "6"});
    // The request is read from a status message, and the grant goes the other way, over the
    // control channel.
    EXPECT_THAT(c.next_status(2.5), HasSubstr("<want_network>1</want_network>\n"));
    c.post_control("<network_available/>");
    EXPECT_TRUE(c.wait_output("network_pending 0", 3));
    EXPECT_EQ(c.exit_code(3), 0);
}

TEST(SlowServices, TrickleDownAndUploadStatusArriveOnAnnouncement) {
    FakeClient c;
    c.start({"--init", "obey_control", "--wait-trickle-down", "0.5", "--upload", "out.dat",
             "--wait-trickle-down", "6", "--wait-upload", "out.dat", "6"});
    // The first, short wait has to end empty before the file is written, or it could pick up the
    // message meant for the second wait.
    ASSERT_TRUE(c.wait_output("trickle_down none", 3));
    // The file goes in before its announcement, so that the job finds it there when it reacts to
    // the message.
    write_file(c.path("msg_trickle_down"), "hello");
    post(c.shm->trickle_down, "<have_trickle_down/>");
    EXPECT_TRUE(c.wait_output("trickle_down msg_trickle_down", 3));
    // Hexadecimal on purpose: 0x10 must come out as 16 in the application's output.
    write_file(c.path("tamso_ufs_out.dat"), "<status>0x10</status>\n");
    post(c.shm->trickle_down, "<upload_file_status/>");
    EXPECT_TRUE(c.wait_output("upload_status out.dat 16", 3));
    EXPECT_EQ(c.exit_code(3), 0);
}

TEST(SlowServices, GraphicsAddressFollowsTheUrlAndTheCallbackRunsEverySecond) {
    FakeClient c;
    c.start({"--init", "obey_control", "--graphics", "http://localhost:8080/", "localhost:5901",
             "--callback", "--sleep", "4"});
    EXPECT_EQ(next_message(c.shm->graphics_info, 2.5),
              "<web_graphics_url>http://localhost:8080/</web_graphics_url>");
    double took_url = wall_clock_time();
    EXPECT_EQ(next_message(c.shm->graphics_info, 2.5),
              "<remote_desktop_addr>localhost:5901</remote_desktop_addr>");
    // A channel holds one message, so the address has to wait for the URL to be taken. The gap
    // shows that it came on a later timer step.
    EXPECT_GT(wall_clock_time() - took_url, 0.5);
    EXPECT_EQ(c.exit_code(5), 0);
    // The two numbers match the lengths of the URL, 22 characters, and of the address, 14.
    EXPECT_TRUE(c.wait_output("graphics 22 14\n", 1));
    // Four seconds allow more than two callbacks; the low bound leaves room for a slow start.
    EXPECT_GE(c.count_lines("app.out", "callback"), 2);
}

}  // namespace
