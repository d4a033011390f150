#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "support/errors.h"
#include "support/files.h"
#include "support/procs.h"
#include "support/shared.h"
#include "tests/testing.h"

// A directory cannot be unlinked, not even by root: a file that really
// cannot be deleted.
TEST(SlowDeleteFile, GivesUpAfterFiveSecondsAndRecordsThePath) {
    TEMP_DIR dir("slow-files");
    std::string stuck = dir / "stuck";
    ASSERT_EQ(mkdir(stuck.c_str(), 0755), 0);
    write_file(stuck + "/inside", "x");
    tamso_failed_file[0] = 0;

    double start = wall_clock_time();
    EXPECT_EQ(tamso_delete_file(stuck.c_str()), ERR_UNLINK);
    double took = wall_clock_time() - start;
    EXPECT_GE(took, 4.9);
    EXPECT_LT(took, 12);
    EXPECT_STREQ(tamso_failed_file, stuck.c_str());
    EXPECT_TRUE(tamso_file_exists(stuck.c_str()));
}

TEST(SlowRename, MissingSourceGivesUpWithoutRecordingThePath) {
    TEMP_DIR dir("slow-files");
    std::string missing = dir / "missing";
    strcpy(tamso_failed_file, "untouched");

    double start = wall_clock_time();
    EXPECT_EQ(tamso_rename(missing.c_str(), (dir / "new").c_str()), ERR_RENAME);
    double took = wall_clock_time() - start;
    EXPECT_GE(took, 4.9);
    EXPECT_LT(took, 12);
    EXPECT_STREQ(tamso_failed_file, "untouched");
}
