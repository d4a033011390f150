// The small pull tokenizer with which every XML document is read, the
// stream it reads from and record writers print to, and the text helpers
// that work on whole lines or buffers.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

constexpr int XML_TAG_LEN = 4096;  // the scanner's token buffer
constexpr int XML_TAG_MAX = 246;   // get_tag cuts every token to this length
constexpr int XML_STRING_LEN = 262144;  // parse_string's buffer

// A character stream over a stdio file. It owns nothing and keeps no buffer
// of its own (one pushed-back character aside), so callers may mix scanner
// calls with direct line reads on the same FILE.
struct IO_STREAM {
    FILE* file = nullptr;
    // Where the next character comes from, counted from 1, so that a reader
    // can say where in the file a problem lies. Only characters read through
    // next_char are counted.
    int line = 1;
    int column = 1;
    int nul_bytes = 0;  // NUL bytes read, each of which ended a token

    void attach_file(FILE* f) { file = f; }
    int next_char();
    void unread_char(int c);
    char* read_line(char* buf, int len);
    int printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
};

// Why the last parse_* call that matched its element read no value.
enum PARSE_FAULT {
    FAULT_NONE,
    FAULT_END,        // the input ended, or a NUL byte ended the value
    FAULT_TOO_LONG,   // the value does not fit its buffer
    FAULT_NOT_VALUE,  // an element inside, where the value belongs
    FAULT_BAD_VALUE,  // not a number of the element's kind
    FAULT_BAD_CLOSE,  // another tag where the element's closing tag belongs
    FAULT_SPLIT,      // more text there: a comment or CDATA section inside the value
};

struct XML_SCANNER {
    char tag[XML_TAG_LEN];
    bool is_tag;
    IO_STREAM* stream;
    // Where the current token (from get_tag) begins: its '<' or its first
    // character of text.
    int line = 0;
    int column = 0;
    // Set by get_tag when it returns true because a token did not fit.
    bool overflow = false;
    // Set by a parse_* call that matched its element and read no value,
    // with the offending token (cut to 255 characters) in fault_text.
    PARSE_FAULT fault = FAULT_NONE;
    char fault_text[256] = "";
    // Set by check_root_tag when a UTF-8 byte-order mark stood before the
    // document; it is skipped.
    bool byte_order_mark = false;
    // Where the content of the element the last parse_* call matched began,
    // and where the last token it read began (the offending one after a
    // fault), so that a reader can point at the value rather than its tag.
    int value_line = 0, value_column = 0;
    int token_line = 0, token_column = 0;

    explicit XML_SCANNER(IO_STREAM* s);

    // True at the end of the document (end of input or an over-long token).
    bool get_tag(char* attr_buf = nullptr, int attr_len = 0);
    bool tag_is(const char* name) const;
    bool check_root_tag(const char* name);
    bool parse_str(const char* name, char* buf, int len);
    bool parse_string(const char* name, std::string& s);
    bool parse_int(const char* name, int& v);
    bool parse_double(const char* name, double& v);
    bool parse_uint64(const char* name, uint64_t& v);
    bool parse_bool(const char* name, bool& v);
    void skip_element(const char* tag_text, bool verbose, const char* where);
};

void trim_whitespace(char* s);
void escape_xml_text(const char* in, char* out, int len);
void unescape_xml_text(char* s);
bool find_element_text(const char* text, const char* start_tag, char* out, int len);
bool find_element_string(const char* text, const char* start_tag, std::string& s);
bool find_element_bool(const char* text, const char* name, bool& v);
void find_attribute(const char* attrs, const char* name, char* out, int len);
int capture_element(FILE* f, const char* name, char** out);
int append_grow(char** acc, const char* s);
