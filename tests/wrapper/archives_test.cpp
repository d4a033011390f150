/*
 * Exercises packing a job's new files into its output archive and unpacking its input archives,
 * with real files in a fresh slot directory that is the working directory. Packing depends on
 * order: record_initial_files() notes the names already there, and what is written later and
 * matches a pattern is packed. Archives are checked from outside with the unzip command. Calls
 * that end the process, or whose error output is compared, go through in_child(), which hands back
 * status and output.
 */
#include "wrapper/archives.h"

#include <gmock/gmock.h>

#include "archive/zip.h"
#include "support/errors.h"
#include "tests/archive/zip_fixture.h"
#include "wrapper/job.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

namespace {

// A slot directory as the working directory, with the job's own files.
class Pack : public ::testing::Test {
protected:
    TEMP_DIR dir;
    // Members are initialised in this order: slot needs dir, and home must be read before SetUp
    // moves into the slot.
    std::string slot = dir / "slot";
    std::string home = fs::current_path();
    JOB job;

    void SetUp() override {
        fs::create_directories(slot);
        fs::current_path(slot);
        // Written by relative name, so the move into the slot has to come first. These three files
        // are part of every initial list recorded below.
        write_file("job.xml", "<job_desc/>");
        write_file("init_data.xml", "<app_init_data/>");
        write_file("wrapper_checkpoint.txt", "0 0\n");
    }
    void TearDown() override { fs::current_path(home); }

    // Returns void because ASSERT_EQ needs it; a pattern that does not compile leaves this helper
    // only, not the calling test. Patterns add up over calls, while the name is replaced.
    void output_archive(const std::string& name, std::vector<const char*> patterns) {
        job.zip_output.zip_filename = name;
        for (const char* p : patterns) {
            regexp::REGEXP* re = nullptr;
            ASSERT_EQ(regexp::re_comp_w(&re, p), 0) << p;
            job.zip_output.zip_patterns.push_back(re);
        }
    }
    int pack() { return pack_outputs(job.zip_output); }

    static std::string members(const std::string& archive) {
        // Sorted, so that the expected text does not depend on the order of members in the
        // archive.
        return run_output("unzip -Z1 " + sh_quote(archive) + " | sort");
    }
};

// Hidden files and directories count as names too: three files from SetUp, .hidden and subdir make
// five.
TEST_F(Pack, InitialListHoldsEveryNameButItself) {
    write_file(".hidden", "");
    fs::create_directory("subdir");
    record_initial_files();
    std::vector<std::string> names;
    load_initial_files(names);
    EXPECT_THAT(names, UnorderedElementsAre("job.xml", "init_data.xml", "wrapper_checkpoint.txt",
                                            ".hidden", "subdir"));
    std::string text = read_file("initial_file_list");
    // Five newlines for five names: the last name is ended by one as well.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5);
    EXPECT_FALSE(fs::exists("initial_file_list_temp"));
}

// A name may begin or end with blanks; only the newline ends it.
TEST_F(Pack, InitialListNamesStandAsWrittenAndAMissingListIsEmpty) {
    // The stale entry shows that loading replaces what the vector held, even when there is no list
    // to read.
    std::vector<std::string> names = {"stale"};
    load_initial_files(names);
    EXPECT_THAT(names, IsEmpty());
    // The blank line yields an empty name, and "last" is read although no newline ends it.
    write_file("initial_file_list", "  a.txt \n\nb\t\n" + std::string(255, 'n') + "\nlast");
    load_initial_files(names);
    EXPECT_THAT(names, ElementsAre("  a.txt ", "", "b\t", std::string(255, 'n'), "last"));
}

TEST_F(Pack, PacksNewFilesThatMatchAnywhereOrAnchored) {
    // A pattern may match anywhere in the name unless anchored: "out" takes stdout.txt, "\\.dat$"
    // takes result.dat but not result.dat.bak, and log matches neither.
    output_archive("out.zip", {"out", "\\.dat$"});
    record_initial_files();
    write_file("result.dat", "result");
    write_file("stdout.txt", "printed");
    write_file("log", "log");
    write_file("result.dat.bak", "not at the end");
    std::vector<std::string> files;
    collect_output_files(job.zip_output, files);
    EXPECT_THAT(files, UnorderedElementsAre("result.dat", "stdout.txt"));

    EXPECT_EQ(pack(), 0);
    EXPECT_EQ(members("out.zip"), "result.dat\nstdout.txt\n");
    // The listing above shows only names; unzip -t also reads the data and checks it against the
    // stored CRCs.
    EXPECT_EQ(run("unzip -tqq out.zip"), 0);
    EXPECT_FALSE(fs::exists("temp.zip"));
}

TEST_F(Pack, FileThereAtFirstStartIsNotPackedEvenWhenRewritten) {
    output_archive("out.zip", {"\\.dat$"});
    write_file("state.dat", "first");
    record_initial_files();
    // What counts is the name in the initial list, not the content or time: state.dat is listed
    // and stays out, new.dat is not and goes in.
    write_file("state.dat", "rewritten by a task");
    write_file("new.dat", "new");
    EXPECT_EQ(pack(), 0);
    EXPECT_EQ(members("out.zip"), "new.dat\n");
}

TEST_F(Pack, PatternMatchingEverythingPacksTheRuntimeFilesToo) {
    // A single dot matches every name that is not empty, so only the initial list limits what is
    // packed.
    output_archive("out.zip", {"."});
    record_initial_files();
    write_file("stderr.txt", "messages");
    EXPECT_EQ(pack(), 0);
    // The files from SetUp are in the initial list and stay out. The list does not name itself, so
    // it counts as new and is packed beside stderr.txt.
    EXPECT_EQ(members("out.zip"), "initial_file_list\nstderr.txt\n");
}

TEST_F(Pack, NothingNewToPackEndsWithTwelveAndNoArchive) {
    output_archive("out.zip", {"\\.dat$"});
    record_initial_files();
    write_file("log", "not matched");
    // Here pack() ends the process instead of returning, so it runs in a child; 12 is that child's
    // exit status.
    CHILD_RESULT r = in_child([&] { pack(); });
    EXPECT_EQ(r.status, 12);
    EXPECT_EQ(r.out, "\nzip error: Nothing to do! (temp.zip)\n");
    // the log says why before the archive component ends the process
    EXPECT_NE(r.err.find("): output archive out.zip: no new file of the slot matches its patterns; nothing to pack\n"
                         "zip error: Nothing to do! (temp.zip)\n"),
              std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists("out.zip"));
    EXPECT_FALSE(fs::exists("temp.zip"));
}

TEST_F(Pack, RestartAfterFinishedPackingSkipsIt) {
    output_archive("out.zip", {"\\.dat$"});
    record_initial_files();
    // Plain text is enough: the archive's presence marks packing as done, and its content is not
    // examined. late.dat matches the pattern, so a second packing would have replaced this text.
    write_file("out.zip", "the archive of the first run");
    write_file("late.dat", "after packing");
    EXPECT_EQ(pack(), 0);
    EXPECT_EQ(read_file("out.zip"), "the archive of the first run");
}

TEST_F(Pack, NoOutputArchiveNoPacking) {
    // Neither an archive name nor an initial list is set up here; pack() has to return 0 without
    // them.
    write_file("result.dat", "");
    EXPECT_EQ(pack(), 0);
    EXPECT_FALSE(fs::exists("temp.zip"));
}

// The client may place a soft-link file under the archive's logical name
// before the job starts: the archive goes where it points, and only an
// archive there counts as a finished packing.
TEST_F(Pack, SoftLinkedArchiveNameIsPackedWhereItPoints) {
    fs::create_directory(dir / "project");
    // The target is relative to the slot, so ../project/out.zip is dir/project/out.zip. The link
    // file itself already bears the name out.zip, yet must not pass for a finished archive.
    write_file("out.zip", "<soft_link>../project/out.zip</soft_link>\n");
    output_archive("out.zip", {"\\.dat$"});
    record_initial_files();
    write_file("result.dat", "result");
    EXPECT_EQ(pack(), 0);
    EXPECT_EQ(members(dir / "project/out.zip"), "result.dat\n");

    // The archive now exists at the link's target, so the second pack() must skip late.dat
    // although it matches.
    write_file("late.dat", "after packing");
    EXPECT_EQ(pack(), 0);
    EXPECT_EQ(members(dir / "project/out.zip"), "result.dat\n");
}

TEST_F(Pack, UnpackExtractsOnceDeletesAndPassesOverMissing) {
    write_file(dir / "src/input.txt", "input");
    write_file(dir / "src/data/table", "1 2 3", 0600);
    // zip runs inside src so that the members are named input.txt and data/table, without a
    // leading src.
    ASSERT_EQ(run("cd " + sh_quote(dir / "src") + " && zip -rq " + sh_quote(slot + "/in.zip") +
                  " ."), 0);
    // The missing archive comes first, to show that the ones after it are still unpacked.
    job.unzip_list = {"missing.zip", "in.zip"};
    EXPECT_EQ(unpack_inputs(job, 0), 0);
    EXPECT_EQ(read_file("input.txt"), "input");
    EXPECT_EQ(read_file("data/table"), "1 2 3");
    EXPECT_FALSE(fs::exists("in.zip"));

    // in.zip was deleted after the first unpacking, so a restart finds both archives missing and
    // leaves the task's change alone.
    write_file("input.txt", "changed by a task");
    EXPECT_EQ(unpack_inputs(job, 0), 0);
    EXPECT_EQ(read_file("input.txt"), "changed by a task");
}

TEST_F(Pack, UnpackThroughSoftLinkDeletesOnlyTheLink) {
    write_file(dir / "src/input.txt", "input");
    fs::create_directory(dir / "project");
    ASSERT_EQ(run("cd " + sh_quote(dir / "src") + " && zip -q ../project/real.zip input.txt"), 0);
    // Only this small link file lies in the slot; the archive it points to belongs to the project
    // folder and has to survive.
    write_file("in.zip", "<soft_link>" + dir / "project/real.zip" + "</soft_link>\n");
    job.unzip_list = {"in.zip"};
    EXPECT_EQ(unpack_inputs(job, 0), 0);
    EXPECT_EQ(read_file("input.txt"), "input");
    EXPECT_FALSE(fs::exists("in.zip"));
    EXPECT_TRUE(fs::exists(dir / "project/real.zip"));
}

// Every failure names the archive (and the member) before the line that
// gives the code, ends with status 1, and leaves the slot as it was: the
// members before the one refused or damaged are not left behind either.
TEST_F(Pack, UnpackFailureLeavesTheSlotAsItWas) {
    const std::string kept = "a file that the wrapper, the runtime or the client keeps in the slot";
    // The two CRC values in the damaged case depend on these exact bytes; another length or letter
    // needs new values there.
    std::string stored(5000, 'q');
    // Several rows put a harmless member before the bad one, so that anything extracted too early
    // shows up in the snapshot. The row with two refusals expects a line for both, so checking
    // must go on after the first. In the disk bound row a/small fits with 5 bytes, but together
    // with a/big it makes 20005, over 10000.
    struct CASE {
        const char* what;
        std::vector<ZIP_MEMBER> members;  // none: not an archive at all
        std::string lines;
        double disk_bound = 0;
        bool damaged = false;  // the last member's data stored, one byte of it changed
    } cases[] = {
        {"not an archive", {}, "input archive in.zip is not a ZIP archive\ntamso_unzip() error: 9\n"},
        {"member outside the slot", {{"ok.txt", "fine"}, {"../escaped", "bad"}},
         "can't unpack in.zip: member ../escaped leads out of the slot\ntamso_unzip() error: 1\n"},
        {"the client's init data", {{"ok.txt", "fine"}, {"init_data.xml", "<app_init_data/>"}},
         "can't unpack in.zip: member init_data.xml replaces or shadows " + kept + "\ntamso_unzip() error: 1\n"},
        {"directories in the place of the log and the lock",
         {{"stderr.txt/", ""}, {"./tamso_lockfile/x", "x"}},
         "can't unpack in.zip: member stderr.txt/ replaces or shadows " + kept +
             "\ncan't unpack in.zip: member ./tamso_lockfile/x replaces or shadows " + kept +
             "\ntamso_unzip() error: 1\n"},
        {"the archive itself", {{"in.zip", "other"}},
         "can't unpack in.zip: member in.zip replaces or shadows the archive being unpacked\n"
         "tamso_unzip() error: 1\n"},
        {"the output archive", {{"out.zip", "not packed"}},
         "can't unpack in.zip: member out.zip replaces or shadows the output archive\n"
         "tamso_unzip() error: 1\n"},
        {"a soft-link file", {{"stdout.dat", "<soft_link>/tmp/elsewhere</soft_link>\n"}},
         "can't unpack in.zip: member stdout.dat is a soft-link file\ntamso_unzip() error: 1\n"},
        {"a symbolic link", {{"d/link", "../d", true}},
         "can't unpack in.zip: member d/link is a symbolic link\ntamso_unzip() error: 1\n"},
        {"over the disk bound", {{"a/small", "12345"}, {"a/big", std::string(20000, 'b')}},
         "can't unpack in.zip: it would pass the job's disk bound of 10000 bytes\ntamso_unzip() error: 80\n", 10000},
        {"damaged data", {{"sub/first", "fine"}, {"sub/stored", stored}},
         "can't unpack in.zip: member sub/stored: ZIP bad CRC: 0xb9aad24d should be 0x63034812\n"
         "input archive in.zip is damaged\ntamso_unzip() error: 3\n",
         0, true},
        {"a line break in a name", {{"data\nresult.txt", "x"}},
         "can't unpack in.zip: member data\\nresult.txt has a control character, or white space at the start or "
         "end of a part, in its name\ntamso_unzip() error: 1\n"},
    };
    // Gives the job an output archive name, without which the row with member out.zip would have
    // nothing to collide with.
    output_archive("out.zip", {"\\.dat$"});
    for (const CASE& c : cases) {
        if (c.members.empty()) {
            write_file("in.zip", "garbage");
        } else {
            write_zip("in.zip", c.members, c.damaged);
        }
        // Taken after in.zip is written, so the comparison also requires that a failed unpacking
        // keeps the archive.
        TREE before = snapshot(slot);
        job.unzip_list = {"in.zip"};
        double bound = c.disk_bound;
        // 1: it failed, and the wrapper ends with that
        CHILD_RESULT r = in_child([&] { _exit(unpack_inputs(job, bound) == ERR_INVALID_PARAM ? 1 : 0); });
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_EQ(r.err, c.lines) << c.what;
        EXPECT_EQ(snapshot(slot), before) << c.what;
    }
    // A member ../escaped would land beside the slot, where the snapshots do not look.
    EXPECT_FALSE(fs::exists(dir / "escaped"));
}

// Through a soft-link file the archive may lie elsewhere in the slot: a
// member there would overwrite it while it is read.
TEST_F(Pack, MemberOverTheArchivesRealPathIsRefused) {
    fs::create_directory("store");
    // Member names are relative to the slot, so store/real.zip names the very file being read,
    // though the job knows it as in.zip.
    write_zip("store/real.zip", {{"ok.txt", "fine"}, {"store/real.zip", "other"}});
    write_file("in.zip", "<soft_link>" + slot + "/store/real.zip</soft_link>\n");
    std::vector<MEMBER_REFUSAL> refusals;
    // The return value 0 says that the check itself worked; what it refuses comes back in the
    // vector, and ok.txt is not in it.
    EXPECT_EQ(refused_members(job, "in.zip", slot + "/store/real.zip", refusals), 0);
    // Fatal, because the lines below index the first element.
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_EQ(refusals[0].member, "store/real.zip");
    EXPECT_STREQ(refusals[0].reason, "replaces or shadows the archive being unpacked");
}

TEST_F(Pack, UncreatableInitialListEndsWithStatusOne) {
    // A directory under the temporary name makes opening it for writing fail for every user, root
    // included, which file permissions would not.
    fs::create_directory("initial_file_list_temp");
    // 1: it failed, and the wrapper ends with that
    CHILD_RESULT r = in_child([] { _exit(record_initial_files() == ERR_FOPEN ? 1 : 0); });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "can't create initial_file_list_temp: Is a directory\n");
    EXPECT_FALSE(fs::exists("initial_file_list"));
}

}  // namespace
