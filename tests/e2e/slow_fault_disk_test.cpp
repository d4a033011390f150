// A full disk, as a small tmpfs mounted for the test: under the output
// archive's destination, or under the slot itself. Whatever fails to be
// written leaves a line in the log and never a cut file under its name.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sys/mount.h>
#include <unistd.h>

#include "tests/archive/zip_fixture.h"
#include "tests/e2e/e2e.h"

namespace {

// A tmpfs of the given size on a fresh directory, unmounted and removed
// when done; error says why when it could not be mounted.
struct TMPFS {
    std::string dir, error;
    bool mounted = false;
    explicit TMPFS(const std::string& size) {
        char tmpl[] = "/tmp/e2e-tmpfs-XXXXXX";
        if (!mkdtemp(tmpl)) abort();
        dir = tmpl;
        mounted = mount("tmpfs", dir.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
        if (!mounted) error = strerror(errno);
    }
    bool resize(const std::string& size) {
        return mount("tmpfs", dir.c_str(), "tmpfs", MS_REMOUNT, ("size=" + size).c_str()) == 0;
    }
    // with the emulator's record and output, kept beside a slot
    ~TMPFS() {
        if (mounted) umount2(dir.c_str(), MNT_DETACH);
        rmdir(dir.c_str());
        unlink((dir + ".json").c_str());
        unlink((dir + ".out").c_str());
    }
};

#define MOUNT_OR_SKIP(fs)                                                                              \
    if (!(fs).mounted)                                                                                 \
    GTEST_SKIP() << "a full disk is a tmpfs mounted by the test, and mounting is not allowed here ("   \
                 << (fs).error << ")"

// Lines the wrapper writes before its log is open reach the client's own
// record of the process; later ones reach stderr.txt.
std::string said(const E2E_RUN& r) { return r.output + r.stderr_txt(); }

std::string listing(const std::string& dir) {
    std::string names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names += e.path().filename().string() + " ";
    return names;
}

// The output archive goes to another file system (the client's project
// folder), which has no room for it: the move there fails, nothing is left
// under its name, and a restart that finds no archive packs again instead
// of taking a cut one for a finished packing; once there is room it is whole.
TEST(FullDisk, OutputArchiveIsWholeOrAbsent) {
    TMPFS project("2m");
    MOUNT_OR_SKIP(project);
    E2E_JOB j(job("<task>\n<application>sh</application>\n<command_line>-c \"head -c 3000000 /dev/urandom "
                  "&gt; result.dat\"</command_line>\n</task>\n"
                  "<zip_output>\n<zipfilename>out.zip</zipfilename>\n<filename>\\.dat$</filename>\n</zip_output>\n"));
    j.write("sh", "<soft_link>/bin/sh</soft_link>\n");
    j.write("out.zip", "<soft_link>" + project.dir + "/out.zip</soft_link>\n");
    std::string slot = j.dir + ".slot";

    for (int run = 0; run < 2; run++) {
        E2E_RUN r = run_job(j, {}, {}, slot);
        EXPECT_EQ(r.exit_status, 1) << "run " << run << "\n" << r.output << r.stderr_txt();
        EXPECT_NE(said(r).find("failed to rename temp.zip: -109\n"), std::string::npos) << said(r);
        EXPECT_EQ(listing(project.dir), "") << "run " << run;
        EXPECT_FALSE(r.has("tamso_finish_called"));
    }
    ASSERT_TRUE(project.resize("8m"));
    E2E_RUN r = run_job(j, {}, {}, slot);
    EXPECT_EQ(r.exit_status, 0) << r.output << r.stderr_txt();
    EXPECT_EQ(listing(project.dir), "out.zip ");
    EXPECT_EQ(run("unzip -tqq " + sh_quote(project.dir + "/out.zip")), 0);
    EXPECT_EQ(r.file("tamso_finish_called"), "0\n");
}

// The slot fills up while the job runs: its first task fills the disk.
// The log, kept on another disk so it can be read, names every file that
// could not be written; no trickle and no finish marker is left cut, and
// the wrapper still ends as the job did.
TEST(FullDisk, EveryFailedWriteOfTheJobsFilesIsLogged) {
    TMPFS slot("1m");
    MOUNT_OR_SKIP(slot);
    E2E_JOB j(job("<task>\n<application>sh</application>\n<command_line>-c \"cat /dev/zero &gt; fill; exit 0\""
                  "</command_line>\n</task>\n" +
                  task(app("--sleep 3"))));
    j.write("sh", "<soft_link>/bin/sh</soft_link>\n");
    std::string log = j.dir + ".stderr.txt";
    ASSERT_EQ(symlink(log.c_str(), (slot.dir + "/stderr.txt").c_str()), 0);

    E2E_RUN r = run_job(j, {}, {"--trickle", "1"}, slot.dir);
    std::string text = read_file(log);
    EXPECT_EQ(r.exit_status, 0) << r.output << text;
    for (const char* line : {" can't write wrapper_checkpoint.txt: No space left on device\n",
                             " can't write trickle_up.xml: No space left on device\n",
                             " can't write tamso_finish_called: No space left on device\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
    EXPECT_FALSE(r.has("tamso_finish_called"));
    EXPECT_FALSE(r.has("trickle_up.xml"));
    EXPECT_FALSE(r.has("wrapper_checkpoint.tmp"));
}

// An archive of a few kilobytes that expands past the room of the slot:
// the extraction fails and takes back what it wrote, so the slot is not
// left full of a partial member.
TEST(FullDisk, FailedUnpackingRemovesWhatItWrote) {
    TMPFS slot("1m");
    MOUNT_OR_SKIP(slot);
    E2E_JOB j(job(task(app("--write ran.txt yes")) +
                  "<unzip_input>\n<zipfilename>in.zip</zipfilename>\n</unzip_input>\n"));
    write_zip(j.dir + "/in.zip", {{"first.txt", "fine"}, {"zeros", std::string(4 << 20, '\0')}});
    E2E_RUN r = run_job(j, {}, {}, slot.dir);
    EXPECT_EQ(r.exit_status, 1) << said(r);
    EXPECT_NE(said(r).find("input archive in.zip could not be written out whole (is the disk full?)\ntamso_unzip() error: 50\n"), std::string::npos) << said(r);
    EXPECT_FALSE(r.has("zeros"));
    EXPECT_FALSE(r.has("first.txt"));
    EXPECT_FALSE(r.has("ran.txt"));
    EXPECT_TRUE(r.has("in.zip"));
}

}  // namespace
