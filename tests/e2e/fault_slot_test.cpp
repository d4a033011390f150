// Inputs that would take over the slot, refused before anything runs: input
// archives whose members would replace the files that steer the job, lead
// its files out of the slot or fill the disk, and directories standing
// where the wrapper and the runtime keep their own files.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "tests/archive/zip_fixture.h"
#include "tests/e2e/e2e.h"

namespace {

const std::string UNZIP_IN = "<unzip_input>\n<zipfilename>in.zip</zipfilename>\n</unzip_input>\n";
const std::string KEPT = "a file that the wrapper, the runtime or the client keeps in the slot";

// Lines the wrapper writes before its log is open reach the client's own
// record of the process; later ones reach stderr.txt.
std::string said(const E2E_RUN& r) { return r.output + r.stderr_txt(); }

struct REFUSAL_CASE {
    const char* name;
    std::vector<ZIP_MEMBER> members;
    std::string line;  // the line that names the member
};

class HostileInput : public testing::TestWithParam<REFUSAL_CASE> {};

// The job must not start: no task ran, the runtime never started, the slot
// was given back (no lock file), the archive is kept and nothing of it is in the slot or where it points.
TEST_P(HostileInput, IsRefusedAndLeavesNothing) {
    const REFUSAL_CASE& c = GetParam();
    E2E_JOB j(job(task(app("--write ran.txt yes")) + UNZIP_IN));
    write_zip(j.dir + "/in.zip", c.members);
    E2E_RUN r = run_job(j);
    EXPECT_EQ(r.exit_status, 1) << said(r);
    EXPECT_NE(said(r).find(c.line + "\ntamso_unzip() error: 1\n"), std::string::npos) << said(r);
    EXPECT_FALSE(r.has("ran.txt"));
    EXPECT_FALSE(r.has("tamso_lockfile"));
    EXPECT_FALSE(r.has("tamso_finish_called"));
    EXPECT_TRUE(r.has("in.zip"));
    EXPECT_EQ(r.file("job.xml"), read_file(j.dir + "/job.xml"));
    EXPECT_FALSE(r.has("ok.txt"));
}

// Where a soft-link file of an archive points, outside any slot.
const std::string OUTSIDE = "/tmp/tamso-e2e-escaped-" + std::to_string(getpid());

INSTANTIATE_TEST_SUITE_P(
    E2E, HostileInput,
    testing::Values(
        REFUSAL_CASE{"init_data",
                     {{"ok.txt", "fine"}, {"init_data.xml", "<app_init_data>\n</app_init_data>\n"}},
                     "can't unpack in.zip: member init_data.xml replaces or shadows " + KEPT},
        REFUSAL_CASE{"log_directory", {{"ok.txt", "fine"}, {"stderr.txt/", ""}},
                     "can't unpack in.zip: member stderr.txt/ replaces or shadows " + KEPT},
        REFUSAL_CASE{"job_directory", {{"job.xml/x", "x"}},
                     "can't unpack in.zip: member job.xml/x replaces or shadows " + KEPT},
        REFUSAL_CASE{"lock_directory", {{"tamso_lockfile/", ""}},
                     "can't unpack in.zip: member tamso_lockfile/ replaces or shadows " + KEPT},
        REFUSAL_CASE{"the_archive_itself", {{"ok.txt", "fine"}, {"in.zip", "other"}},
                     "can't unpack in.zip: member in.zip replaces or shadows the archive being unpacked"},
        REFUSAL_CASE{"soft_link_file", {{"ok.txt", "fine"}, {"out.txt", "<soft_link>" + OUTSIDE + "</soft_link>\n"}},
                     "can't unpack in.zip: member out.txt is a soft-link file"},
        REFUSAL_CASE{"symbolic_link", {{"ok.txt", "fine"}, {"data", "ok.txt", true}},
                     "can't unpack in.zip: member data is a symbolic link"}),
    [](const testing::TestParamInfo<REFUSAL_CASE>& i) { return i.param.name; });

// A soft-link file in an archive would send a task's standard output out of
// the slot; refused, the task never writes there.
TEST(HostileInputSoftLink, NothingIsWrittenWhereItPoints) {
    unlink(OUTSIDE.c_str());
    E2E_JOB j(job(task(app("--print-args") + "<stdout_filename>out.txt</stdout_filename>") + UNZIP_IN));
    write_zip(j.dir + "/in.zip", {{"out.txt", "<soft_link>" + OUTSIDE + "</soft_link>\n"}});
    E2E_RUN r = run_job(j);
    EXPECT_EQ(r.exit_status, 1) << said(r);
    struct stat st;
    EXPECT_NE(lstat(OUTSIDE.c_str(), &st), 0);
}

// A 1000-byte bound: a member of 3 MB of zeros, some kilobytes packed,
// stops the extraction; the first member goes too.
TEST(DiskBound, StopsTheExtractionAndRemovesWhatItWrote) {
    E2E_JOB j(job(task(app("--write ran.txt yes")) + UNZIP_IN));
    write_zip(j.dir + "/in.zip", {{"small.txt", "fine"}, {"zeros", std::string(3 << 20, '\0')}});
    E2E_RUN r = run_job(j, {"--init", "rsc_disk_bound=1000"});
    EXPECT_EQ(r.exit_status, 1) << said(r);
    EXPECT_NE(said(r).find("can't unpack in.zip: it would pass the job's disk bound of 1000 bytes\n"
                           "tamso_unzip() error: 80\n"),
              std::string::npos)
        << said(r);
    EXPECT_FALSE(r.has("zeros"));
    EXPECT_FALSE(r.has("small.txt"));
    EXPECT_FALSE(r.has("ran.txt"));
    EXPECT_TRUE(r.has("in.zip"));
}

TEST(DiskBound, AnArchiveWithinItIsUnpacked) {
    E2E_JOB j(job(task(app("--write ran.txt yes")) + UNZIP_IN));
    write_zip(j.dir + "/in.zip", {{"small.txt", "fine"}, {"zeros", std::string(3 << 20, '\0')}});
    E2E_RUN r = run_job(j, {"--init", "rsc_disk_bound=4000000"});
    EXPECT_EQ(r.exit_status, 0) << said(r);
    EXPECT_EQ(r.file("zeros").size(), size_t(3 << 20));
    EXPECT_TRUE(r.has("ran.txt"));
    EXPECT_FALSE(r.has("in.zip"));
}

struct OWN_FILE_CASE {
    const char* name;
    const char* directory;  // made in the job folder, so it stands in the slot
    std::string line;
};

class DirectoryInPlaceOfOwnFile : public testing::TestWithParam<OWN_FILE_CASE> {};

// A directory where the wrapper or the runtime keeps a file of its own is
// an error at once, with status 1: never a log that is missing, a lock that
// is waited for, a list or an archive that seems to be there.
TEST_P(DirectoryInPlaceOfOwnFile, EndsTheWrapperWithStatusOne) {
    const OWN_FILE_CASE& c = GetParam();
    E2E_JOB j(job(task(app("--write result.dat yes")) +
                  "<zip_output>\n<zipfilename>out.zip</zipfilename>\n<filename>\\.dat$</filename>\n</zip_output>\n"));
    ASSERT_EQ(mkdir((j.dir + "/" + c.directory).c_str(), 0755), 0);
    E2E_RUN r = run_job(j);
    EXPECT_EQ(r.exit_status, 1) << said(r);
    EXPECT_NE(said(r).find(c.line), std::string::npos) << said(r);
    EXPECT_LT(r.elapsed(), 30);
    EXPECT_FALSE(r.has("tamso_finish_called"));
}

INSTANTIATE_TEST_SUITE_P(
    E2E, DirectoryInPlaceOfOwnFile,
    testing::Values(OWN_FILE_CASE{"log", "stderr.txt", "can't start the runtime: -108\n"},
                    OWN_FILE_CASE{"lock", "tamso_lockfile",
                                  "Can't acquire lockfile (-121): Is a directory\ncan't start the runtime: -121\n"},
                    OWN_FILE_CASE{"initial_list", "initial_file_list", "initial_file_list is not a file\n"},
                    OWN_FILE_CASE{"output_archive", "out.zip", "out.zip is not a file\n"}),
    [](const testing::TestParamInfo<OWN_FILE_CASE>& i) { return i.param.name; });

}  // namespace
