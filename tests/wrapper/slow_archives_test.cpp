#include "wrapper/archives.h"

#include <gmock/gmock.h>

#include "support/errors.h"
#include "tests/archive/zip_fixture.h"

namespace {

// The move is retried for about five seconds before the job gives up; the
// packed outputs stay in temp.zip for a later run.
TEST(SlowPack, ArchiveThatCannotBeMovedEndsWithStatusOne) {
    TEMP_DIR dir;
    IN_DIR slot(dir.path);
    write_file("out.zip", "<soft_link>no/such/dir/out.zip</soft_link>\n");
    write_file("result.dat", "result");
    ZIP_OUTPUT out;
    out.zip_filename = "out.zip";
    regexp::REGEXP* re = nullptr;
    ASSERT_EQ(regexp::re_comp_w(&re, "\\.dat$"), 0);
    out.zip_patterns = {re};

    // 1: it failed, and the wrapper ends with that
    CHILD_RESULT r = in_child([&] { _exit(pack_outputs(out) == ERR_RENAME ? 1 : 0); });
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, ::testing::EndsWith("failed to rename temp.zip: -109\n"));
    EXPECT_EQ(run("unzip -tqq temp.zip"), 0);
}

}  // namespace
