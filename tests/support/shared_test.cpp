/*
 * Checks the message prefix, the opening of files and the existence test, using the running
 * process's own /proc entries and a path that should not exist.
 */
#include "support/shared.h"

#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <regex>
#include <string>

TEST(MsgPrefix, TimeAndPid) {
    char buf[256];
    tamso_msg_prefix(buf, sizeof buf);
    std::string expected = "^[0-9]{2}:[0-9]{2}:[0-9]{2} \\(" + std::to_string(getpid()) + "\\):$";
    EXPECT_TRUE(std::regex_match(buf, std::regex(expected))) << buf;
}

TEST(MsgPrefix, CutToBuffer) {
    // Six bytes hold five characters and the terminator, so the prefix is cut inside the time,
    // after "12:34" of "12:34:56".
    char buf[6];
    tamso_msg_prefix(buf, sizeof buf);
    EXPECT_EQ(strlen(buf), 5u);
}

TEST(Fopen, MissingFileForReadingIsNull) {
    EXPECT_EQ(tamso_fopen("/nonexistent/for/sure", "r"), nullptr);
}

TEST(Fopen, ReturnedFileIsCloseOnExec) {
    FILE* f = tamso_fopen("/proc/self/stat", "r");
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(fcntl(fileno(f), F_GETFD) & FD_CLOEXEC);
    fclose(f);
}

TEST(FileExists, FollowsLinks) {
    EXPECT_TRUE(tamso_file_exists("/proc/self/exe"));
    EXPECT_FALSE(tamso_file_exists("/nonexistent/for/sure"));
}
