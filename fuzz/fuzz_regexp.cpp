// The regular-expression compiler and matcher: the input is a pattern, a
// NUL byte, a subject, a NUL byte and a substitution template (the missing
// parts are empty).
#include <string>

#include "archive/regexp.h"
#include "fuzz_input.h"

using namespace regexp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    input.append(2, '\0');
    const char* pattern = input.c_str();
    const char* subject = pattern + strlen(pattern) + 1;
    const char* tmpl = subject + strlen(subject) + 1;
    if (tmpl > input.c_str() + input.size()) tmpl = "";
    REGEXP* re = nullptr;
    char text[128];
    int rc = re_comp_w(&re, pattern);
    if (rc) {
        re_error_text(rc, nullptr, text, sizeof text);
        return 0;
    }
    REGMATCH slots[10];
    regexec(re, subject, 10, slots);
    re_nsubexp(re);
    char* out = nullptr;
    if (regsub_alloc(re, subject, tmpl, &out) == 1) free(out);
    re_error_text(-1, re, text, sizeof text);
    re_free(re);
    return 0;
}
