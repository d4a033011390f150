#include "runtime/filenames.h"

#include <algorithm>
#include <cstdio>

#include "support/basics.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/str.h"
#include "support/xml.h"

// The first line of a possible soft-link file, of which only the first 511
// characters count; false when the name is a symbolic link or cannot be
// opened, since then the name stands for itself.
static bool read_first_line(const char* logical_name, char (&line)[SOFT_LINK_LINE_LEN + 1]) {
    if (is_symbolic_link(logical_name)) return false;
    FILE* f = tamso_fopen(logical_name, "r");
    if (!f) return false;
    if (!fgets(line, sizeof line, f)) line[0] = 0;
    fclose(f);
    return true;
}

int tamso_resolve_filename(const char* logical_name, char* physical_name, int len) {
    if (!logical_name) return ERR_NULL;
    strlcpy(physical_name, logical_name, static_cast<size_t>(len));
    char line[SOFT_LINK_LINE_LEN + 1];
    if (!read_first_line(logical_name, line)) return 0;
    if (!find_element_text(line, "<soft_link>", physical_name, len)) {
        strlcpy(physical_name, logical_name, static_cast<size_t>(len));
    }
    return 0;
}

int tamso_resolve_filename(const char* logical_name, std::string& physical_name) {
    if (!logical_name) return ERR_NULL;
    physical_name = logical_name;
    char line[SOFT_LINK_LINE_LEN + 1];
    if (!read_first_line(logical_name, line)) return 0;
    std::string target;
    if (find_element_string(line, "<soft_link>", target)) physical_name = target;
    return 0;
}

bool is_soft_link_text(const std::string& head) {
    // as far as the line reader would go: through the newline, or the limit
    size_t end = head.find('\n');
    end = end == std::string::npos ? head.size() : end + 1;
    std::string line = head.substr(0, std::min(end, SOFT_LINK_LINE_LEN));
    std::string target;
    return find_element_string(line.c_str(), "<soft_link>", target);
}
