/*
 * Checks the XML scanner and the text helpers around it by comparing tokens, values, places and
 * faults for small documents. Doc puts a string into a temporary file and sets a stream and a
 * scanner on it. get_tag moves to the next token, and the parse and skip operations work on the
 * tag it has just delivered, so the tests call it first and often ask for one more token
 * afterwards to see where the scanner was left. Most helper tests need character buffers alone,
 * but capture_element reads on from the same FILE as the scanner.
 */
#include "support/xml.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "support/errors.h"

namespace {

// A scanner over an in-memory document (NUL bytes included).
struct Doc {
    FILE* f;
    IO_STREAM io;
    // The scanner keeps to the io of this same object, which is declared before it and gets its
    // file in the constructor body. A Doc must not be copied: both copies would close f.
    XML_SCANNER xp{&io};

    explicit Doc(const std::string& text) : f(tmpfile()) {
        // The length is passed explicitly so that a NUL inside the document reaches the file.
        fwrite(text.data(), 1, text.size(), f);
        // Writing leaves the position at the end; without the rewind the scanner would find no
        // input.
        rewind(f);
        io.attach_file(f);
    }
    ~Doc() { fclose(f); }

    // The remaining tokens as "<tag>" or "text", until get_tag reports the end.
    std::vector<std::string> tokens() {
        // Tags get their brackets back here, because xp.tag holds the bare name and text could
        // otherwise look the same as a tag.
        std::vector<std::string> out;
        while (!xp.get_tag()) out.push_back(xp.is_tag ? "<" + std::string(xp.tag) + ">" : xp.tag);
        return out;
    }
    // The tag text of the next token, or "END".
    std::string next() { return xp.get_tag() ? "END" : xp.tag; }
};

using Tokens = std::vector<std::string>;

struct TokenCase {
    std::string doc;
    Tokens tokens;
};

TEST(XmlScanner, TokenRules) {
    // The length 9 counts the NUL: 3 for "<a>", 1 for "x", 1 for the NUL and 4 for "</a>". Without
    // it the string would stop after "x".
    const std::string nul("<a>x\0</a>", 9);
    const TokenCase cases[] = {
        {"<a>x</a>", {"<a>", "x", "</a>"}},
        {"  <a>\n  two words \t</a>", {"<a>", "two words", "</a>"}},
        {"<task/>", {"<task/>"}},
        {"<task />", {"<task/>"}},
        {"</task>", {"</task>"}},
        {"<file name=\"a/b\">", {"<file/>"}},
        {"<?xml version=\"1.0\"?><r>", {"<?xml>", "<r>"}},
        {"<!-- c --><a><!-- x -->t<!-- y --></a>", {"<a>", "t", "</a>"}},
        {"<a>t<!-- <b> --></a>", {"<a>", "t", "</a>"}},
        {"<!-->x<a>--><b>", {"<b>"}},  // "<!-->" does not close the comment
        {"<!----><b>", {"<b>"}},
        {"<a><!-- never closed <b>", {"<a>"}},
        {"<a><![CDATA[ x<y>&amp; ]]></a>", {"<a>", "x<y>&amp;", "</a>"}},
        {"<a><![CDATA[]]]]></a>", {"<a>", "]]", "</a>"}},
        {"<a><![CDATA[x", {"<a>"}},
        {nul, {"<a>"}},  // a NUL byte ends the input
        {"<a>tail", {"<a>"}},  // text at the very end is never delivered
        {"<a", {}},
        {"", {}},
    };
    for (const auto& c : cases) {
        Doc d(c.doc);
        EXPECT_EQ(d.tokens(), c.tokens) << c.doc;
    }
}

TEST(XmlScanner, CdataIsTextNotTag) {
    // The CDATA text reads "<b>" with its brackets, while a real tag b would be delivered as "b"
    // with is_tag set. Callers must look at is_tag to tell text from tags.
    Doc d("<a><![CDATA[<b>]]>");
    ASSERT_FALSE(d.xp.get_tag());
    ASSERT_FALSE(d.xp.get_tag());
    EXPECT_FALSE(d.xp.is_tag);
    EXPECT_STREQ(d.xp.tag, "<b>");
}

TEST(XmlScanner, AttributeText) {
    // The slash leaves the attribute text and ends up behind the name, so "a/b" is stored as "ab".
    // The two blanks between the attributes stay.
    Doc d("<file name=\"a/b\"  x='1'>text<plain>");
    char attrs[256] = "stale";
    ASSERT_FALSE(d.xp.get_tag(attrs, sizeof attrs));
    EXPECT_STREQ(d.xp.tag, "file/");
    EXPECT_STREQ(attrs, "name=\"ab\"  x='1'");
    strcpy(attrs, "stale");
    ASSERT_FALSE(d.xp.get_tag(attrs, sizeof attrs));
    EXPECT_STREQ(attrs, "stale");  // untouched by text
    ASSERT_FALSE(d.xp.get_tag(attrs, sizeof attrs));
    // A tag without attributes empties the buffer, whereas text leaves the last tag's attributes
    // in it.
    EXPECT_STREQ(attrs, "");

    // Attributes are cut to their buffer and never overflow the token.
    Doc longer("<v " + std::string(5000, 'n') + "=\"1\">");
    char small[8];
    ASSERT_FALSE(longer.xp.get_tag(small, sizeof small));
    EXPECT_STREQ(longer.xp.tag, "v");
    EXPECT_STREQ(small, "nnnnnnn");
}

// Two limits are at work: a token may have up to 4095 characters between its brackets, but only
// the first 246 are kept in tag. A token of 4096 makes get_tag report the end, and the 4094
// letters with two slashes reach that number too.
TEST(XmlScanner, TokenLengthLimits) {
    struct {
        std::string token;
        bool ends;
    } cases[] = {
        {std::string(246, 'x'), false},
        {std::string(247, 'x'), false},
        {std::string(4095, 'x'), false},
        {std::string(4096, 'x'), true},
        {"<" + std::string(300, 't') + ">", false},
        {"<" + std::string(4095, 't') + ">", false},
        {"<" + std::string(4096, 't') + ">", true},
        {"<" + std::string(4094, 't') + "//>", true},  // '/' counts too
    };
    for (const auto& c : cases) {
        Doc d("<prev>" + c.token + "<after>");
        ASSERT_FALSE(d.xp.get_tag());
        if (c.ends) {
            // Giving up must leave tag and is_tag as the token before set them, so both still
            // describe "<prev>".
            EXPECT_TRUE(d.xp.get_tag()) << c.token.size();
            EXPECT_STREQ(d.xp.tag, "prev");  // unchanged
            EXPECT_TRUE(d.xp.is_tag);
            continue;
        }
        ASSERT_FALSE(d.xp.get_tag()) << c.token.size();
        // Both brackets are taken off a tag's size before the limit applies: 300 letters make a
        // token of 302, less 2 is 300, cut to 246. Text has no brackets to take off.
        EXPECT_EQ(strlen(d.xp.tag), std::min<size_t>(246, c.token.size() - (c.token[0] == '<' ? 2 : 0)));
        EXPECT_EQ(d.next(), "after");
    }
}

TEST(XmlScanner, CheckRootTag) {
    struct {
        const char* doc;
        bool ok;
        // Whether a whole byte-order mark was seen, which does not depend on the root being right:
        // a doubled mark sets it and the root check still fails.
        bool mark = false;
    } cases[] = {
        {"<?xml version=\"1.0\"?>\n<job_desc>", true},
        {"<job_desc>", true},
        {"<!-- first -->\n<job_desc>", true},
        {"text<job_desc>", false},
        {"<?xml version=\"1.0\"?>text<job_desc>", false},
        {"<other>", false},
        {"<job_desc/>", false},
        {"", false},
        // a UTF-8 byte-order mark is skipped; a part of one is no mark
        {"\xEF\xBB\xBF<job_desc>", true, true},
        {"\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<job_desc>", true, true},
        {"\xEF\xBB\xBF\xEF\xBB\xBF<job_desc>", false, true},
        {"\xEF\xBB<job_desc>", false},
        {"\xEF<job_desc>", false},
        {"\xBB\xBF<job_desc>", false},
        {"<job_desc>\xEF\xBB\xBF", true},
    };
    for (const auto& c : cases) {
        Doc d(c.doc);
        // check_root_tag reads tokens on its way to the root but must leave tag alone, on success
        // and on failure.
        strcpy(d.xp.tag, "kept");
        EXPECT_EQ(d.xp.check_root_tag("job_desc"), c.ok) << c.doc;
        EXPECT_EQ(d.xp.byte_order_mark, c.mark) << c.doc;
        EXPECT_STREQ(d.xp.tag, "kept");
    }
}

// Places count from the first character after the mark, as an editor shows them.
TEST(XmlScanner, PlacesAfterAByteOrderMark) {
    // The mark's three bytes take up no columns, so the root begins at 1:1. On the second line two
    // blanks come before "<task>", which puts it in column 3.
    Doc d("\xEF\xBB\xBF<job_desc>\n  <task>");
    ASSERT_TRUE(d.xp.check_root_tag("job_desc"));
    EXPECT_EQ(d.xp.line, 1);
    EXPECT_EQ(d.xp.column, 1);
    ASSERT_FALSE(d.xp.get_tag());
    EXPECT_EQ(d.xp.line, 2);
    EXPECT_EQ(d.xp.column, 3);
}

enum Op { INT, DBL, U64, BOOL, STR, STRING };

// Runs one parse_* on the document's first tag; the value comes back as text
// ("-" when the operation returned false and left it alone).
struct ParseCase {
    // Picks the parse operation in run, and with it the type of the variable that receives the
    // value.
    Op op;
    std::string doc;
    bool ok;
    // Numbers appear as std::to_string prints them, so a double has six decimals: 1.5 becomes
    // "1.500000".
    std::string value;
    std::string next;  // the token get_tag gives afterwards
};

// Each case starts from a marker value and returns "-" if it is still there. A row whose document
// holds the marker itself, -99 for INT and DBL or 99 for U64, would therefore look like a failure.
std::string run(Op op, XML_SCANNER& xp, bool& ok) {
    const char* n = "v";
    switch (op) {
        case INT: {
            int v = -99;
            ok = xp.parse_int(n, v);
            return v == -99 ? "-" : std::to_string(v);
        }
        case DBL: {
            double v = -99;
            ok = xp.parse_double(n, v);
            return v == -99 ? "-" : std::to_string(v);
        }
        case U64: {
            uint64_t v = 99;
            ok = xp.parse_uint64(n, v);
            return v == 99 ? "-" : std::to_string(v);
        }
        case BOOL: {
            // A bool has no spare value to serve as a marker. Starting from false, "changed" shows
            // a failed call that stored true; a stored false is left to
            // ParseBoolStoresOnlyOnSuccess, which starts from true.
            bool v = false;
            ok = xp.parse_bool(n, v);
            return ok ? (v ? "true" : "false") : (v ? "changed" : "-");
        }
        case STR: {
            // The 32 bytes set the limit tested in the table: 31 characters fit and 32 are
            // refused. After a failure the buffer is not looked at, since parse_str may already
            // have put text there.
            char buf[32] = "-";
            ok = xp.parse_str(n, buf, sizeof buf);
            return ok ? buf : "-";
        }
        case STRING: {
            std::string s = "-";
            ok = xp.parse_string(n, s);
            // The string is returned whatever ok says, so a failed parse_string has to leave "-"
            // in place to match its row.
            return s;
        }
    }
    return "";
}

TEST(XmlScanner, ParseOperations) {
    // Integers follow the C prefixes, so 010 is 8 and 0x10 is 16. An empty pair of tags is 0 for a
    // number, empty for a string and an error for a bool, while "<v/>" is an error for a number,
    // empty for a string and true for a bool. The token left over depends on how far a failure
    // read: a wrong name reads nothing and leaves "1", a bad value leaves "/v", and a wrong
    // closing tag is used up, leaving "z".
    const ParseCase cases[] = {
        {INT, "<v>010</v>", true, "8", "z"},
        {INT, "<v>0x10</v>", true, "16", "z"},
        {INT, "<v> 12 </v>", true, "12", "z"},
        {INT, "<v>-2147483648</v>", true, std::to_string(INT_MIN), "z"},
        {INT, "<v>2147483648</v>", false, "-", "/v"},
        {INT, "<v>4294967296</v>", false, "-", "/v"},
        {INT, "<v>12abc</v>", false, "-", "/v"},
        {INT, "<v>1<!-- note --></v>", true, "1", "z"},
        {INT, "<v><![CDATA[ 7 ]]></v>", true, "7", "z"},
        {INT, "<v></v>", true, "0", "z"},
        {INT, "<v/>", false, "-", "z"},
        {INT, "<v />", false, "-", "z"},
        {INT, "<v>1</w>", false, "-", "z"},
        {INT, "<v>1<b/></v>", false, "-", "/v"},
        {INT, "<v><b/></v>", false, "-", "/v"},
        {INT, "<v>1", false, "-", "END"},
        {INT, "<v>" + std::string(255, '1') + "</v>", false, "-", "/v"},  // range
        {INT, "<v>" + std::string(256, '1') + "</v>", false, "-", "/v"},  // overflow
        {INT, "<V>1</V>", false, "-", "1"},
        {INT, "<vv>1</vv>", false, "-", "1"},
        {DBL, "<v>1.5</v>", true, "1.500000", "z"},
        {DBL, "<v>-2e3</v>", true, "-2000.000000", "z"},
        {DBL, "<v>1e999</v>", false, "-", "/v"},
        {DBL, "<v>1.5x</v>", false, "-", "/v"},
        {DBL, "<v></v>", true, "0.000000", "z"},
        {DBL, "<v/>", false, "-", "z"},
        {U64, "<v>18446744073709551615</v>", true, "18446744073709551615", "z"},
        {U64, "<v>18446744073709551616</v>", false, "-", "/v"},
        {U64, "<v>0x10</v>", true, "16", "z"},
        {U64, "<v>017</v>", true, "15", "z"},
        {U64, "<v></v>", true, "0", "z"},
        {U64, "<v/>", false, "-", "z"},
        {BOOL, "<v>1</v>", true, "true", "z"},
        {BOOL, "<v>0</v>", true, "false", "z"},
        {BOOL, "<v>0x10</v>", true, "true", "z"},
        {BOOL, "<v>-3</v>", true, "true", "z"},
        {BOOL, "<v/>", true, "true", "z"},
        {BOOL, "<v />", true, "true", "z"},
        {BOOL, "<v>true</v>", false, "-", "/v"},
        {BOOL, "<v>yes</v>", false, "-", "/v"},
        {BOOL, "<v></v>", false, "-", "z"},
        {BOOL, "<v>1</x>", false, "-", "z"},
        {STR, "<v>  a &amp; b  </v>", true, "a & b", "z"},
        {STR, "<v><![CDATA[ a&amp;b ]]></v>", true, "a&amp;b", "z"},
        {STR, "<v/>", true, "", "z"},
        {STR, "<v />", true, "", "z"},
        {STR, "<v></v>", true, "", "z"},
        {STR, "<v>" + std::string(31, 's') + "</v>", true, std::string(31, 's'), "z"},
        {STR, "<v>" + std::string(32, 's') + "</v>", false, "-", "/v"},  // longer than the buffer
        {STR, "<v>x<b/></v>", false, "-", "/v"},
        {STR, "<v>x<!-- c --></v>", true, "x", "z"},
        {STRING, "<v>  a &amp; b  </v>", true, "a & b", "z"},
        {STRING, "<v><![CDATA[ a&amp;b ]]></v>", true, "a&amp;b", "z"},
        {STRING, "<v/>", true, "", "z"},
        {STRING, "<v></v>", true, "", "z"},
        {STRING, "<v>x<b/></v>", false, "-", "/v"},
        {STRING, "<w>x</w>", false, "-", "x"},
    };
    for (const auto& c : cases) {
        // The extra tag shows where the parse stopped. In the row "<v>1" it is itself read in
        // place of the closing tag, so the parse fails and the next token is "END".
        Doc d(c.doc + "<z>");
        ASSERT_FALSE(d.xp.get_tag()) << c.doc;
        std::string before = d.xp.tag;
        bool ok = false;
        std::string value = run(c.op, d.xp, ok);
        EXPECT_EQ(ok, c.ok) << c.doc;
        EXPECT_EQ(value, c.value) << c.doc;
        EXPECT_EQ(d.xp.tag, before) << c.doc;  // the element's name stays
        EXPECT_EQ(d.next(), c.next) << c.doc;
    }
}

TEST(XmlScanner, ParseBoolStoresOnlyOnSuccess) {
    Doc d("<v>true</v>");
    ASSERT_FALSE(d.xp.get_tag());
    // Starting from true makes a false stored on failure visible.
    bool v = true;
    EXPECT_FALSE(d.xp.parse_bool("v", v));
    EXPECT_TRUE(v);
}

TEST(XmlScanner, ParseStringHoldsLongText) {
    // Text this long would make get_tag give up at 4096 characters; parse_string is not held to
    // that limit and must return all 100000.
    std::string text(100000, 'q');
    Doc d("<v>" + text + "</v><z>");
    ASSERT_FALSE(d.xp.get_tag());
    std::string s;
    ASSERT_TRUE(d.xp.parse_string("v", s));
    EXPECT_EQ(s, text);
    EXPECT_EQ(d.next(), "z");
}

TEST(XmlScanner, ParseStrLeavesTextWhenClosingTagIsWrong) {
    Doc d("<v>abc</w>");
    ASSERT_FALSE(d.xp.get_tag());
    char buf[16];
    // The text is stored before the closing tag is checked, so false does not mean that the buffer
    // is unchanged.
    EXPECT_FALSE(d.xp.parse_str("v", buf, sizeof buf));
    EXPECT_STREQ(buf, "abc");
}

struct SkipCase {
    std::string doc;
    std::string next;
};

TEST(XmlScanner, SkipElement) {
    // Elements of the same name nest, so the first row must pass the inner "</a>" and stop at the
    // outer one.
    const SkipCase cases[] = {
        {"<a><a>x</a><b/></a><z>", "z"},
        {"<a/><z>", "z"},
        {"</a><z>", "z"},
        {"<a>text with > and / </a><z>", "z"},
        // Inside <b>, a stray </a> is passed over like any closing tag.
        {"<a><b></a></b></a><z>", "z"},
        {"<a><!-- </a> --><![CDATA[</a>]]></a><z>", "z"},
        {"<a><" + std::string(300, 'n') + "></a><z>", "z"},  // over-long tag abandoned
        {"<a><![CDATA[" + std::string(300, 'c') + "]]></a><z>", "END"},  // does not fit
        {"<a><b>", "END"},
        // Names longer than get_tag delivers match by their first 246 characters.
        {"<" + std::string(250, 'l') + ">7</" + std::string(250, 'l') + "><z>", "z"},
        {"<a><" + std::string(250, 'l') + ">7</" + std::string(250, 'l') + "></a><z>", "z"},
    };
    for (const auto& c : cases) {
        Doc d(c.doc);
        ASSERT_FALSE(d.xp.get_tag());
        // The name is passed as delivered, slash included. For "a/" and "/a" there is no content
        // to skip, so the call must read nothing and leave "<z>" as the next token.
        std::string t = d.xp.tag;
        d.xp.skip_element(t.c_str(), false, "test");
        EXPECT_EQ(d.next(), c.next) << c.doc;
    }
}

TEST(XmlScanner, SkipElementVerbose) {
    Doc d("<odd>1</odd>");
    ASSERT_FALSE(d.xp.get_tag());
    // Capturing starts after get_tag, so only what skip_element prints is compared. Its last
    // argument supplies the place named in the message.
    testing::internal::CaptureStderr();
    d.xp.skip_element(d.xp.tag, true, "parse_job");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Unrecognized XML tag '<odd>' in parse_job; skipping\n");
}

// The depth comes from the input, so a skip that called itself for each level could run out of
// stack on these 100000. The second document never closes anything, and the skip must then stop at
// the end of input.
TEST(XmlScanner, SkipElementDeepNesting) {
    const int depth = 100000;
    std::string open, close;
    for (int i = 0; i < depth; ++i) open += "<n>";
    for (int i = 0; i < depth; ++i) close += "</n>";
    Doc closed("<r>" + open + close + "</r><z>");
    ASSERT_FALSE(closed.xp.get_tag());
    closed.xp.skip_element("r", false, "test");
    EXPECT_EQ(closed.next(), "z");

    Doc unclosed("<r>" + open);
    ASSERT_FALSE(unclosed.xp.get_tag());
    unclosed.xp.skip_element("r", false, "test");
    EXPECT_EQ(unclosed.next(), "END");
}

TEST(XmlText, TrimWhitespace) {
    // Only blanks at the two ends go, including vertical tab and form feed. The byte 0xa0 is no
    // blank here, so it stays on both sides.
    const std::pair<const char*, const char*> cases[] = {
        {"  a b \t\n", "a b"}, {"\v\f\ra", "a"}, {"   ", ""}, {"", ""}, {"\xa0x\xa0", "\xa0x\xa0"},
    };
    for (const auto& [in, out] : cases) {
        char buf[32];
        strcpy(buf, in);
        trim_whitespace(buf);
        EXPECT_STREQ(buf, out) << in;
    }
}

TEST(XmlText, Unescape) {
    // The text is decoded in a single pass: "&amp;lt;" becomes "&lt;" and is not decoded again. A
    // decimal reference keeps just its low byte, so 8364, which is 0x20AC, gives 0xAC. Other
    // characters between the digits and a semicolon are dropped, and unknown entities stay as they
    // are.
    const std::pair<const char*, const char*> cases[] = {
        {"&lt;&gt;&quot;&apos;&amp;", "<>\"'&"},
        {"&amp;lt;", "&lt;"},
        {"&#233;", "\xe9"},
        {"&#8364;", "\xac"},
        {"a&#x41;b", "a"},  // not decimal: a NUL byte
        {"&#65", "A"},
        {"&#65x;y", "Ay"},
        {"&#65 b", "A b"},
        {"a & b &ltx &", "a & b &ltx &"},
    };
    for (const auto& [in, out] : cases) {
        char buf[32];
        strcpy(buf, in);
        unescape_xml_text(buf);
        EXPECT_STREQ(buf, out) << in;
    }
}

TEST(XmlText, Escape) {
    // Only "<" and "&" are replaced by name. Tab, line feed and carriage return become decimal
    // references, other control characters below 32 vanish, and each byte from 128 up gets its own
    // reference, so one two-byte UTF-8 character gives two.
    const std::pair<const char*, const char*> cases[] = {
        {"a<b&c>\"'", "a&lt;b&amp;c>\"'"},
        {"\t\x01", "&#9;"},
        {"\n\r\x1f\x7f", "&#10;&#13;\x7f"},
        {"\xc3\xa9", "&#195;&#169;"},
    };
    for (const auto& [in, out] : cases) {
        char buf[64];
        escape_xml_text(in, buf, sizeof buf);
        EXPECT_STREQ(buf, out) << in;
    }
}

TEST(XmlText, EscapeCutsLongInput) {
    for (const char* in : {"aaaaaaaaaaaaaaaaaaaa", "\xff\xff\xff\xff\xff\xff", "<<<<<<<<"}) {
        // The buffer has one byte more than the size passed, and the Z in that last place shows a
        // write past the limit.
        char buf[17];
        memset(buf, 'Z', sizeof buf);
        escape_xml_text(in, buf, 16);
        EXPECT_LE(strlen(buf), 14u) << in;
        EXPECT_EQ(buf[16], 'Z');
    }
    char buf[16];
    // Plain text stops at nine characters although sixteen bytes could hold fifteen. A single byte
    // can grow to six, as 0xff does in "&#255;", so callers need a buffer with room to spare.
    escape_xml_text("aaaaaaaaaaaaaaaaaaaa", buf, sizeof buf);
    EXPECT_STREQ(buf, "aaaaaaaaa");
}

TEST(XmlText, EscapeRoundTrip) {
    std::string all, kept;
    // Zero is left out because it would end the C string. The other 255 bytes take at most six
    // characters each, 1530 in all, so 4096 bytes cut nothing.
    for (int c = 1; c < 256; ++c) {
        all += (char)c;
        if (c >= 32 || c == '\t' || c == '\n' || c == '\r') kept += (char)c;
    }
    std::vector<char> buf(4096);
    escape_xml_text(all.c_str(), buf.data(), (int)buf.size());
    unescape_xml_text(buf.data());
    EXPECT_EQ(std::string(buf.data()), kept);
}

TEST(XmlText, FindElementText) {
    const char* line = "<soft_link>  ../../projects/x/a&amp;b.txt </soft_link>\n";
    char out[64];
    ASSERT_TRUE(find_element_text(line, "<soft_link>", out, sizeof out));
    EXPECT_STREQ(out, "../../projects/x/a&b.txt");
    // The cut comes before the trim: the first three characters are two blanks and a dot, so only
    // the dot is left.
    char small[4];
    ASSERT_TRUE(find_element_text(line, "<soft_link>", small, sizeof small));
    EXPECT_STREQ(small, ".");  // three characters, then trimmed
    EXPECT_FALSE(find_element_text(line, "<other>", out, sizeof out));
    EXPECT_FALSE(find_element_text("<soft_link>no end", "<soft_link>", out, sizeof out));

    std::string s;
    // The text is cut to 1023 characters and the call still returns true, so the caller gets no
    // sign of the loss.
    std::string big = "<v>" + std::string(2000, 'x') + "</v>";
    ASSERT_TRUE(find_element_string(big.c_str(), "<v>", s));
    EXPECT_EQ(s, std::string(1023, 'x'));
    EXPECT_FALSE(find_element_string("<w>1</w>", "<v>", s));
}

TEST(XmlText, FindElementBool) {
    // Being found and being true are separate answers: "abc" is found and reads as false, while a
    // number too large to read counts as not found.
    struct {
        const char* text;
        bool found;
        bool value;
    } cases[] = {
        {"<quit/>", true, true},
        {"<quit />", true, true},
        {"<quit>1</quit>", true, true},
        {"<quit>0x10</quit>", true, true},
        {"<quit>0</quit>", true, false},
        {"<quit>abc</quit>", true, false},
        {"<quit>99999999999999999999</quit>", false, false},
        {"quit", false, false},
        {"<other/>", false, false},
    };
    for (const auto& c : cases) {
        // Starting from the opposite value makes a found row pass only if the call really stores
        // its result.
        bool v = !c.value;
        EXPECT_EQ(find_element_bool(c.text, "quit", v), c.found) << c.text;
        if (c.found) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
}

TEST(XmlText, FindAttribute) {
    struct {
        const char* attrs;
        const char* name;
        // The size passed to the call; 4 keeps three characters and the terminator.
        int len;
        const char* out;
    } cases[] = {
        {"name=\"home venue\" id=\"2\"", "name", 64, "home venue"},
        {"name=\"home venue\" id=\"2\"", "id", 64, "2"},
        {"name='x'", "name", 64, ""},
        {"name=\"open", "name", 64, ""},
        {"other=\"1\"", "name", 64, ""},
        {"name=\"abcdef\"", "name", 4, "abc"},
    };
    for (const auto& c : cases) {
        // The old content must go even when nothing is found, so a missing name, single quotes or
        // an unclosed quote each give an empty string.
        char out[64] = "stale";
        find_attribute(c.attrs, c.name, out, c.len);
        EXPECT_STREQ(out, c.out) << c.attrs;
    }
}

TEST(XmlText, CaptureElementFromFile) {
    FILE* f = fopen(TAMSO_FIXTURES "/xml/prefs.xml", "r");
    ASSERT_TRUE(f);
    IO_STREAM io;
    io.attach_file(f);
    XML_SCANNER xp(&io);
    ASSERT_TRUE(xp.check_root_tag("app_init_data"));
    // The loop also stops at the end of input, so the check after it is needed to know that the
    // tag was reached.
    while (!xp.get_tag() && !xp.tag_is("project_preferences")) {
    }
    ASSERT_TRUE(xp.tag_is("project_preferences"));
    char* out = nullptr;
    // The opening tag has already been read by the scanner, and capture_element goes on in the
    // same FILE from there. Its result still begins with that tag, and the comment between the
    // tags is kept.
    ASSERT_EQ(capture_element(f, "project_preferences", &out), 0);
    EXPECT_STREQ(out,
                 "<project_preferences>\n"
                 "\n"
                 "  <color_scheme>Tahiti Sunset</color_scheme>\n"
                 "  <!-- kept as written -->\n"
                 "  <max_frames>100</max_frames>\n"
                 "</project_preferences>\n");
    // The captured text is on the C heap and belongs to the caller.
    free(out);
    // The scanner goes on after the captured element.
    ASSERT_FALSE(xp.get_tag());
    int userid = 0;
    EXPECT_TRUE(xp.parse_int("userid", userid));
    EXPECT_EQ(userid, 42);
    fclose(f);
}

TEST(XmlText, CaptureElementUnclosed) {
    Doc d("<p>\n<a>1</a>\n");
    ASSERT_FALSE(d.xp.get_tag());
    // A literal stands in for the result to show that an error leaves the pointer alone; it must
    // not be freed.
    char* out = (char*)"unchanged";
    EXPECT_EQ(capture_element(d.f, "p", &out), ERR_XML_SYNTAX);
    EXPECT_STREQ(out, "unchanged");
}

TEST(XmlText, AppendGrow) {
    // A null pointer is a valid start, and the address of acc is passed because growing may move
    // the buffer. Appending an empty string adds nothing.
    char* acc = nullptr;
    ASSERT_EQ(append_grow(&acc, "ab"), 0);
    ASSERT_EQ(append_grow(&acc, ""), 0);
    ASSERT_EQ(append_grow(&acc, "cd"), 0);
    EXPECT_STREQ(acc, "abcd");
    free(acc);
}

// A record parser's loop over a document: the scanner must end on every input.
void read_all(XML_SCANNER& xp) {
    // The result is ignored so that documents with a wrong root are still read on from wherever
    // the check stopped.
    xp.check_root_tag("job_desc");
    char attrs[256], str[64];
    std::string s;
    int i;
    double d;
    uint64_t u;
    bool b;
    for (int n = 0; n < 1000000 && !xp.get_tag(attrs, sizeof attrs); ++n) {
        if (!xp.is_tag) continue;
        // A parse whose name does not match reads nothing, so the names can be tried one after
        // another on the same tag.
        if (xp.parse_int("i", i) || xp.parse_double("d", d) || xp.parse_uint64("u", u) ||
            xp.parse_bool("b", b) || xp.parse_str("s", str, sizeof str) || xp.parse_string("t", s))
            continue;
        if (xp.tag_is("x")) xp.skip_element(xp.tag, false, "test");
    }
}

TEST(XmlScanner, BadInputEnds) {
    const std::string good =
        "<?xml version=\"1.0\"?>\n<job_desc>\n<!-- c --><x><y>1</y><![CDATA[q]]></x>"
        "<i>0x1f</i><d>2.5</d><u>7</u><b/><s>a &amp; b</s><t><![CDATA[t]]></t></job_desc>\n";
    // Every prefix is tried, from the empty one to the whole document, so the input ends once at
    // each position, inside tags, comments and CDATA as well.
    for (size_t n = 0; n <= good.size(); ++n) {
        Doc d(good.substr(0, n));
        read_all(d.xp);
    }
    // The fixed seed gives the same documents on every run, so a failing round can be repeated.
    std::mt19937 rng(12345);
    const std::string alphabet = "<>/!-[]CDATA?xml ibdustx0123&;#\"=\n";
    for (int round = 0; round < 2000; ++round) {
        std::string doc;
        int len = rng() % 600;
        // Odd rounds use arbitrary bytes. Even rounds draw from markup characters, which form tags
        // and comments far more often.
        bool binary = round % 2;
        for (int k = 0; k < len; ++k)
            doc += binary ? (char)(rng() % 256) : alphabet[rng() % alphabet.size()];
        Doc d(doc);
        read_all(d.xp);
    }
}

}  // namespace

namespace {

// Each token's line and column, where its '<' or its first character stands.
TEST(XmlScanner, TokensKnowWhereTheyBegin) {
    Doc d("<?xml?>\n<r>\n  <a x=\"1\">  text\n</a><!-- one\ntwo --> <b/>\n");
    std::vector<std::string> seen;
    ASSERT_TRUE(d.xp.check_root_tag("r"));
    EXPECT_EQ(d.xp.line, 2);
    EXPECT_EQ(d.xp.column, 1);
    char attr[64];
    while (!d.xp.get_tag(attr, sizeof attr))
        seen.push_back(std::string(d.xp.tag) + "@" + std::to_string(d.xp.line) + ":" + std::to_string(d.xp.column));
    EXPECT_EQ(seen, (Tokens{"a@3:3", "text@3:14", "/a@4:1", "b/@5:9"}));
}

TEST(XmlScanner, AnOverlongTokenIsPlacedAndFlagged) {
    // get_tag returns true for an overlong token just as for the end of input, and overflow is
    // what tells them apart. The place is where the token begins, after two blanks.
    Doc d("<r>\n  " + std::string(5000, 'x') + "<a/>");
    ASSERT_TRUE(d.xp.check_root_tag("r"));
    EXPECT_TRUE(d.xp.get_tag());
    EXPECT_TRUE(d.xp.overflow);
    EXPECT_EQ(d.xp.line, 2);
    EXPECT_EQ(d.xp.column, 3);
    Doc end("<r>");
    ASSERT_TRUE(end.xp.check_root_tag("r"));
    EXPECT_TRUE(end.xp.get_tag());
    EXPECT_FALSE(end.xp.overflow);
}

struct FaultCase {
    std::string doc;  // one element of name v
    PARSE_FAULT fault;
    // The token or value that caused the fault, or an empty string where there is none to show.
    std::string text;
};

// Why an element's value did not read, for the text and the number forms.
TEST(XmlScanner, AFailedValueSaysWhy) {
    // A comment within the text makes two pieces, and the second one, "b", is reported. The 300
    // letters do not fit the 256-byte buffer below, and the length 10 keeps the NUL inside its
    // document.
    const FaultCase cases[] = {
        {"<v>a b</w>", FAULT_BAD_CLOSE, "/w"},
        {"<v>a <!-- c --> b</v>", FAULT_SPLIT, "b"},
        {"<v>a<x/></v>", FAULT_BAD_CLOSE, "x/"},
        {"<v><x/></v>", FAULT_NOT_VALUE, "x/"},
        {"<v>" + std::string(300, 'a') + "</v>", FAULT_TOO_LONG, ""},
        {std::string("<v>a\0b</v>", 10), FAULT_END, ""},
        {"<v>a", FAULT_END, ""},
    };
    for (const FaultCase& c : cases) {
        Doc d(c.doc);
        ASSERT_FALSE(d.xp.get_tag());
        char buf[256];
        EXPECT_FALSE(d.xp.parse_str("v", buf, sizeof buf)) << c.doc;
        EXPECT_EQ(d.xp.fault, c.fault) << c.doc;
        EXPECT_EQ(d.xp.fault_text, c.text) << c.doc;
    }
    const FaultCase numbers[] = {
        {"<v>abc</v>", FAULT_BAD_VALUE, "abc"},
        {"<v>1e999</v>", FAULT_BAD_VALUE, "1e999"},
        {"<v>2</w>", FAULT_BAD_CLOSE, "/w"},
    };
    for (const FaultCase& c : numbers) {
        Doc d(c.doc);
        ASSERT_FALSE(d.xp.get_tag());
        // Unlike parse_str, a number is stored only once the closing tag has matched: "<v>2</w>"
        // leaves the 7 in place.
        double v = 7;
        EXPECT_FALSE(d.xp.parse_double("v", v)) << c.doc;
        EXPECT_EQ(d.xp.fault, c.fault) << c.doc;
        EXPECT_EQ(d.xp.fault_text, c.text) << c.doc;
        EXPECT_EQ(v, 7);
    }
    Doc flag("<v>true</v>");
    ASSERT_FALSE(flag.xp.get_tag());
    bool b = false;
    EXPECT_FALSE(flag.xp.parse_bool("v", b));
    EXPECT_EQ(flag.xp.fault, FAULT_BAD_VALUE);
    EXPECT_STREQ(flag.xp.fault_text, "true");
}

}  // namespace
