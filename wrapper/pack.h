// The job's output archive: which files go into it.
#pragma once

#include <string>
#include <vector>

#include "archive/regexp.h"

struct XML_SCANNER;

struct ZIP_OUTPUT {
    std::string zip_filename;           // logical name; empty: no output archive
    std::vector<regexp::REGEXP*> zip_patterns;  // in file order over all zip_output elements
};
extern ZIP_OUTPUT zip_output;

// Reads a zip_output element: 0 at its closing tag, ERR_XML_SYNTAX at the
// end of the input. Ends the process with status 1 when a pattern does not
// compile.
int read_zip_output(XML_SCANNER& xp);
