/*
 * Checks the regular expression engine from compiling a pattern through searching and template
 * substitution to the texts for error codes. Patterns that should compile mostly go through
 * Compiled, which owns the record, while tests of failure call re_comp_w directly. Matches are
 * compared as pairs of start and end offsets, and spare slots or impossible pointers show whether
 * a call wrote where it shouldn't. The engine reports problems on standard error, so the tests
 * capture that stream around calls meant to fail and compare the exact text. A few tests look
 * inside the record, at its program bytes and search hints, and so depend on its layout.
 */
#include "archive/regexp.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <utility>
#include <vector>

using namespace regexp;

namespace {

using Slots = std::vector<std::pair<int, int>>;

// Compiles or fails the test; the record is freed with the holder.
struct Compiled {
    // Stays null when compiling fails, since the expectation in the constructor doesn't stop the
    // test. Check it before reading through it.
    REGEXP* re = nullptr;
    explicit Compiled(const std::string& pattern) {
        EXPECT_EQ(re_comp_w(&re, pattern.c_str()), 0) << pattern;
    }
    // A copy of the holder would free the same record twice, so use it in place.
    ~Compiled() { re_free(re); }
};

// Slot 0 is the whole match and slot i is group i. The end is exclusive, and {-1, -1} marks a
// group that took no part.
Slots slots_of(const REGMATCH* m, int n) {
    Slots s;
    for (int i = 0; i < n; i++) s.emplace_back(m[i].start, m[i].end);
    return s;
}

// One search and its expected outcome: result is 1 for a match and 0 for none. Listing fewer slots
// than the pattern has groups tests that the rest are left alone.
struct MatchCase {
    const char* pattern;
    std::string subject;
    int result;
    Slots slots;  // also gives nmatch; empty: slots are not checked
};

// Offsets count from the start of the subject: \"out\" in \"stdout.txt\" is {3, 6}. In \"a*ab\" on
// \"aaab\" the star first takes all three a's and must give one back, which makes {0, 4}. A
// repeated group keeps its last pass, so \"(a)*\" on \"aaa\" has {2, 3} in slot 1.
const MatchCase MATCH_CASES[] = {
    // search, not whole-string matching
    {"out", "stdout.txt", 1, {{3, 6}}},
    {"", "abc", 1, {{0, 0}}},
    {"", "", 1, {{0, 0}}},
    {"$", "abc", 1, {{3, 3}}},
    {"x*", "", 1, {{0, 0}}},
    {"^abc", "xabc", 0, {}},
    {"abc$", "abcabc", 1, {{3, 6}}},
    {"^out", "stdout", 0, {}},
    {"(^a)", "ba", 0, {}},
    // quantifiers bind to one character of a literal run
    {"abc*", "abccc", 1, {{0, 5}}},
    {"abc*", "abab", 1, {{0, 2}}},
    {"^abc*$", "abcabc", 0, {}},
    {"ab+", "abbb", 1, {{0, 4}}},
    {"ab?c", "ac", 1, {{0, 2}}},
    {"a*ab", "aaab", 1, {{0, 4}}},
    {"a*bcd", "aabcd", 1, {{0, 5}}},
    {"a*bcd", "aabc", 0, {}},
    {"a|ab", "ab", 1, {{0, 1}}},  // first way wins, not the longest
    {"a|b|c", "xxc", 1, {{2, 3}}},
    {"ab|cd", "abXcd", 1, {{0, 2}}},
    {"ab|cd", "xcdab", 1, {{1, 3}}},
    // ordinary characters and escapes
    {"a{2}", "a{2}", 1, {{0, 4}}},
    {"a{2}", "aa", 0, {}},
    {"\\.dat$", "x.dat", 1, {{1, 5}}},
    {"\\.dat$", "xxdat", 0, {}},
    {"\\t", "tab", 1, {{0, 1}}},
    {"\\t", "\t", 0, {}},
    {"\\1", "a1", 1, {{1, 2}}},
    {"\\\\", "a\\b", 1, {{1, 2}}},
    {"a.c", "abc", 1, {{0, 3}}},
    {".", "", 0, {}},
    {"\xe9+", "a\xe9\xe9", 1, {{1, 3}}},
    // classes
    {"\\n", "a,b", 1, {{1, 2}}},
    {"\\b", "a b", 1, {{1, 2}}},
    {"\\b", "a\tb", 1, {{1, 2}}},
    {"\\S+", "ab cd", 1, {{0, 2}}},
    {"a\\d", "a", 0, {}},
    {"\\C*", "ab", 1, {{0, 2}}},
    {"\\D+", "ab1", 1, {{0, 2}}},
    {"\\w+", "-a_1-", 1, {{1, 4}}},
    {"\\W", "ab_c d", 1, {{4, 5}}},
    {"\\<ab", "cab ab", 1, {{4, 6}}},
    {"ab\\>", "abc ab", 1, {{4, 6}}},
    {"\\<", "", 0, {}},
    // sets
    {"[]a]", "]", 1, {{0, 1}}},
    {"[]a]", "a", 1, {{0, 1}}},
    {"[]a]", "b", 0, {}},
    {"[a-]", "-", 1, {{0, 1}}},
    {"[a-]", "b", 0, {}},
    {"[^]a]", "]a]x", 1, {{3, 4}}},
    {"[^a-c]", "", 0, {}},
    {"[a-c]+", "xabcd", 1, {{1, 4}}},
    {"[a-a]", "a", 1, {{0, 1}}},
    {"[a-c-e]+", "zdcbe", 1, {{1, 5}}},
    {"[\\]", "a\\b", 1, {{1, 2}}},
    {"[\x80-\xff]+", "ab\x80\xfe", 1, {{2, 4}}},
    // group slots
    {"(a)*", "aaa", 1, {{0, 3}, {2, 3}}},
    {"(a)|b", "b", 1, {{0, 1}, {-1, -1}}},
    {"(a|b)+c", "abbc", 1, {{0, 4}, {2, 3}}},
    {"x(y)?z", "xz", 1, {{0, 2}, {-1, -1}}},
    {"((a)(b))c", "zabc", 1, {{1, 4}, {1, 3}, {1, 2}, {2, 3}}},
    {"(a)(b)", "ab", 1, {{0, 2}, {0, 1}}},  // nmatch below the group count
    {"(log|err)\\.txt$", "run.err.txt", 1, {{4, 11}, {4, 7}}},
    {"result_[0-9]+\\.txt", "result_12.txt", 1, {{0, 13}}},
};

TEST(Regexec, MatchTable) {
    for (const MatchCase& c : MATCH_CASES) {
        Compiled re(c.pattern);
        // The failed compile has already been reported by Compiled; going on would search with a
        // null record.
        if (!re.re) continue;
        int n = c.slots.size();
        // One slot more than regexec is told about, all filled with -7, which is no valid offset.
        // If the last one changes, the search wrote past nmatch.
        std::vector<REGMATCH> m(n + 1, REGMATCH{-7, -7});
        EXPECT_EQ(regexec(re.re, c.subject.c_str(), n, m.data()), c.result) << c.pattern << " on " << c.subject;
        if (c.result == 1) {
            EXPECT_EQ(slots_of(m.data(), n), c.slots) << c.pattern << " on " << c.subject;
        }
        EXPECT_EQ(m[n].start, -7) << "slot beyond nmatch written: " << c.pattern;
        // The same search without slots must give the same answer, as a caller may want just yes
        // or no.
        EXPECT_EQ(regexec(re.re, c.subject.c_str(), 0, nullptr), c.result) << c.pattern;
    }
}

// Every class letter against every byte, in both forms.
TEST(Regexec, ClassEscapesAndComplements) {
    // The letters and the functions below go together by position, so a new letter needs its entry
    // at the same index. The null entry belongs to w, which has no ctype function and is worked
    // out as a letter, digit or underscore.
    const char* letters = "mabcdglpnsuxw";
    int (*const tests[])(int) = {isalnum, isalpha, isblank, iscntrl, isdigit, isgraph, islower,
                                 isprint, ispunct, isspace, isupper, isxdigit, nullptr};
    for (int i = 0; letters[i]; i++) {
        Compiled lower(std::string("^\\") + letters[i] + "$");
        // The capital letter is the complement of the small one. The anchors make the single byte
        // the entire subject.
        Compiled upper(std::string("^\\") + char(toupper(letters[i])) + "$");
        // Starts at 1 because a zero byte would end the subject.
        for (int ch = 1; ch < 256; ch++) {
            char subject[2] = {char(ch), 0};
            bool in = tests[i] ? tests[i](ch) != 0 : (isalnum(ch) || ch == '_');
            EXPECT_EQ(regexec(lower.re, subject, 0, nullptr), in) << letters[i] << " " << ch;
            EXPECT_EQ(regexec(upper.re, subject, 0, nullptr), !in) << letters[i] << " " << ch;
        }
    }
}

// The pattern is (a)(b) and so on up to (k), searched in \"abcdefghijk\", so group 10 must be {9,
// 10}. This catches group numbers cut to one digit.
TEST(Regexec, GroupsFromTenOnRecordTheirSlots) {
    std::string pattern, subject;
    for (int i = 0; i < 11; i++) {
        pattern += std::string("(") + char('a' + i) + ")";
        subject += char('a' + i);
    }
    Compiled re(pattern);
    ASSERT_NE(re.re, nullptr);
    // The count includes the whole match, so 11 groups give 12.
    EXPECT_EQ(re_nsubexp(re.re), 12);
    REGMATCH m[13];
    m[12] = {-7, -7};
    ASSERT_EQ(regexec(re.re, subject.c_str(), 12, m), 1);
    for (int i = 1; i <= 11; i++) EXPECT_EQ(slots_of(m + i, 1), (Slots{{i - 1, i}})) << i;
    EXPECT_EQ(m[12].start, -7);
}

// Group numbers above 255 need more than one operand byte.
TEST(Regexec, TwoHundredAndThreeHundredGroups) {
    for (int groups : {200, 300}) {
        std::string pattern, subject;
        for (int i = 0; i < groups; i++) {
            pattern += "(x)";
            subject += "x";
        }
        Compiled re(pattern);
        ASSERT_NE(re.re, nullptr);
        EXPECT_EQ(re_nsubexp(re.re), groups + 1);
        std::vector<REGMATCH> m(groups + 1);
        // The y in front moves each offset up by one. With 300 groups the whole match is {1, 301}
        // and group 300 is {300, 301}.
        ASSERT_EQ(regexec(re.re, ("y" + subject).c_str(), groups + 1, m.data()), 1);
        EXPECT_EQ(slots_of(m.data(), 1), (Slots{{1, groups + 1}}));
        for (int i = 1; i <= groups; i++) EXPECT_EQ(slots_of(&m[i], 1), (Slots{{i, i + 1}})) << i;
    }
}

// A pattern that must be refused, with the returned code and the message expected after the common
// prefix. Several messages share one code, so both are compared.
struct ErrorCase {
    std::string pattern;
    int code;
    const char* message;
};

TEST(ReCompW, SyntaxErrors) {
    const ErrorCase cases[] = {
        {"*a", -7, "?+* follows nothing"},
        {"+", -7, "?+* follows nothing"},
        {"a|?", -7, "?+* follows nothing"},
        {"a**", -7, "nested *?+"},
        {"a*?", -7, "nested *?+"},
        {"a+*", -7, "nested *?+"},
        {"^*", -7, "*+ operand could be empty"},
        {"(a|)*", -7, "*+ operand could be empty"},
        {"\\<*", -7, "*+ operand could be empty"},
        {"(a?)+", -7, "*+ operand could be empty"},
        {"a\\", -8, "trailing \\"},
        {"(a", -4, "unterminated ()"},
        {"((a)", -4, "unterminated ()"},
        {"a)", -4, "unmatched ()"},
        {"[z-a]", -5, "invalid [] range"},
        {"[abc", -6, "unmatched []"},
        {"[a-", -6, "unmatched []"},
        {"[]", -6, "unmatched []"},
        {"[^", -6, "unmatched []"},
        {std::string(32756, 'a'), -2, "regexp too big"},
        {std::string(100000, '('), -2, "regexp too big"},
        {[] {
             // 32767 empty groups must be refused for their number, with a code and message of
             // their own, although the text is also longer than the literal refused as too big.
             std::string s;
             for (int i = 0; i < 32767; i++) s += "()";
             return s;
         }(),
         -99, "Too many ()"},
    };
    for (const ErrorCase& c : cases) {
        // An address that can't be a real record. Finding it unchanged afterwards shows that a
        // failed compile leaves the caller's pointer alone.
        REGEXP* re = reinterpret_cast<REGEXP*>(0x1);
        testing::internal::CaptureStderr();
        // The pattern is cut in the failure text because some are tens of thousands of characters
        // long.
        EXPECT_EQ(re_comp_w(&re, c.pattern.c_str()), c.code) << c.pattern.substr(0, 20);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string("REGEXP ERROR: ") + c.message + "\n")
            << c.pattern.substr(0, 20);
        EXPECT_EQ(re, reinterpret_cast<REGEXP*>(0x1));
    }
}

// The accepted side of the size limit: one character more, 32756, is refused in SyntaxErrors. If
// the encoding of a program changes size, both numbers have to move together.
TEST(ReCompW, LargestProgramCompilesAndMatches) {
    std::string lit(32755, 'a');
    Compiled re(lit);
    ASSERT_NE(re.re, nullptr);
    // The b in front makes the search fail at offset 0 and succeed at 1. The next check uses a
    // subject one character too short.
    EXPECT_EQ(regexec(re.re, ("b" + lit).c_str(), 0, nullptr), 1);
    EXPECT_EQ(regexec(re.re, lit.substr(1).c_str(), 0, nullptr), 0);
}

TEST(ReCompW, NullArguments) {
    REGEXP* re = nullptr;
    testing::internal::CaptureStderr();
    EXPECT_EQ(re_comp_w(nullptr, "a"), -1);
    EXPECT_EQ(re_comp_w(&re, nullptr), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "REGEXP ERROR: Invalid out regexp pointer\nREGEXP ERROR: Invalid expression\n");
    EXPECT_EQ(re, nullptr);
}

// Pins the compiled form byte by byte, so a change of node layout or numbering fails here even if
// searches still give the right results.
TEST(ReCompW, ProgramBytes) {
    Compiled ab("ab");
    const unsigned char expected[] = {0x9C, 6, 0, 9, 8, 0, 6, 'a', 'b', 0, 0, 0, 0};
    EXPECT_EQ(std::vector<unsigned char>(ab.re->program, ab.re->program + sizeof expected),
              std::vector<unsigned char>(expected, expected + sizeof expected));

    Compiled star("a*");  // REPEAT_STAR in front of its one-character node
    const unsigned char star_expected[] = {0x9C, 6, 0, 11, 10, 0, 8, 8, 0, 0, 'a', 0, 0, 0, 0};
    EXPECT_EQ(std::vector<unsigned char>(star.re->program, star.re->program + sizeof star_expected),
              std::vector<unsigned char>(star_expected, star_expected + sizeof star_expected));
}

// Hints stored by the compiler. \"a*bcd\" has no fixed first character, as the a may be absent,
// but it can't match without \"bcd\". In the rows with a known first character, required stays
// null, even for \"ab.*cdef\".
TEST(ReCompW, SearchHints) {
    struct {
        const char* pattern;
        char first;
        int anchored;
        // Null when no text is recorded; required_len must then be 0.
        const char* required;
    } cases[] = {
        {"abc", 'a', 0, nullptr},
        {"^x", 0, 1, nullptr},
        {"abc|d", 0, 0, nullptr},
        {"x*ab(cdef)gh", 0, 0, "gh"},  // groups not searched; equal lengths: the later
        {"a*bcd", 0, 0, "bcd"},
        {"ab.*cdef", 'a', 0, nullptr},
    };
    for (const auto& c : cases) {
        Compiled re(c.pattern);
        EXPECT_EQ(re.re->first_char, c.first) << c.pattern;
        EXPECT_EQ(re.re->anchored, c.anchored) << c.pattern;
        EXPECT_STREQ(re.re->required, c.required) << c.pattern;
        EXPECT_EQ(re.re->required_len, c.required ? int(strlen(c.required)) : 0) << c.pattern;
    }
}

TEST(Regexec, BadRecordOrSubject) {
    Compiled re("a");
    REGMATCH m[1];
    testing::internal::CaptureStderr();
    EXPECT_EQ(regexec(nullptr, "a", 1, m), -1);
    EXPECT_EQ(regexec(re.re, nullptr, 1, m), -1);
    EXPECT_EQ(re_nsubexp(nullptr), -1);
    // Spoils the byte by which the calls below recognise a damaged record. It has to come after
    // the null checks, because the record is of no use for searching from here on.
    re.re->program[0] = 0;
    EXPECT_EQ(regexec(re.re, "a", 1, m), -1);
    EXPECT_EQ(re_nsubexp(re.re), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "REGEXP ERROR: NULL argument to regexec\n"
              "REGEXP ERROR: NULL argument to regexec\n"
              "REGEXP ERROR: NULL argument to re_nsubexp\n"
              "REGEXP ERROR: corrupted regexp\n"
              "REGEXP ERROR: corrupted regexp\n");
}

// Loops recurse once per pass: a long subject ends the search cleanly
// instead of exhausting the stack.
TEST(Regexec, DeepRecursionFailsCleanly) {
    Compiled loop("(a|b)*c");
    std::string shortish(1000, 'a');
    REGMATCH m[2];
    EXPECT_EQ(regexec(loop.re, (shortish + "c").c_str(), 2, m), 1);
    // 1000 passes over the a's, then the c at offset 1000. Group 1 keeps the last pass, {999,
    // 1000}.
    EXPECT_EQ(slots_of(m, 2), (Slots{{0, 1001}, {999, 1000}}));

    std::string huge(1000000, 'a');
    huge += 'c';
    testing::internal::CaptureStderr();
    // A million passes must end in -99 with a message, which differs from 0, the answer for a
    // subject that doesn't match.
    EXPECT_EQ(regexec(loop.re, huge.c_str(), 2, m), -99);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "REGEXP ERROR: match too deep\n");

    // Depth from nesting rather than repetition: 2000 groups around one a must still compile and
    // match, with the innermost in slot 2000.
    std::string nested = std::string(2000, '(') + "a" + std::string(2000, ')');
    Compiled deep(nested);
    ASSERT_NE(deep.re, nullptr);
    std::vector<REGMATCH> slots(2001);
    EXPECT_EQ(regexec(deep.re, "xa", 2001, slots.data()), 1);
    EXPECT_EQ(slots_of(&slots[2000], 1), (Slots{{1, 2}}));
}

// A repeated choice that can split a name in many ways backtracks exponentially; the search gives up instead of
// stalling on one name.
TEST(Regexec, ExponentialBacktrackingGivesUp) {
    Compiled nested("(a|aa)*b");
    // 40 a's can be split into ones and twos in 165580141 ways, and the c after them makes each
    // split fail. The b after the c keeps the subject from being ruled out merely for lacking a b.
    std::string name(40, 'a');
    REGMATCH m[3];
    testing::internal::CaptureStderr();
    EXPECT_EQ(regexec(nested.re, (name + "cb").c_str(), 3, m), -99);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "REGEXP ERROR: match too long\n");
    // The same name without the c matches on the first path tried, so the limit must not refuse a
    // search just because its pattern could be slow.
    EXPECT_EQ(regexec(nested.re, (name + "b").c_str(), 3, m), 1);
}

TEST(Regsub, TemplateAndSize) {
    Compiled re("(b+)");
    REGMATCH m[10];
    const char* tmpl = "<&>-\\1-\\\\-\\&";
    // This call also runs the search and fills m, which regsub below reads, so the order matters.
    // The result has 11 characters, and the terminating NUL makes 12, exactly the size of dest.
    EXPECT_EQ(regsub_size(re.re, "abbc", tmpl, m), 12);
    char dest[12];
    EXPECT_EQ(regsub("abbc", tmpl, m, dest), 1);
    // Both & and \\1 become \"bb\", a doubled backslash becomes one, and \\& gives a plain &.
    EXPECT_STREQ(dest, "<bb>-bb-\\-&");

    char* out = reinterpret_cast<char*>(0x1);
    EXPECT_EQ(regsub_alloc(re.re, "abbc", "\\x\\2\\", &out), 1);  // lone \, unset group
    EXPECT_STREQ(out, "\\x\\");
    // The result belongs to the caller and is released with free.
    free(out);

    out = reinterpret_cast<char*>(0x1);
    EXPECT_EQ(regsub_alloc(re.re, "ac", "&", &out), 0);
    // Without a match the pointer is reset to null, unlike in re_comp_w, which leaves it untouched
    // on failure.
    EXPECT_EQ(out, nullptr);
}

TEST(Regsub, BadArguments) {
    Compiled re("b");
    REGMATCH m[10];
    char dest[8];
    char* out;
    testing::internal::CaptureStderr();
    EXPECT_EQ(regsub_size(re.re, "b", nullptr, m), -1);
    EXPECT_EQ(regsub(nullptr, "&", m, dest), -1);
    EXPECT_EQ(regsub_alloc(re.re, "b", "&", nullptr), -1);
    re.re->program[0] = 0;
    EXPECT_EQ(regsub_alloc(re.re, "b", "&", &out), -1);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "REGEXP ERROR: NULL parameter to regsub\n"
              "REGEXP ERROR: NULL parameter to regsub\n"
              "REGEXP ERROR: NULL parameter to regsub\n"
              "REGEXP ERROR: damaged regexp\n");

    // Slots of a longer subject: the copy stops at the NUL, quietly.
    REGMATCH stale[10];
    for (REGMATCH& s : stale) s = {-1, -1};
    // Claims offsets 1 to 6 in the three-character \"abc\". The copy may take \"bc\" and must then
    // stop and return -99.
    stale[0] = {1, 6};
    testing::internal::CaptureStderr();
    EXPECT_EQ(regsub("abc", "&", stale, dest), -99);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// A positive code reads like 0. An unknown negative code is shown by its magnitude in hexadecimal,
// so -50 gives 0x32. INT_MIN is included because its magnitude doesn't fit in an int.
TEST(ReErrorText, EveryCode) {
    const std::pair<int, const char*> cases[] = {
        {0, "no errors detected"},
        {7, "no errors detected"},
        {-1, "invalid argument"},
        {-2, "regular expression too big"},
        {-3, "out of memory"},
        {-4, "parenteses () not balanced"},
        {-5, "invalid character range"},
        {-6, "brackets [] not balanced"},
        {-7, "quantifier operator invalid"},
        {-8, "invalid escape \\ sequence"},
        {-99, "internal error!"},
        {-50, "unknown error code (0x32)!"},
        {INT_MIN, "unknown error code (0x80000000)!"},
    };
    for (const auto& [code, text] : cases) {
        char buf[64];
        re_error_text(code, nullptr, buf, sizeof buf);
        EXPECT_STREQ(buf, text) << code;
    }
    // Room for four characters and the NUL: the text must be cut to fit and still be terminated.
    char small[5];
    re_error_text(-5, nullptr, small, sizeof small);
    EXPECT_STREQ(small, "inva");
}

// Random bytes as patterns and as subjects: every result is a defined one.
TEST(Regexp, RandomBytesNeverCrash) {
    // The fixed seed gives the same patterns in each run, so a failure can be repeated.
    std::mt19937 rng(20240611);
    const char alphabet[] = "ab()[]|*+?^$.\\-<>dDwW";
    testing::internal::CaptureStderr();
    int compiled = 0;
    for (int i = 0; i < 20000; i++) {
        std::string pattern, subject;
        int plen = rng() % 24, slen = rng() % 16;
        // Odd rounds use bytes from 1 to 255; even rounds use mostly operators, which form valid
        // and nearly valid syntax far more often.
        bool any_byte = i % 2;
        for (int k = 0; k < plen; k++)
            pattern += any_byte ? char(1 + rng() % 255) : alphabet[rng() % (sizeof alphabet - 1)];
        for (int k = 0; k < slen; k++) subject += any_byte ? char(1 + rng() % 255) : "ab-(]"[rng() % 5];
        REGEXP* re = nullptr;
        int rc = re_comp_w(&re, pattern.c_str());
        // Just success and the syntax errors are allowed. Patterns of at most 23 characters have
        // no reason to be too big or to fail internally.
        ASSERT_TRUE(rc == 0 || rc == -4 || rc == -5 || rc == -6 || rc == -7 || rc == -8) << rc;
        if (rc) continue;
        compiled++;
        REGMATCH m[10];
        int r = regexec(re, subject.c_str(), 10, m);
        ASSERT_TRUE(r == 0 || r == 1) << pattern << " on " << subject;
        // Runs after a match only. Unset groups pass as well, since -1 is not greater than -1.
        for (int g = 0; r == 1 && g < 10; g++) {
            ASSERT_LE(m[g].start, m[g].end);
            ASSERT_LE(m[g].end, int(subject.size()));
        }
        char* out;
        // Either outcome is fine here; without a match out is null, which free accepts.
        ASSERT_GE(regsub_alloc(re, subject.c_str(), "&\\1\\9", &out), 0);
        free(out);
        re_free(re);
    }
    testing::internal::GetCapturedStderr();
    // Guards the test itself: if nearly all patterns were refused, the searches above would hardly
    // be exercised.
    EXPECT_GT(compiled, 1000);
}

}  // namespace
