#include "support/xml.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/errors.h"

int IO_STREAM::next_char() {
    int c = fgetc(file);
    if (c == '\n') {
        line++;
        column = 1;
    } else if (c != EOF) {
        column++;
        if (c == 0) nul_bytes++;
    }
    return c;
}

// Only a '<' is ever pushed back, so the line stays as it is.
void IO_STREAM::unread_char(int c) {
    ungetc(c, file);
    column--;
}

char* IO_STREAM::read_line(char* buf, int len) { return fgets(buf, len, file); }

int IO_STREAM::printf(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = vfprintf(file, format, ap);
    va_end(ap);
    return n;
}

namespace {

enum TOKEN { TOKEN_END, TOKEN_OVERFLOW, TOKEN_COMMENT, TOKEN_TAG, TOKEN_TEXT, TOKEN_CDATA };

constexpr int HELPER_TOKEN_LEN = 256;       // numeric content, closing tags, root tag

// A NUL byte ends the input just as the end of the file does.
bool is_end(int c) { return c == 0 || c == EOF; }

// Bytes above 127 are never white space, whatever the locale says.
bool is_space(int c) { return c >= 0 && c < 128 && isspace(c); }

// Passes over the rest of a comment, up to and including "-->".
TOKEN skip_comment(IO_STREAM* s) {
    int last = 0, before = 0;
    for (;;) {
        int c = s->next_char();
        if (is_end(c)) return TOKEN_END;
        if (c == '>' && last == '-' && before == '-') return TOKEN_COMMENT;
        before = last;
        last = c;
    }
}

// Reads a CDATA section's content into buf. The tag scan used 8 bytes of it,
// so the content and its "]]>" get the remaining len - 8 bytes; what does not
// fit is read and dropped, and then the end is never found.
TOKEN read_cdata(IO_STREAM* s, char* buf, int len) {
    int room = len - 9;
    int n = 0;
    for (;;) {
        int c = s->next_char();
        if (is_end(c)) return TOKEN_END;
        if (n >= room) continue;
        buf[n++] = (char)c;
        // Every earlier '>' was checked, so a first "]]>" can only end here.
        if (c == '>' && n >= 3 && buf[n - 3] == ']' && buf[n - 2] == ']') {
            buf[n - 3] = 0;
            trim_whitespace(buf);
            return TOKEN_CDATA;
        }
    }
}

// Reads a tag after its '<'. The tag's text is its name and every '/' up to
// the '>'; the rest after the first white space is attribute text.
TOKEN scan_tag(IO_STREAM* s, char* buf, int len, char* attr, int attr_len) {
    if (attr_len <= 0) attr = nullptr;
    int n = 0, na = 0;
    bool space = false;
    for (int count = 0;; ++count) {
        int c = s->next_char();
        if (is_end(c)) return TOKEN_END;
        if (c == '>') {
            buf[n] = 0;
            if (attr) attr[na] = 0;
            trim_whitespace(buf);
            return TOKEN_TAG;
        }
        if (is_space(c)) {
            if (space && attr && na < attr_len - 1) attr[na++] = (char)c;
            space = true;
        } else if (c == '/' || !space) {
            if (n >= len - 1) return TOKEN_OVERFLOW;
            buf[n++] = (char)c;
        } else if (attr && na < attr_len - 1) {
            attr[na++] = (char)c;
        }
        if (count == 2 && n == 3 && memcmp(buf, "!--", 3) == 0) return skip_comment(s);
        if (count == 7 && n == 8 && memcmp(buf, "![CDATA[", 8) == 0) return read_cdata(s, buf, len);
    }
}

// Reads character data up to the next '<', which is left in the stream.
// Text that runs to the end of the input is never delivered.
TOKEN read_text(IO_STREAM* s, int first, char* buf, int len) {
    int n = 0;
    for (int c = first;; c = s->next_char()) {
        if (is_end(c)) return TOKEN_END;
        if (c == '<') {
            s->unread_char(c);
            break;
        }
        if (n >= len - 1) return TOKEN_OVERFLOW;
        buf[n++] = (char)c;
    }
    buf[n] = 0;
    trim_whitespace(buf);
    return TOKEN_TEXT;
}

// The one token reader behind every scanner operation; comments are never
// returned. The position of the token's first character goes to *where.
struct POSITION {
    int line, column;
};
TOKEN next_token(IO_STREAM* s, char* buf, int len, char* attr = nullptr, int attr_len = 0,
                 POSITION* where = nullptr) {
    for (;;) {
        int c;
        do c = s->next_char();
        while (is_space(c));
        if (is_end(c)) return TOKEN_END;
        if (where) *where = {s->line, s->column - 1};
        TOKEN t = c == '<' ? scan_tag(s, buf, len, attr, attr_len) : read_text(s, c, buf, len);
        if (t != TOKEN_COMMENT) return t;
    }
}

bool is_closing(const char* token, const char* name) {
    return token[0] == '/' && strcmp(token + 1, name) == 0;
}

// The self-closing form "name/".
bool is_empty_form(const char* tag, const char* name) {
    size_t n = strlen(name);
    return strncmp(tag, name, n) == 0 && tag[n] == '/' && tag[n + 1] == 0;
}

// A parse_* call that matched its element read no value: says why.
bool fail(XML_SCANNER& xp, PARSE_FAULT fault, const char* text = "") {
    xp.fault = fault;
    snprintf(xp.fault_text, sizeof xp.fault_text, "%s", text);
    return false;
}

// The fault of a token that could not be read.
PARSE_FAULT unread_fault(TOKEN t) { return t == TOKEN_OVERFLOW ? FAULT_TOO_LONG : FAULT_END; }

// The closing tag of element `name` must come next.
bool read_closing(XML_SCANNER& xp, const char* name) {
    char buf[HELPER_TOKEN_LEN];
    POSITION where{xp.stream->line, xp.stream->column};
    TOKEN t = next_token(xp.stream, buf, sizeof buf, nullptr, 0, &where);
    xp.token_line = where.line, xp.token_column = where.column;
    if (t == TOKEN_END) return fail(xp, FAULT_END);
    if (t == TOKEN_OVERFLOW) return fail(xp, FAULT_BAD_CLOSE);
    if (t != TOKEN_TAG) return fail(xp, FAULT_SPLIT, buf);
    if (!is_closing(buf, name)) return fail(xp, FAULT_BAD_CLOSE, buf);
    return true;
}

// The first token of an element's content, with where it began.
TOKEN read_content(XML_SCANNER& xp, char* buf, int len) {
    xp.fault = FAULT_NONE;
    POSITION where{xp.stream->line, xp.stream->column};
    TOKEN t = next_token(xp.stream, buf, len, nullptr, 0, &where);
    xp.value_line = xp.token_line = where.line;
    xp.value_column = xp.token_column = where.column;
    return t;
}

// Reads the content of a text element into buf: true with the (decoded)
// text, true with "" for <name></name>, false otherwise.
bool read_text_content(XML_SCANNER& xp, const char* name, char* buf, int len) {
    TOKEN t = read_content(xp, buf, len);
    if (t == TOKEN_END || t == TOKEN_OVERFLOW) return fail(xp, unread_fault(t));
    if (t == TOKEN_TAG) {
        if (!is_closing(buf, name)) return fail(xp, FAULT_NOT_VALUE, buf);
        buf[0] = 0;
        return true;
    }
    if (!read_closing(xp, name)) return false;
    if (t == TOKEN_TEXT) unescape_xml_text(buf);
    return true;
}

// Reads the content of a numeric element: 1 with the text in buf, 0 for
// <name></name>, -1 when the element is not a value.
int read_number_content(XML_SCANNER& xp, const char* name, char* buf) {
    TOKEN t = read_content(xp, buf, HELPER_TOKEN_LEN);
    if (t == TOKEN_END || t == TOKEN_OVERFLOW) return fail(xp, unread_fault(t)), -1;
    if (t == TOKEN_TAG) return is_closing(buf, name) ? 0 : (fail(xp, FAULT_NOT_VALUE, buf), -1);
    return 1;
}

}  // namespace

XML_SCANNER::XML_SCANNER(IO_STREAM* s) : tag{}, is_tag(false), stream(s) {}

bool XML_SCANNER::get_tag(char* attr_buf, int attr_len) {
    // Read into a buffer of our own so that tag stays as it was at the end.
    char buf[XML_TAG_LEN];
    POSITION where;
    TOKEN t = next_token(stream, buf, sizeof buf, attr_buf, attr_len, &where);
    overflow = t == TOKEN_OVERFLOW;
    if (t == TOKEN_END || t == TOKEN_OVERFLOW) {
        // An over-long token is reported where it began.
        if (overflow) line = where.line, column = where.column;
        return true;
    }
    line = where.line;
    column = where.column;
    is_tag = t == TOKEN_TAG;
    buf[XML_TAG_MAX] = 0;
    strcpy(tag, buf);
    return false;
}

bool XML_SCANNER::tag_is(const char* name) const { return strcmp(tag, name) == 0; }

// A UTF-8 byte-order mark, as editors on Windows write one before the
// text; false when the file begins with only a part of one. The mark is no
// character of the text, so the place counts start after it.
static bool skip_byte_order_mark(FILE* f, bool& skipped) {
    skipped = false;
    int c = fgetc(f);
    if (c != 0xEF) {
        if (c != EOF) ungetc(c, f);
        return true;
    }
    skipped = fgetc(f) == 0xBB && fgetc(f) == 0xBF;
    return skipped;
}

bool XML_SCANNER::check_root_tag(const char* name) {
    if (!skip_byte_order_mark(stream->file, byte_order_mark)) return false;
    char buf[HELPER_TOKEN_LEN];
    POSITION where{0, 0};
    TOKEN t = next_token(stream, buf, sizeof buf, nullptr, 0, &where);
    line = where.line, column = where.column;
    if (t == TOKEN_END || t == TOKEN_OVERFLOW) return false;
    is_tag = t == TOKEN_TAG;
    if (!is_tag) return false;
    if (strstr(buf, "?xml")) {
        t = next_token(stream, buf, sizeof buf, nullptr, 0, &where);
        line = where.line, column = where.column;
        if (t == TOKEN_END || t == TOKEN_OVERFLOW) return false;
        is_tag = t == TOKEN_TAG;
        if (!is_tag) return false;
    }
    return strcmp(buf, name) == 0;
}

bool XML_SCANNER::parse_str(const char* name, char* buf, int len) {
    if (is_empty_form(tag, name)) {
        value_line = token_line = line, value_column = token_column = column;
        buf[0] = 0;
        return true;
    }
    if (!tag_is(name)) return false;
    return read_text_content(*this, name, buf, len);
}

bool XML_SCANNER::parse_string(const char* name, std::string& s) {
    if (is_empty_form(tag, name)) {
        value_line = token_line = line, value_column = token_column = column;
        s.clear();
        return true;
    }
    if (!tag_is(name)) return false;
    char* buf = (char*)malloc(XML_STRING_LEN);
    if (!buf) return false;
    bool ok = read_text_content(*this, name, buf, XML_STRING_LEN);
    if (ok) s = buf;
    free(buf);
    return ok;
}

// The frame of the numeric operations: the content converts wholly, errno
// untouched (in range), and the closing tag follows; <name></name> gives 0.
template <class T, class CONVERT>
static bool parse_number(XML_SCANNER& xp, const char* name, T& v, CONVERT convert) {
    char buf[HELPER_TOKEN_LEN];
    int r = read_number_content(xp, name, buf);
    if (r <= 0) {
        if (r == 0) v = 0;
        return r == 0;
    }
    char* end;
    errno = 0;
    T n;
    if (!convert(buf, &end, n) || errno || *end) return fail(xp, FAULT_BAD_VALUE, buf);
    if (!read_closing(xp, name)) return false;
    v = n;
    return true;
}

bool XML_SCANNER::parse_int(const char* name, int& v) {
    return tag_is(name) && parse_number(*this, name, v, [](const char* b, char** end, int& n) {
        long l = strtol(b, end, 0);
        n = (int)l;
        return l >= INT_MIN && l <= INT_MAX;
    });
}

bool XML_SCANNER::parse_double(const char* name, double& v) {
    return tag_is(name) && parse_number(*this, name, v, [](const char* b, char** end, double& n) {
        n = strtod(b, end);
        return true;
    });
}

bool XML_SCANNER::parse_uint64(const char* name, uint64_t& v) {
    return tag_is(name) && parse_number(*this, name, v, [](const char* b, char** end, uint64_t& n) {
        n = strtoull(b, end, 0);
        return true;
    });
}

bool XML_SCANNER::parse_bool(const char* name, bool& v) {
    if (is_empty_form(tag, name)) {
        value_line = token_line = line, value_column = token_column = column;
        v = true;
        return true;
    }
    if (!tag_is(name)) return false;
    char buf[HELPER_TOKEN_LEN];
    int r = read_number_content(*this, name, buf);
    if (r < 0) return false;
    if (r == 0) return fail(*this, FAULT_BAD_VALUE);  // <name></name> is no flag
    char* end;
    long n = strtol(buf, &end, 0);
    if (*end) return fail(*this, FAULT_BAD_VALUE, buf);
    if (!read_closing(*this, name)) return false;
    v = n != 0;
    return true;
}

// Iterative, with the names of the open elements on a heap stack, so that a
// deeply nested document cannot overflow the call stack. A closing tag ends
// only the innermost open element, and only when it names it; other closing
// and self-closing tags are passed over.
void XML_SCANNER::skip_element(const char* tag_text, bool verbose, const char* where) {
    if (verbose) fprintf(stderr, "Unrecognized XML tag '<%s>' in %s; skipping\n", tag_text, where);
    if (strchr(tag_text, '/')) return;
    std::vector<std::string> open{tag_text};
    char buf[HELPER_TOKEN_LEN];
    for (;;) {
        int c = stream->next_char();
        if (is_end(c)) return;
        if (c != '<') continue;
        // An over-long tag is abandoned and the rest of it read as text;
        // comments and CDATA sections are passed over.
        TOKEN t = scan_tag(stream, buf, sizeof buf, nullptr, 0);
        if (t == TOKEN_END) return;
        if (t != TOKEN_TAG) continue;
        // Names count by their first XML_TAG_MAX characters, as get_tag
        // delivers them, so a cut start tag still finds its end tag.
        if (buf[0] == '/' && strlen(buf) > XML_TAG_MAX + 1) buf[XML_TAG_MAX + 1] = 0;
        if (is_closing(buf, open.back().c_str())) {
            open.pop_back();
            if (open.empty()) return;
        } else if (!strchr(buf, '/')) {
            open.emplace_back(buf, std::min<size_t>(strlen(buf), XML_TAG_MAX));
        }
    }
}

void trim_whitespace(char* s) {
    auto space = [](char c) { return is_space((unsigned char)c); };
    char* p = s;
    while (space(*p)) ++p;
    if (p != s) memmove(s, p, strlen(p) + 1);
    size_t n = strlen(s);
    while (n > 0 && space(s[n - 1])) s[--n] = 0;
}

void escape_xml_text(const char* in, char* out, int len) {
    int n = 0;
    for (const unsigned char* p = (const unsigned char*)in; *p; ++p) {
        unsigned c = *p;
        if (c == '<') {
            memcpy(out + n, "&lt;", 4);
            n += 4;
        } else if (c == '&') {
            memcpy(out + n, "&amp;", 5);
            n += 5;
        } else if (c >= 32 && c <= 127) {
            out[n++] = (char)c;
        } else if (c >= 128 || c == '\t' || c == '\n' || c == '\r') {
            n += snprintf(out + n, len - n, "&#%u;", c);
        }
        if (n > len - 8) break;
    }
    out[n] = 0;
}

void unescape_xml_text(char* s) {
    static const struct { const char* text; char c; } named[] = {
        {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&amp;", '&'},
    };
    char* w = s;
    const char* r = s;
    while (*r) {
        if (*r != '&') {
            *w++ = *r++;
            continue;
        }
        if (r[1] == '#') {
            // The low eight bits of a decimal reference; decoding goes on
            // after the next ';' or, without one, after the digits.
            *w++ = (char)(strtol(r + 2, nullptr, 10) & 0xff);
            const char* semi = strchr(r + 2, ';');
            r = semi ? semi + 1 : r + 2 + strspn(r + 2, "0123456789");
            continue;
        }
        bool decoded = false;
        for (const auto& e : named) {
            size_t n = strlen(e.text);
            if (strncmp(r, e.text, n) == 0) {
                *w++ = e.c;
                r += n;
                decoded = true;
                break;
            }
        }
        if (!decoded) *w++ = *r++;
    }
    *w = 0;
}

bool find_element_text(const char* text, const char* start_tag, char* out, int len) {
    const char* p = strstr(text, start_tag);
    if (!p) return false;
    p = strchr(p, '>');
    if (!p) return false;
    ++p;
    const char* q = strchr(p, '<');
    if (!q) return false;
    size_t n = q - p;
    if (n > (size_t)(len - 1)) n = len - 1;
    memcpy(out, p, n);
    out[n] = 0;
    trim_whitespace(out);
    unescape_xml_text(out);
    return true;
}

bool find_element_string(const char* text, const char* start_tag, std::string& s) {
    char buf[1024];
    if (!find_element_text(text, start_tag, buf, sizeof buf)) return false;
    s = buf;
    return true;
}

bool find_element_bool(const char* text, const char* name, bool& v) {
    if (!strstr(text, name)) return false;
    std::string n = name;
    if (strstr(text, ("<" + n + "/>").c_str()) || strstr(text, ("<" + n + " />").c_str())) {
        v = true;
        return true;
    }
    std::string start = "<" + n + ">";
    const char* p = strstr(text, start.c_str());
    if (!p) return false;
    errno = 0;
    long x = strtol(p + start.size(), nullptr, 0);
    if (errno) return false;
    v = x != 0;
    return true;
}

void find_attribute(const char* attrs, const char* name, char* out, int len) {
    out[0] = 0;
    const char* p = strstr(attrs, name);
    if (!p) return;
    p = strchr(p, '"');
    if (!p) return;
    ++p;
    const char* q = strchr(p, '"');
    if (!q) return;
    size_t n = q - p;
    if (n > (size_t)(len - 1)) n = len - 1;
    memcpy(out, p, n);
    out[n] = 0;
}

// Gathered in a string, which grows by doubling: appending each piece to a
// C string would measure and copy the whole text again for every piece, and
// project preferences of megabytes would take minutes.
int capture_element(FILE* f, const char* name, char** out) {
    std::string text = std::string("<") + name + ">\n";
    std::string end = std::string("</") + name + ">";
    char piece[256];
    while (fgets(piece, sizeof piece, f)) {
        // The closing tag's line is replaced by the closing tag alone.
        if (!strstr(piece, end.c_str())) {
            text += piece;
            continue;
        }
        text += end + "\n";
        char* copy = strdup(text.c_str());
        if (!copy) return ERR_MALLOC;
        *out = copy;
        return 0;
    }
    return ERR_XML_SYNTAX;
}

int append_grow(char** acc, const char* s) {
    size_t have = *acc ? strlen(*acc) : 0;
    size_t add = strlen(s);
    char* p = (char*)realloc(*acc, have + add + 1);
    if (!p) return ERR_MALLOC;
    memcpy(p + have, s, add + 1);
    *acc = p;
    return 0;
}
