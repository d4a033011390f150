// Reading records from text and writing them to text, for the record tests.
#pragma once

#include <cstdio>
#include <string>

#include "support/xml.h"
#include "tests/testing.h"

// Runs parse(scanner) over text, with the scanner just past the first tag
// (the record's start tag), as the record's owner would call it.
template <class F>
int parse_text(const std::string& text, F parse) {
    FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    if (!f) return 1;
    IO_STREAM in;
    in.attach_file(f);
    XML_SCANNER xp(&in);
    int retval = xp.get_tag() ? 1 : parse(xp);
    fclose(f);
    return retval;
}

// What write(stream) printed.
template <class F>
std::string write_text(F write) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    IO_STREAM out;
    out.attach_file(f);
    write(out);
    fclose(f);
    std::string s(buf, len);
    free(buf);
    return s;
}

inline std::string read_fixture(const std::string& name) { return read_file(TAMSO_FIXTURES "/" + name); }
