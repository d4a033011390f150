#include "archive/zip.h"

#include <fcntl.h>
#include <utime.h>

#include <atomic>
#include <thread>

#include <gmock/gmock.h>

#include "tests/archive/zip_fixture.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// The files a job leaves behind: text, binary, empty, odd names.
std::vector<std::string> make_outputs(const TEMP_DIR& dir) {
    std::string binary;
    for (int i = 0; i < 70000; i++) binary += char(i * 7919 >> 3);
    write_file(dir / "a.out", binary, 0755);
    write_file(dir / "logs/run.txt", "line\nline\nline\n", 0640);
    write_file(dir / "empty", "");
    write_file(dir / "with blanks.txt", "b l a n k s");
    write_file(dir / "grüße.txt", "ü");
    return {dir / "a.out", dir / "logs/run.txt", dir / "empty", dir / "with blanks.txt",
            dir / "grüße.txt"};
}

TEST(ZipCreate, UnzipTestsAndExtractsSameBytesUnderBareNames) {
    TEMP_DIR dir;
    std::vector<std::string> files = make_outputs(dir);
    ASSERT_EQ(tamso_zip(ZIP_CREATE, dir / "out.zip", &files), 0);

    EXPECT_EQ(run("unzip -tqq " + sh_quote(dir / "out.zip")), 0);
    std::string listing = run_output("unzip -Z1 " + sh_quote(dir / "out.zip"));
    EXPECT_EQ(listing, "a.out\nrun.txt\nempty\nwith blanks.txt\ngrüße.txt\n");

    ASSERT_EQ(run("unzip -qq -d " + sh_quote(dir / "x") + " " + sh_quote(dir / "out.zip")), 0);
    for (const std::string& f : files) {
        std::string extracted = dir / ("x/" + fs::path(f).filename().string());
        EXPECT_EQ(read_file(extracted), read_file(f)) << f;
        EXPECT_EQ(fs::status(extracted).permissions(), fs::status(f).permissions()) << f;
    }
}

TEST(ZipCreate, ReplacesAnExistingArchive) {
    TEMP_DIR dir;
    write_file(dir / "old", "old");
    write_file(dir / "new", "new");
    ASSERT_EQ(tamso_zip(ZIP_CREATE, (dir / "out.zip").c_str(), (dir / "old").c_str()), 0);
    ASSERT_EQ(tamso_zip(ZIP_CREATE, dir / "out.zip", dir / "new"), 0);
    EXPECT_EQ(run_output("unzip -Z1 " + sh_quote(dir / "out.zip")), "new\n");
}

TEST(ZipCreate, PassesOverMissingNamesAndDirectories) {
    TEMP_DIR dir;
    write_file(dir / "kept", "k");
    fs::create_directory(dir / "subdir");
    std::vector<std::string> files = {dir / "missing", dir / "subdir", dir / "kept"};
    ASSERT_EQ(tamso_zip(ZIP_CREATE, dir / "out.zip", &files), 0);
    EXPECT_EQ(run_output("unzip -Z1 " + sh_quote(dir / "out.zip")), "kept\n");
}

TEST(ZipCreate, FollowsLinksToFiles) {
    TEMP_DIR dir;
    write_file(dir / "target", "through the link");
    fs::create_symlink(dir / "target", dir / "link");
    ASSERT_EQ(tamso_zip(ZIP_CREATE, dir / "out.zip", dir / "link"), 0);
    EXPECT_EQ(run_output("unzip -p " + sh_quote(dir / "out.zip") + " link"), "through the link");
}

TEST(ZipCreate, OverLongArchivePathIsRefusedWithoutTouchingAnything) {
    TEMP_DIR dir;
    write_file(dir / "a", "1");
    std::vector<std::string> files = {dir / "a"};
    EXPECT_EQ(tamso_zip(ZIP_CREATE, dir / (std::string(ZIP_ARG_LEN, 'n') + ".zip"), &files), ZE_PARMS);
    EXPECT_THAT(names_in(snapshot(dir.path)), ElementsAre("a"));
}

// A name too long for the archive, and a file gone before it could be
// opened, are passed over with a line each: the rest is packed.
TEST(ZipCreate, NamesItCannotTakeArePassedOverWithALine) {
    TEMP_DIR dir;
    std::string long_name = std::string(ZIP_ARG_LEN - dir.path.size(), 'n');
    write_file(dir / long_name, "too long");
    write_file(dir / "kept.txt", "kept");
    std::vector<std::string> files = {dir / long_name, dir / "gone.txt", dir / "kept.txt"};
    CHILD_RESULT r = in_child([&] { _exit(tamso_zip(ZIP_CREATE, dir / "out.zip", &files)); });
    EXPECT_EQ(r.status, ZIP_OK) << r.err;
    EXPECT_EQ(r.err, "zip warning: name too long for the archive, passed over: " + dir / long_name +
                         "\nzip warning: gone before it could be packed: " + dir / "gone.txt" + "\n");
    std::string kept;
    EXPECT_TRUE(tamso_read_archive_member((dir / "out.zip").c_str(), "kept.txt", kept));
    EXPECT_EQ(kept, "kept");
    EXPECT_EQ(run("unzip -tq " + sh_quote(dir / "out.zip") + " >/dev/null"), 0);
}

// A file that a process still appends to while it is packed: stored as it
// was when its packing began, with a warning that names it, and the
// archive is whole.
TEST(ZipCreate, FileThatChangesWhileReadIsStoredAsFarAsRead) {
    TEMP_DIR dir;
    std::string data;
    for (unsigned i = 0, x = 1; i < (16u << 20); i++) data += char((x = x * 1103515245 + 12345) >> 24);
    write_file(dir / "growing.dat", data);
    std::vector<std::string> files = {dir / "growing.dat"};
    CHILD_RESULT r = in_child([&] {
        std::atomic<bool> done{false};
        std::thread writer([&] {
            int fd = open((dir / "growing.dat").c_str(), O_WRONLY | O_APPEND);
            while (!done && write(fd, "more", 4) == 4) usleep(1000);
            close(fd);
        });
        usleep(20000);
        int rc = tamso_zip(ZIP_CREATE, dir / "out.zip", &files);
        done = true;
        writer.join();
        _exit(rc);
    });
    EXPECT_EQ(r.status, ZIP_OK) << r.err;
    EXPECT_NE(r.err.find("zip warning: " + dir / "growing.dat" + " changed while it was packed; stored as far as it was read"),
              std::string::npos)
        << r.err;
    std::string stored;
    EXPECT_TRUE(tamso_read_archive_member((dir / "out.zip").c_str(), "growing.dat", stored));
    EXPECT_EQ(stored.substr(0, data.size()), data);
    EXPECT_EQ(run("unzip -tq " + sh_quote(dir / "out.zip") + " >/dev/null"), 0);
}

// Each of these ends the process with zip's code and its line on
// standard output, and leaves no archive behind.
TEST(ZipCreate, FatalErrorsEndTheProcess) {
    TEMP_DIR dir;
    write_file(dir / "a/same", "1");
    write_file(dir / "b/same", "2");
    struct CASE {
        std::vector<std::string> files;
        std::string archive;
        int status;
        std::string line;
    } cases[] = {
        {{}, dir / "out.zip", 12, "\nzip error: Nothing to do! (" + dir / "out.zip" + ")\n"},
        {{dir / "a"}, dir / "out.zip", 12,
         "\nzip error: Nothing to do! (" + dir / "out.zip" + ")\n"},
        {{dir / "a/same"}, dir / "no/such/dir/out.zip", 15,
         "\nzip error: Could not create output file (" + dir / "no/such/dir/out.zip" + ")\n"},
        {{dir / "a/same", dir / "b/same"}, dir / "out.zip", 16,
         "\nzip error: Invalid command arguments (cannot repeat names in zip file)\n"},
    };
    for (const CASE& c : cases) {
        CHILD_RESULT r = in_child([&] { tamso_zip(ZIP_CREATE, c.archive, &c.files); });
        EXPECT_EQ(r.status, c.status) << c.line;
        EXPECT_EQ(r.out, c.line);
        EXPECT_EQ("\n" + r.err, c.line);  // the log says it too
        EXPECT_FALSE(fs::exists(c.archive)) << c.line;
    }
    // a null list is an empty one
    CHILD_RESULT r = in_child([&] { tamso_zip(ZIP_CREATE, dir / "out.zip", nullptr); });
    EXPECT_EQ(r.status, 12);
}

// A tree as zip -r makes it: directories, an empty directory and file,
// modes, blanks and UTF-8 in names.
TREE make_peer_tree(const TEMP_DIR& dir) {
    write_file(dir / "src/top.txt", "top\n");
    write_file(dir / "src/empty", "");
    write_file(dir / "src/name with blanks", "blanks", 0600);
    write_file(dir / "src/grüße/ñandú.txt", "utf-8", 0640);
    write_file(dir / "src/bin/tool", "#!/bin/sh\n", 0755);
    fs::create_directories(dir / "src/deep/er/still/empty dir");
    return snapshot(dir / "src");
}

TEST(ZipExtract, PeerArchiveIntoTargetGivesSameBytesAndModes) {
    TEMP_DIR dir;
    TREE source = make_peer_tree(dir);
    ASSERT_EQ(run("cd " + sh_quote(dir / "src") + " && zip -rq ../peer.zip ."), 0);
    ASSERT_EQ(tamso_zip(ZIP_EXTRACT, dir / "peer.zip", dir / "made/here"), 0);
    EXPECT_EQ(snapshot(dir / "made/here"), source);
}

TEST(ZipExtract, WithoutTargetIntoWorkingDirectoryOverwriting) {
    TEMP_DIR dir;
    write_file(dir / "src/f", "new contents");
    write_file(dir / "slot/f", "old contents that are longer");
    ASSERT_EQ(run("cd " + sh_quote(dir / "src") + " && zip -q ../in.zip f"), 0);
    IN_DIR slot(dir / "slot");
    ASSERT_EQ(tamso_zip(ZIP_EXTRACT, dir / "in.zip", nullptr), 0);
    EXPECT_EQ(read_file(dir / "slot/f"), "new contents");
    EXPECT_EQ(fs::current_path(), dir / "slot");
}

TEST(ZipExtract, WorkingDirectoryComesBackAfterTarget) {
    TEMP_DIR dir;
    write_file(dir / "f", "x");
    ASSERT_EQ(tamso_zip(ZIP_CREATE, dir / "in.zip", dir / "f"), 0);
    std::string before = fs::current_path();
    ASSERT_EQ(tamso_zip(ZIP_EXTRACT, dir / "in.zip", dir / "t"), 0);
    EXPECT_EQ(fs::current_path(), before);
    EXPECT_EQ(read_file(dir / "t/f"), "x");
}

TEST(ZipExtract, FailuresTouchNothing) {
    TEMP_DIR dir;
    write_file(dir / "garbage.zip", "this is no archive");
    write_file(dir / "empty.zip", "");
    struct CASE {
        std::string archive;
        int result;
    } cases[] = {
        {dir / "missing.zip", PK_MISSING},
        {dir / "garbage.zip", PK_NOZIP},
        {dir / "empty.zip", PK_NOZIP},
        {std::string(ZIP_ARG_LEN, 'z'), PK_PARAM},
    };
    for (const CASE& c : cases) {
        EXPECT_EQ(tamso_zip(ZIP_EXTRACT, c.archive, dir / "target"), c.result) << c.archive;
        EXPECT_FALSE(fs::exists(dir / "target")) << c.archive;
    }
}

TEST(ZipExtract, DamagedDataIsAFailure) {
    TEMP_DIR dir;
    write_file(dir / "f", std::string(5000, 'q'));
    ASSERT_EQ(run("cd " + sh_quote(dir.path) + " && zip -0q in.zip f"), 0);
    // stored, so the byte flipped is one of the member's own
    std::string zip = read_file(dir / "in.zip");
    zip[zip.find("qqqq") + 100] = 'X';
    write_file(dir / "in.zip", zip);
    EXPECT_NE(tamso_zip(ZIP_EXTRACT, dir / "in.zip", dir / "t"), 0);
    std::string out = "kept";
    EXPECT_EQ(tamso_read_archive_member((dir / "in.zip").c_str(), "f", out), 0);
    EXPECT_EQ(out, "kept");
}

// Archives that try to write outside the target. The directory above the
// target must look the same afterwards, and the extraction must fail.
TEST(ZipExtract, HostileMembersAreRefused) {
    TEMP_DIR dir;
    std::string above = dir / "above";
    std::string slot = above + "/slot";
    struct CASE {
        const char* what;
        std::vector<ZIP_MEMBER> members;
    } cases[] = {
        {"dot-dot member", {{"ok.txt", "fine"}, {"../escaped.txt", "bad"}}},
        {"dot-dot inside", {{"a/../../escaped.txt", "bad"}}},
        {"absolute member", {{above + "/escaped.txt", "bad"}}},
        {"link up, then through it", {{"evil", "..", true}, {"evil/escaped.txt", "bad"}}},
        {"absolute link", {{"evil", above, true}}},
        {"links that combine into a way out", {{"s", ".", true}, {"a", "s/..", true}}},
        {"link climbing after descending", {{"d/l", "x/../../..", true}}},
    };
    for (const CASE& c : cases) {
        fs::remove_all(above);
        fs::create_directories(slot);
        write_file(above + "/bystander", "untouched");
        write_zip(dir / "hostile.zip", c.members);
        TREE before = snapshot(above);
        before.erase("slot");

        EXPECT_NE(tamso_zip(ZIP_EXTRACT, dir / "hostile.zip", slot), 0) << c.what;
        TREE after = snapshot(above);
        for (auto it = after.begin(); it != after.end();) {
            it = it->first.starts_with("slot") ? after.erase(it) : std::next(it);
        }
        EXPECT_EQ(after, before) << c.what;
        EXPECT_FALSE(fs::exists(dir / "escaped.txt")) << c.what;
    }
}

// What was there before stays; what the archive wrote before its refused
// member goes, the file it replaced too (its old content is gone already).
TEST(ZipExtract, FailureTakesBackWhatItWrote) {
    TEMP_DIR dir;
    std::string target = dir / "t";
    write_file(target + "/keep/old.txt", "old");
    write_file(target + "/same.txt", "before");
    write_zip(dir / "in.zip", {{"keep/new.txt", "new"}, {"same.txt", "after"}, {"made/deep/f", "f"},
                               {"../escaped", "bad"}});
    EXPECT_EQ(tamso_zip(ZIP_EXTRACT, dir / "in.zip", target), PK_UNSAFE);
    EXPECT_THAT(names_in(snapshot(target)), ElementsAre("keep", "keep/old.txt", "same.txt"));
    EXPECT_EQ(read_file(target + "/same.txt"), "before");
}

TEST(ZipExtract, BoundStopsBeforeTheDataWouldPassIt) {
    TEMP_DIR dir;
    write_zip(dir / "in.zip", {{"a", std::string(600, 'a')}, {"b", std::string(400, 'b')}});
    IN_DIR here(dir.path);
    double room = 999;
    std::string why;
    EXPECT_EQ(tamso_unzip("in.zip", room, why), PK_BOUND);
    EXPECT_FALSE(fs::exists("a"));
    room = 1000;
    EXPECT_EQ(tamso_unzip("in.zip", room, why), ZIP_OK);
    EXPECT_EQ(room, 0);
    EXPECT_EQ(read_file("b"), std::string(400, 'b'));
}

// Found by fuzzing: local headers whose sizes claim far more than their
// data. A file is as long as the data written, never extended to a claim.
TEST(ZipExtract, FileIsNoLongerThanItsData) {
    TEMP_DIR dir;
    IN_DIR here(dir.path);
    double room = 1 << 20;
    std::string why;
    tamso_unzip(TAMSO_FIXTURES "/archive/size_claimed_past_data.zip", room, why);
    std::uintmax_t bytes = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir.path)) {
        if (e.is_regular_file()) bytes += e.file_size();
    }
    EXPECT_LE(bytes, 1u << 20);
}

TEST(ZipExtract, WritingThroughALinkInTheTargetIsRefused) {
    TEMP_DIR dir;
    fs::create_directories(dir / "outside");
    fs::create_directories(dir / "slot");
    fs::create_directory_symlink("../outside", dir / "slot/out");
    write_zip(dir / "in.zip", {{"out/escaped.txt", "bad"}});
    EXPECT_NE(tamso_zip(ZIP_EXTRACT, dir / "in.zip", dir / "slot"), 0);
    EXPECT_THAT(names_in(snapshot(dir / "outside")), IsEmpty());
}

TEST(ZipExtract, LinksThatStayInsideAreKept) {
    TEMP_DIR dir;
    write_zip(dir / "in.zip", {{"d/f", "data"}, {"d/same", "f", true}, {"top", "d/f", true},
                               {"d/e/up", "../../top", true}});
    ASSERT_EQ(tamso_zip(ZIP_EXTRACT, dir / "in.zip", dir / "t"), 0);
    EXPECT_EQ(read_file(dir / "t/d/same"), "data");
    EXPECT_EQ(read_file(dir / "t/d/e/up"), "data");
}

TEST(ZipExtract, SpecialBitsAreDropped) {
    TEMP_DIR dir;
    write_file(dir / "src/f", "x", 06755);
    ASSERT_EQ(run("cd " + sh_quote(dir / "src") + " && zip -q ../in.zip f"), 0);
    ASSERT_EQ(tamso_zip(ZIP_EXTRACT, dir / "in.zip", dir / "t"), 0);
    EXPECT_EQ(unsigned(fs::status(dir / "t/f").permissions()), 0755u);
}

// Members whose modes say character device, block device, FIFO and socket,
// then a plain file: no node may be made, and the extraction fails.
TEST(ZipExtract, DevicesFifosAndSocketsAreRefused) {
    TEMP_DIR dir;
    EXPECT_EQ(tamso_zip(ZIP_EXTRACT, TAMSO_FIXTURES "/archive/node_members.zip", dir / "t"),
              PK_UNSAFE);
    for (const auto& e : fs::recursive_directory_iterator(dir / "t")) {
        EXPECT_TRUE(e.is_regular_file() || e.is_directory()) << e.path();
    }
}

TEST(ZipReadMember, ReadsOneMemberOrLeavesTheStringAlone) {
    TEMP_DIR dir;
    write_file(dir / "src/wanted", std::string(100000, 'w') + "end");
    write_file(dir / "src/other", "other");
    ASSERT_EQ(run("cd " + sh_quote(dir / "src") + " && zip -q ../in.zip other wanted"), 0);
    std::string archive = dir / "in.zip";
    std::string out = "before";
    EXPECT_NE(tamso_read_archive_member(archive.c_str(), "wanted", out), 0);
    EXPECT_EQ(out, std::string(100000, 'w') + "end");
    out = "before";
    EXPECT_EQ(tamso_read_archive_member(archive.c_str(), "absent", out), 0);
    EXPECT_EQ(tamso_read_archive_member((dir / "none.zip").c_str(), "wanted", out), 0);
    EXPECT_EQ(out, "before");
}

void set_mtime(const std::string& path, time_t t) {
    struct utimbuf times = {t, t};
    utime(path.c_str(), &times);
}

TEST(ListDirFiles, SortsByNameEitherWayAndHidesDotFiles) {
    TEMP_DIR dir;
    write_file(dir / "b.txt", "b");
    write_file(dir / "a.txt", "a");
    write_file(dir / ".hidden", "h");
    fs::create_directory(dir / "c.dir");
    fs::create_symlink(dir / "a.txt", dir / "link");
    std::vector<std::string> list;
    ASSERT_TRUE(tamso_list_dir_files(dir.path, "*", &list, SORT_BY_NAME | SORT_ASCENDING, true));
    EXPECT_THAT(list, ElementsAre(dir / "a.txt", dir / "b.txt"));
    ASSERT_TRUE(tamso_list_dir_files(dir.path + "/", "*.*", &list,
                                     SORT_BY_NAME | SORT_DESCENDING, true));
    EXPECT_THAT(list, ElementsAre(dir / "b.txt", dir / "a.txt"));
}

TEST(ListDirFiles, SortsByTime) {
    TEMP_DIR dir;
    write_file(dir / "new", "");
    write_file(dir / "old", "");
    write_file(dir / "mid", "");
    set_mtime(dir / "old", 1000);
    set_mtime(dir / "mid", 2000);
    set_mtime(dir / "new", 3000);
    std::vector<std::string> list;
    tamso_list_dir_files(dir.path, "", &list, SORT_BY_TIME | SORT_ASCENDING, true);
    EXPECT_THAT(list, ElementsAre(dir / "old", dir / "mid", dir / "new"));
    tamso_list_dir_files(dir.path, "", &list, SORT_BY_TIME, true);
    EXPECT_THAT(list, ElementsAre(dir / "new", dir / "mid", dir / "old"));
}

TEST(ListDirFiles, PartsMustComeInOrder) {
    TEMP_DIR dir;
    for (const char* name : {"abXcd", "abcd", "cdab", "ab"}) write_file(dir / name, "");
    std::vector<std::string> list;
    tamso_list_dir_files(dir.path, "ab|cd", &list, SORT_BY_NAME | SORT_ASCENDING, true);
    EXPECT_THAT(list, ElementsAre(dir / "abXcd", dir / "abcd"));
}

TEST(ListDirFiles, AppendsUnlessClearedAndNeedsAList) {
    TEMP_DIR dir;
    write_file(dir / "f", "");
    std::vector<std::string> list = {"kept"};
    tamso_list_dir_files(dir.path, "*", &list, 0, false);
    EXPECT_THAT(list, ElementsAre("kept", dir / "f"));
    EXPECT_TRUE(tamso_list_dir_files(dir / "missing", "*", &list, 0, true));
    EXPECT_THAT(list, IsEmpty());
    EXPECT_FALSE(tamso_list_dir_files(dir.path, "*", nullptr, 0, true));
}

}  // namespace
