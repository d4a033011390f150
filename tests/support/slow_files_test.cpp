#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "support/basics.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/procs.h"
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

// Across file systems the move falls back to mv, which without -T would
// move the file into a directory standing under the new name and succeed.
TEST(SlowRename, DirectoryUnderTheNewNameIsAnErrorAcrossFileSystems) {
    TEMP_DIR here("slow-files"), there("slow-files", "/dev/shm");
    struct stat a, b;
    if (stat(here.path.c_str(), &a) != 0 || stat(there.path.c_str(), &b) != 0 || a.st_dev == b.st_dev)
        GTEST_SKIP() << "/tmp and /dev/shm are not two file systems here";
    std::string old_path = here / "out.zip", new_path = there / "out.zip";
    ASSERT_TRUE(write_file(old_path, "archive"));
    ASSERT_EQ(mkdir(new_path.c_str(), 0755), 0);

    EXPECT_EQ(tamso_rename(old_path.c_str(), new_path.c_str()), ERR_RENAME);
    EXPECT_TRUE(std::filesystem::is_empty(new_path));
    EXPECT_EQ(read_file(old_path), "archive");
}

// The rename is retried as every rename is; when it still fails, the
// temporary goes and what stood under the name stays.
TEST(SlowReplaceFile, ADirectoryUnderTheNameIsAnErrorAndTheTemporaryGoes) {
    TEMP_DIR dir("slow-files");
    std::string target = dir / "list", temp = dir / "list_temp";
    ASSERT_TRUE(write_file(target + "/inside", "kept"));
    EXPECT_EQ(tamso_replace_file(target.c_str(), temp.c_str(), "a\n"), ERR_RENAME);
    EXPECT_FALSE(tamso_file_exists(temp.c_str()));
    EXPECT_EQ(read_file(target + "/inside"), "kept");
}
