// Input archives the wrapper must not take as they come (names that would
// be misread from initial_file_list, archives joined or cut, members it
// cannot read), each through the real wrapper in a slot and through
// jobcheck; and output archives that a job's last moments must not spoil.
#include <gtest/gtest.h>

#include <functional>

#include "archive/zip.h"
#include "tests/archive/zip_fixture.h"
#include "tests/e2e/e2e.h"

namespace {

const std::string JOBCHECK = TAMSO_BIN "/tools/jobcheck/jobcheck";
const std::string UNZIP_IN = "<unzip_input>\n<zipfilename>in.zip</zipfilename>\n</unzip_input>\n";

std::string said(const E2E_RUN& r) { return r.output + r.stderr_txt(); }

void sh(const std::string& dir, const std::string& command) {
    std::string out;
    ASSERT_EQ(run_command({"/bin/sh", "-c", "cd " + sh_quote(dir) + " && " + command}, out), 0) << out;
}

// Info-ZIP archives of a.txt, of b.txt, and of both.
void peer_archives(const std::string& dir) {
    sh(dir, "echo a > a.txt && echo b > b.txt && zip -q one.zip a.txt && zip -q two.zip b.txt && "
            "zip -q both.zip a.txt b.txt && rm a.txt b.txt");
}

// Sets the 16-bit field at `offset` of every header with the signature.
void patch_headers(std::string& zip, const std::string& signature, size_t offset, unsigned value) {
    for (size_t at = zip.find(signature); at != std::string::npos; at = zip.find(signature, at + 4)) {
        zip[at + offset] = char(value & 0xff);
        zip[at + offset + 1] = char(value >> 8);
    }
}

const std::string LOCAL = std::string("PK\3\4"), CENTRAL = std::string("PK\1\2");

struct BAD_ARCHIVE {
    const char* name;
    std::function<void(const std::string& dir)> make;  // writes in.zip into the job folder
    std::string wrapper_says;                          // in the wrapper's log, before its code
    std::string jobcheck_says;                         // in jobcheck's finding at the zipfilename line
};

[[maybe_unused]] void PrintTo(const BAD_ARCHIVE& c, std::ostream* os) { *os << c.name; }

const std::string MISREAD = " has a control character, or white space at the start or end of a part, in its name";

std::vector<BAD_ARCHIVE> bad_archives() {
    return {
        {"LineBreakInName", [](const std::string& d) { write_zip(d + "/in.zip", {{"data\nresult.txt", "x"}}); },
         "can't unpack in.zip: member data\\nresult.txt" + MISREAD + "\ntamso_unzip() error: 1\n",
         "member data\\nresult.txt of input archive in.zip" + MISREAD},
        {"SpaceAtTheEnd", [](const std::string& d) { write_zip(d + "/in.zip", {{"input data.log ", "x"}}); },
         "can't unpack in.zip: member input data.log " + MISREAD + "\n",
         "member input data.log  of input archive in.zip" + MISREAD},
        {"SpaceStartsAFolder", [](const std::string& d) { write_zip(d + "/in.zip", {{" dir/f", "x"}}); },
         "can't unpack in.zip: member  dir/f" + MISREAD + "\n", "member  dir/f of input archive in.zip" + MISREAD},
        {"TwoArchivesJoined",
         [](const std::string& d) {
             peer_archives(d);
             write_file(d + "/in.zip", read_file(d + "/one.zip") + read_file(d + "/two.zip"));
         },
         "can't unpack in.zip: it has bytes before or between its members (two archives joined, or data in front "
         "of one)\ninput archive in.zip is damaged\ntamso_unzip() error: 3\n",
         "input archive in.zip is damaged: it has bytes before or between its members"},
        {"BytesBefore",
         [](const std::string& d) {
             peer_archives(d);
             write_file(d + "/in.zip", "some bytes in front\n" + read_file(d + "/both.zip"));
         },
         "it has bytes before or between its members", "input archive in.zip is damaged: it has bytes before"},
        {"CentralDirectoryCut",
         [](const std::string& d) {
             peer_archives(d);
             std::string zip = read_file(d + "/both.zip");
             write_file(d + "/in.zip", zip.substr(0, zip.size() - 30));
         },
         "can't unpack in.zip: its central directory is cut or damaged\ninput archive in.zip is damaged\n",
         "input archive in.zip is damaged: its central directory is cut or damaged"},
        {"CrcErrorInALaterMember",
         [](const std::string& d) {
             write_zip(d + "/in.zip", {{"same.txt", "from the archive"}, {"bad.txt", std::string(100, 'z')}}, true);
         },
         "can't unpack in.zip: member bad.txt: ZIP bad CRC", "input archive in.zip is damaged: member bad.txt: ZIP bad CRC"},
        {"EncryptedMember",
         [](const std::string& d) { sh(d, "echo secret > s.txt && zip -q -P pw in.zip s.txt && rm s.txt"); },
         "can't unpack in.zip: member s.txt is encrypted\ninput archive in.zip holds a member that is encrypted or "
         "compressed in a way that cannot be read\ntamso_unzip() error: 81\n",
         "input archive in.zip holds a member that is encrypted or compressed in a way that cannot be read: member "
         "s.txt is encrypted"},
        {"UnknownMethod",
         [](const std::string& d) {
             write_zip(d + "/in.zip", {{"m.txt", "method"}}, true);
             std::string zip = read_file(d + "/in.zip");
             patch_headers(zip, LOCAL, 8, 77);
             patch_headers(zip, CENTRAL, 10, 77);
             write_file(d + "/in.zip", zip);
         },
         "can't unpack in.zip: member m.txt: Unsupported ZIP compression method", "member m.txt: Unsupported ZIP "
                                                                                  "compression method"},
        {"NameTooLongForTheDisk",
         [](const std::string& d) { write_zip(d + "/in.zip", {{std::string(300, 'n'), "x"}}); },
         ": File name too long\ninput archive in.zip has a path or member name too long for the archive "
         "component\ntamso_unzip() error: 10\n",
         "has a path or member name too long for the archive component: member nnnn"},
        {"FileWhereAFolderGoes",
         [](const std::string& d) { write_zip(d + "/in.zip", {{"a", "file"}, {"a/b", "in a folder"}}); },
         "can't unpack in.zip: member a/b: ", "input archive in.zip"},
        {"FileNamedDot", [](const std::string& d) { write_zip(d + "/in.zip", {{".", "x"}}); },
         "can't unpack in.zip: member . is a file without a name of its own\ntamso_unzip() error: 1\n",
         "member . of input archive in.zip is a file without a name of its own"},
    };
}

class BadInputArchive : public testing::TestWithParam<BAD_ARCHIVE> {};

// The job does not start; a file the archive would have replaced is as it
// was; the archive is kept; jobcheck finds the same at the zipfilename line.
TEST_P(BadInputArchive, WrapperFailsWithItsReasonAndJobcheckSaysSo) {
    const BAD_ARCHIVE& c = GetParam();
    E2E_JOB j(job(UNZIP_IN + task(app("--write ran.txt yes"))));
    j.write("same.txt", "before");
    c.make(j.dir);
    std::string out;
    EXPECT_EQ(run_command({JOBCHECK, j.dir}, out), 1) << out;
    EXPECT_NE(out.find("job.xml:3:1: error: "), std::string::npos) << out;
    EXPECT_NE(out.find(c.jobcheck_says), std::string::npos) << out;
    E2E_RUN r = run_job(j);
    EXPECT_EQ(r.exit_status, 1) << said(r);
    EXPECT_NE(said(r).find(c.wrapper_says), std::string::npos) << said(r);
    EXPECT_FALSE(r.has("ran.txt"));
    EXPECT_TRUE(r.has("in.zip"));
    EXPECT_EQ(r.file("same.txt"), "before");
    EXPECT_FALSE(r.has("bad.txt"));
}

INSTANTIATE_TEST_SUITE_P(E2E, BadInputArchive, testing::ValuesIn(bad_archives()),
                         testing::PrintToStringParamName());

// A name flagged as UTF-8 (as Python's zipfile writes any non-ASCII name)
// reaches the disk as its bytes, though the wrapper keeps the "C" locale.
TEST(InputArchive, Utf8NamesExtractAsTheirBytes) {
    const std::string name = "r\xc3\xa9sum\xc3\xa9.txt";
    E2E_JOB j(job(UNZIP_IN + task(app("--sleep 0"))));
    write_zip(j.dir + "/in.zip", {{name, "cv"}});
    std::string zip = read_file(j.dir + "/in.zip");
    for (const auto& [signature, flags] : {std::pair{LOCAL, 7}, std::pair{CENTRAL, 9}}) {
        for (size_t at = zip.find(signature); at != std::string::npos; at = zip.find(signature, at + 4))
            zip[at + flags] |= 0x08;  // bit 11 of the flags: the name is UTF-8
    }
    write_file(j.dir + "/in.zip", zip);
    std::string out;
    EXPECT_EQ(run_command({JOBCHECK, j.dir}, out), 0) << out;
    E2E_RUN r = run_job(j);
    EXPECT_EQ(r.exit_status, 0) << said(r);
    EXPECT_EQ(r.file(name), "cv");
    EXPECT_FALSE(r.has("in.zip"));
}

std::string out_job(const std::string& tasks) {
    return job(tasks + "<zip_output>\n<zipfilename>out.zip</zipfilename>\n<filename>\\.log$</filename>\n"
                       "</zip_output>\n");
}

std::string member_of(const E2E_RUN& r, const std::string& member) {
    std::string data;
    tamso_read_archive_member((r.slot + "/out.zip").c_str(), member.c_str(), data);
    return data;
}

// A daemon that writes its output when told to stop, and one that removes
// its lock files then: packing waits for both, and packs what they left.
TEST(OutputArchive, DaemonsEndBeforePacking) {
    E2E_JOB j(out_job(task("<application>writer.sh</application>\n<daemon/>") +
                      task("<application>locker.sh</application>\n<daemon/>") + task(app("--sleep 1"))));
    write_file(j.dir + "/writer.sh",
               "#!/bin/sh\necho started > daemon.log\n"
               "trap 'sleep 1; echo the whole result > daemon.log; exit 0' TERM\n"
               "while :; do sleep 0.1; done\n",
               0755);
    write_file(j.dir + "/locker.sh",
               "#!/bin/sh\nfor i in 1 2 3 4 5 6 7; do echo lock > lock$i.log; done\n"
               "trap 'rm -f lock*.log; exit 0' TERM\nwhile :; do sleep 0.1; done\n",
               0755);
    E2E_RUN r = run_job(j);
    EXPECT_EQ(r.exit_status, 0) << said(r);
    EXPECT_EQ(member_of(r, "daemon.log"), "the whole result\n") << said(r);
    EXPECT_EQ(member_of(r, "lock1.log"), "");
    EXPECT_FALSE(r.has("temp.zip"));
}

// An output name of 255 bytes, legal on Linux, is too long for the archive:
// it alone is passed over, by name.
TEST(OutputArchive, NameTooLongIsPassedOverByName) {
    const std::string long_name = std::string(251, 'l') + ".log";
    E2E_JOB j(out_job(task(app("--write " + long_name + " long --write result.log kept"))));
    E2E_RUN r = run_job(j);
    EXPECT_EQ(r.exit_status, 0) << said(r);
    EXPECT_NE(said(r).find("zip warning: name too long for the archive, passed over: " + long_name), std::string::npos)
        << said(r);
    EXPECT_EQ(member_of(r, "result.log"), "kept\n");
    EXPECT_FALSE(r.has("temp.zip"));
}

}  // namespace
