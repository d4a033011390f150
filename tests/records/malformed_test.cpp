// Every record parser over cut documents and random bytes: a status, never a
// crash, and no text field left without its terminating NUL.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "records/host.h"
#include "records/prefs.h"
#include "records/proxy.h"
#include "support/errors.h"
#include "tests/records/record_io.h"

namespace {

template <size_t N>
void expect_terminated(const char (&field)[N]) {
    EXPECT_LT(strnlen(field, N), N);
}

int parse_any(const char* kind, const std::string& text) {
    if (!strcmp(kind, "host")) {
        HOST_INFO host;
        int retval = parse_text(text, [&](XML_SCANNER& xp) { return host.parse(xp, false); });
        expect_terminated(host.p_vendor);
        expect_terminated(host.p_features);
        expect_terminated(host.host_cpid);
        EXPECT_LE(host.num_opencl_cpu_platforms, MAX_OPENCL_CPU_PLATFORMS);
        return retval;
    }
    if (!strcmp(kind, "prefs")) {
        GLOBAL_PREFS prefs;
        GLOBAL_PREFS_MASK mask;
        bool found;
        int retval = parse_text(text, [&](XML_SCANNER& xp) { return prefs.parse(xp, "home", found, mask); });
        expect_terminated(prefs.source_project);
        expect_terminated(prefs.source_scheduler);
        return retval;
    }
    PROXY_INFO proxy;
    int retval = parse_text(text, [&](XML_SCANNER& xp) { return proxy.parse(xp); });
    expect_terminated(proxy.http_server_name);
    expect_terminated(proxy.http_user_passwd);
    return retval;
}

struct Fixture {
    const char* kind;
    const char* file;
};

const Fixture fixtures[] = {
    {"host", "records/host_in.xml"},
    {"prefs", "records/prefs_in.xml"},
    {"proxy", "records/proxy_in.xml"},
};

TEST(RecordParsers, EveryCutDocumentFails) {
    for (const Fixture& f : fixtures) {
        std::string text = read_fixture(f.file);
        // The parse of prefs_in.xml for venue "home" ends at that venue's end tag.
        size_t end = strcmp(f.kind, "prefs") ? text.rfind('>') + 1 : text.rfind("</venue>") + 8;
        for (size_t n = text.find('>') + 1; n < end; n++) {
            SCOPED_TRACE(std::string(f.kind) + " cut at " + std::to_string(n));
            EXPECT_EQ(ERR_XML_SYNTAX, parse_any(f.kind, text.substr(0, n)));
        }
        EXPECT_EQ(0, parse_any(f.kind, text.substr(0, end)));
        EXPECT_EQ(0, parse_any(f.kind, text));
    }
}

TEST(RecordParsers, RandomBytesNeverCrash) {
    std::mt19937 rng(12345);
    const std::string alphabet = "<>/ =\"abcdefghijklmnopqrstuvwxyz_0123456789.-&;#!?[]\n\x80\xff";
    for (const Fixture& f : fixtures) {
        std::string seed = read_fixture(f.file);
        for (int round = 0; round < 300; round++) {
            std::string text = seed;
            // Mutate a copy of the fixture, so that the parsers get past the
            // first few tags; every fifth round is pure noise.
            if (round % 5 == 0) text.assign(1 + rng() % 2000, ' ');
            int changes = 1 + rng() % 40;
            for (int i = 0; i < changes; i++) {
                char c = (round % 7 == 0) ? (char)(rng() % 256) : alphabet[rng() % alphabet.size()];
                text[rng() % text.size()] = c;
            }
            int retval = parse_any(f.kind, text);
            // 1: the mutation removed the record's start tag.
            EXPECT_TRUE(retval == 0 || retval == ERR_XML_SYNTAX || retval == 1) << retval;
        }
    }
}

}  // namespace
