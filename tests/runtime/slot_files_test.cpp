/*
 * Checks is_slot_file against a table of names and expected answers; the near misses job.xml.bak,
 * stderr and tamso, and the empty name, must be refused, so resembling a slot file's name is not
 * enough.
 */
#include "runtime/slot_files.h"

#include <gtest/gtest.h>

namespace {

TEST(SlotFiles, TheFilesThatSteerTheJobAreKnownByName) {
    struct CASE {
        const char* name;
        bool kept;
    } cases[] = {
        {"job.xml", true},          {"init_data.xml", true},   {"stderr.txt", true},
        {"stdout.old", true},       {"tamso_lockfile", true},  {"tamso_ufr_result", true},
        {"wrapper_checkpoint.txt", true}, {"initial_file_list_temp", true}, {"temp.zip", true},
        {"result.txt", false},      {"job.xml.bak", false},    {"stderr", false},
        {"", false},                {"tamso", false},
    };
    for (const CASE& c : cases) EXPECT_EQ(is_slot_file(c.name), c.kept) << c.name;
}

}  // namespace
