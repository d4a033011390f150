#include "wrapper/pack.h"

#include <cstdio>
#include <cstdlib>

#include "support/errors.h"
#include "support/shared.h"
#include "support/xml.h"

ZIP_OUTPUT zip_output;

// Ends the process with status 1 when the pattern does not compile: a job
// whose outputs cannot be selected must not run.
static void add_pattern(const char* pattern) {
    regexp::REGEXP* re = nullptr;
    int rc = regexp::re_comp_w(&re, pattern);
    if (rc) {
        fprintf(stderr, "re_comp_w() failed: %d\n", rc);
        exit(1);
    }
    zip_output.zip_patterns.push_back(re);
}

int read_zip_output(XML_SCANNER& xp) {
    char pattern[256];
    while (!xp.get_tag()) {
        if (xp.is_tag) {
            if (xp.tag_is("/zip_output")) return 0;
            if (xp.parse_string("zipfilename", zip_output.zip_filename)) continue;
            if (xp.parse_str("filename", pattern, sizeof pattern)) {
                add_pattern(pattern);
                continue;
            }
        }
        char prefix[256];
        fprintf(stderr, "%s unexpected tag in job.xml: %s\n", tamso_msg_prefix(prefix, sizeof prefix), xp.tag);
    }
    return ERR_XML_SYNTAX;
}
