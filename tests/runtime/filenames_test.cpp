/*
 * Checks how tamso_resolve_filename turns a logical name into a path, through both its overloads,
 * one filling a fixed buffer and one a std::string. A file whose first line holds a soft_link
 * element near its start gives the path inside the element; a missing name, an ordinary file or a
 * symbolic link gives the name itself. The fixture's two wrappers also require a zero result on
 * each call.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "runtime/filenames.h"
#include "support/errors.h"
#include "tests/testing.h"

namespace fs = std::filesystem;

// Each test works in a directory of its own, since logical names are
// relative to the working directory.
class ResolveTest : public ::testing::Test {
protected:
    // Must stay ahead of in_dir, which is built from its path; destruction runs in reverse, so
    // in_dir goes first.
    TEMP_DIR dir{"filenames"};
    IN_DIR in_dir{dir.path};

    static std::string resolve_buffer(const char* name, int len = 1024) {
        char buf[1024];
        EXPECT_EQ(tamso_resolve_filename(name, buf, len), 0);
        return buf;
    }
    static std::string resolve_string(const char* name) {
        // Starting from a non-empty string shows that the result replaces the old content.
        std::string s = "stale";
        EXPECT_EQ(tamso_resolve_filename(name, s), 0);
        return s;
    }
};

TEST_F(ResolveTest, SoftLinkFilesAndPlainNames) {
    // The prefix is 511 - 15 = 496 characters, which makes the opening bracket of the end tag
    // character 511, the last one in the window. One more character in front pushes that bracket
    // out, and the name stands for itself.
    const std::string window(511 - std::string("<soft_link>a/b<").size(), 'x');
    struct Case {
        const char* what;
        std::string content;  // first line(s) of the file "in"; empty: no file
        std::string expected;
    } cases[] = {
        {"missing name", "", "in"},
        {"plain soft link", "<soft_link>a/b</soft_link>\n", "a/b"},
        {"blanks around the path", "<soft_link>   a/b\t </soft_link>\n", "a/b"},
        {"entities decode", "<soft_link>../p&amp;q/&lt;r&gt;</soft_link>\n", "../p&q/<r>"},
        {"element inside the 511-character window", window + "<soft_link>a/b</soft_link>", "a/b"},
        {"element cut by the window", window + "y<soft_link>a/b</soft_link>", "in"},
        {"element past the window", std::string(511, 'x') + "<soft_link>a/b</soft_link>", "in"},
        {"element on the second line", "first line\n<soft_link>a/b</soft_link>\n", "in"},
        {"ordinary data file", "12 34\n", "in"},
        {"empty file", "\n", "in"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove("in");
        // Empty content means no file at all, which is why the "empty file" row holds a lone
        // newline.
        if (!c.content.empty()) write_file("in", c.content);
        EXPECT_EQ(resolve_buffer("in"), c.expected);
        EXPECT_EQ(resolve_string("in"), c.expected);
    }
}

// The target is itself a soft-link file, so an answer of "elsewhere" for the link would mean that
// it had been followed.
TEST_F(ResolveTest, SymbolicLinkStandsForItself) {
    write_file("target", "<soft_link>elsewhere</soft_link>\n");
    fs::create_symlink("target", "link");
    fs::create_symlink("nowhere", "dangling");
    EXPECT_EQ(resolve_buffer("link"), "link");
    EXPECT_EQ(resolve_string("link"), "link");
    EXPECT_EQ(resolve_buffer("dangling"), "dangling");
    // the file it points to is a soft-link file of its own
    EXPECT_EQ(resolve_buffer("target"), "elsewhere");
}

TEST_F(ResolveTest, BufferFormCutsToItsLength) {
    write_file("in", "<soft_link>abcdefghijklmnopqrst</soft_link>\n");
    // Length 8 leaves room for seven characters and the terminating null.
    EXPECT_EQ(resolve_buffer("in", 8), "abcdefg");
    EXPECT_EQ(resolve_string("in"), "abcdefghijklmnopqrst");
    // a logical name that stands for itself is cut the same way
    EXPECT_EQ(resolve_buffer("a_long_missing_name", 8), "a_long_");
}

TEST_F(ResolveTest, NullNameIsRefused) {
    char buf[16] = "untouched";
    std::string s;
    EXPECT_EQ(tamso_resolve_filename(nullptr, buf, sizeof buf), ERR_NULL);
    EXPECT_EQ(tamso_resolve_filename(nullptr, s), ERR_NULL);
}
