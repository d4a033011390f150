// The XML scanner: a walk over a document that offers every tag to every
// parse_* operation under its own name, or skips the element, chosen by the
// input's first byte and the tag's length; then the find_* helpers and the
// text helpers over the raw bytes.
#include <string>

#include "fuzz_input.h"
#include "support/xml.h"

static void walk(FILE* f, uint8_t mode) {
    IO_STREAM stream;
    stream.attach_file(f);
    XML_SCANNER xp(&stream);
    if (mode & 0x80) xp.check_root_tag("job_desc");
    char attrs[256];
    for (;;) {
        bool end = mode & 0x40 ? xp.get_tag(attrs, sizeof attrs) : xp.get_tag();
        if (end) break;
        if (!xp.is_tag) continue;
        std::string name = xp.tag;
        if (!name.empty() && name.back() == '/') name.pop_back();
        char buf[64];
        std::string s;
        int i;
        double d;
        uint64_t u;
        bool b;
        switch ((mode + name.size()) % 7) {
        case 0: xp.parse_str(name.c_str(), buf, sizeof buf); break;
        case 1: xp.parse_string(name.c_str(), s); break;
        case 2: xp.parse_int(name.c_str(), i); break;
        case 3: xp.parse_double(name.c_str(), d); break;
        case 4: xp.parse_uint64(name.c_str(), u); break;
        case 5: xp.parse_bool(name.c_str(), b); break;
        default: xp.skip_element(xp.tag, false, "fuzz"); break;
        }
    }
}

static void raw_helpers(const std::string& text) {
    const char* t = text.c_str();
    char out[64];
    std::string s;
    bool b;
    find_element_text(t, "<a>", out, sizeof out);
    find_element_text(t, "<soft_link>", out, 1);
    find_element_string(t, "<a>", s);
    find_element_bool(t, "a", b);
    find_attribute(t, "name", out, sizeof out);
    std::string copy = text;
    trim_whitespace(copy.data());
    unescape_xml_text(copy.data());
    char escaped[256];
    escape_xml_text(t, escaped, sizeof escaped);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    FILE* f = input_file(data + 1, size - 1);
    if (f) {
        walk(f, data[0]);
        rewind(f);
        char* captured = nullptr;
        if (capture_element(f, "a", &captured) == 0) free(captured);
        fclose(f);
    }
    raw_helpers(std::string(reinterpret_cast<const char*>(data), size).c_str());
    return 0;
}
