/*
 * Checks the message, file-opening and error-text helpers by what they visibly produce: buffers
 * and captured stderr are matched against patterns that hold this process's pid, and the error
 * table is walked row by row. The patterns fix the shape of the time, not its value, so the clock
 * does not matter.
 */
#include "support/basics.h"

#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <regex>
#include <set>
#include <string>

#include "support/errors.h"

TEST(MsgPrefix, TimeAndPid) {
    char buf[256];
    tamso_msg_prefix(buf, sizeof buf);
    std::string expected = "^[0-9]{2}:[0-9]{2}:[0-9]{2} \\(" + std::to_string(getpid()) + "\\):$";
    EXPECT_TRUE(std::regex_match(buf, std::regex(expected))) << buf;
}

TEST(MsgPrefix, CutToBuffer) {
    // Six bytes hold five characters and the terminating null. The time alone takes eight
    // characters, so the prefix has to be cut and still be terminated.
    char buf[6];
    tamso_msg_prefix(buf, sizeof buf);
    EXPECT_EQ(strlen(buf), 5u);
}

// Each form is one line of its own, the prefixed one with the blank after
// the prefix, the bare one exactly as formatted.
TEST(Messages, PrefixedAndBareLines) {
    testing::internal::CaptureStderr();
    tamso_message("called tamso_finish(%d)\n", 3);
    tamso_bare_message("shmat: %s\n", "Invalid argument");
    std::string said = testing::internal::GetCapturedStderr();
    std::string pid = std::to_string(getpid());
    EXPECT_TRUE(std::regex_match(said, std::regex("[0-9]{2}:[0-9]{2}:[0-9]{2} \\(" + pid +
                                                  "\\): called tamso_finish\\(3\\)\nshmat: Invalid argument\n")))
        << said;
}

TEST(Fopen, MissingFileForReadingIsNull) {
    EXPECT_EQ(tamso_fopen("/nonexistent/for/sure", "r"), nullptr);
}

TEST(Fopen, ReturnedFileIsCloseOnExec) {
    FILE* f = tamso_fopen("/proc/self/stat", "r");
    ASSERT_NE(f, nullptr);
    // Without this flag the descriptor would stay open in programs that the process executes.
    EXPECT_TRUE(fcntl(fileno(f), F_GETFD) & FD_CLOEXEC);
    fclose(f);
}

TEST(FileExists, FollowsLinks) {
    EXPECT_TRUE(tamso_file_exists("/proc/self/exe"));
    EXPECT_FALSE(tamso_file_exists("/nonexistent/for/sure"));
}

TEST(ErrorTexts, EachCodeHasOneText) {
    EXPECT_STREQ(error_text(ERR_FCNTL), "fcntl() failed");
    EXPECT_STREQ(error_text(ERR_READDIR), "readdir() failed");
    EXPECT_EQ(error_text(0), nullptr);
    EXPECT_EQ(error_text(-1), nullptr);
    std::set<int> codes;
    for (const ERROR_TEXT& e : ERROR_TEXTS) {
        EXPECT_LT(e.code, 0);
        // insert() gives second as false when the code is already in the set, so a code with two
        // rows fails here and is named.
        EXPECT_TRUE(codes.insert(e.code).second) << e.code << " has two rows";
    }
}
