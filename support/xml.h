// The small pull tokenizer with which every XML document is read, the
// stream it reads from and record writers print to, and the text helpers
// that work on whole lines or buffers.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

constexpr int XML_TAG_LEN = 4096;  // the scanner's token buffer
constexpr int XML_TAG_MAX = 246;   // get_tag cuts every token to this length

// A character stream over a stdio file. It owns nothing and keeps no buffer
// of its own (one pushed-back character aside), so callers may mix scanner
// calls with direct line reads on the same FILE.
struct IO_STREAM {
    FILE* file = nullptr;

    void attach_file(FILE* f) { file = f; }
    int next_char();
    void unread_char(int c);
    char* read_line(char* buf, int len);
    int printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
};

struct XML_SCANNER {
    char tag[XML_TAG_LEN];
    bool is_tag;
    IO_STREAM* stream;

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
