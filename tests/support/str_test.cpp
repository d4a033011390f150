/*
 * Checks the bounded string copies, the command line splitter and the conversion of a URL to a
 * directory name. The last two are driven by tables with an input and its expected result in each
 * row, and a failing row prints its input.
 */
#include "support/str.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

TEST(Strlcpy, CutsAndReportsFullLength) {
    char buf[4] = "zzz";
    EXPECT_EQ(strlcpy(buf, "abcdef", sizeof buf), 6u);
    EXPECT_STREQ(buf, "abc");
    // With a size of zero nothing is written, not even a terminator, and the source length still
    // comes back.
    EXPECT_EQ(strlcpy(buf, "xy", 0), 2u);
    EXPECT_STREQ(buf, "abc");
}

TEST(Strlcat, StaysWithinBufferAndReportsFullLength) {
    char buf[8] = "abc";
    // 3 + 7 = 10 is the length wanted; eight bytes keep seven characters, so a result of at least
    // the buffer size means a cut.
    EXPECT_EQ(strlcat(buf, "defghij", sizeof buf), 10u);
    EXPECT_STREQ(buf, "abcdefg");
    char room[16] = "ab";
    EXPECT_EQ(strlcat(room, "cd", sizeof room), 4u);
    EXPECT_STREQ(room, "abcd");
}

struct SplitCase {
    const char* line;
    std::vector<std::string> words;
};

TEST(SplitCommandLine, Table) {
    const SplitCase cases[] = {
        {"", {}},
        {"   ", {}},
        {"a  b", {"a", "b"}},
        {"\"x y\" z", {"x y", "z"}},
        {"'it\"s' end", {"it\"s", "end"}},
        {"\"unclosed text", {"unclosed text"}},
        {"a\"b c\"", {"a\"b", "c\""}},
        {"back\\slash \"q\\\" x", {"back\\slash", "q\\", "x"}},
        {"\"\" x", {"\" x"}},  // the character after the opening quote is always taken
        {"''", {"'"}},
        {"\t one\ntwo ", {"one", "two"}},
        {"\"", {""}},
    };
    for (const auto& c : cases) {
        std::string copy = c.line;
        // The splitter takes a writable, terminated line, so the literal is copied first.
        std::vector<char> line(copy.begin(), copy.end());
        line.push_back(0);
        char* argv[16];
        int n = split_command_line(line.data(), argv);
        std::vector<std::string> got(argv, argv + n);
        EXPECT_EQ(got, c.words) << "line: [" << c.line << "]";
        EXPECT_EQ(argv[n], nullptr) << "line: [" << c.line << "]";
    }
}

TEST(UrlToDirName, Table) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://example.org/project/", "example.org_project"},
        {"http://host:8080/a/b//", "host_8080_a_b_"},
        {"example.org/x", "example.org_x"},
        {"ftp://a~b@c?d=e&f", "a_b_c_d_e_f"},
        {"https://", ""},
        {"https://x/y://z", "x_y___z"},
        {"A-Z_0.9", "A-Z_0.9"},
        {"/", ""},
    };
    for (const auto& [url, want] : cases) {
        char out[64];
        url_to_dir_name(url, out);
        EXPECT_STREQ(out, want) << url;
    }
}
