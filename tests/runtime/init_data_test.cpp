/*
 * Exercises reading, writing and copying of the APP_INIT_DATA record, and the loading of it into
 * the runtime's own record. Most tests feed text to parse_init_data_file through an in-memory
 * stream, look at fields, and often write the record back to compare the text. The InitDataLoad
 * tests instead put a real file into a temporary slot and call load_init_data_file, which fills
 * the shared runtime_init_data. Messages on standard error are captured where their wording
 * matters, and captures must not overlap.
 */
#include "runtime/init_data.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "support/errors.h"
#include "tests/testing.h"

namespace {

// TAMSO_FIXTURES has to be a string literal, since it is joined to the next literal at compile
// time.
std::string fixture(const std::string& name) { return read_file(TAMSO_FIXTURES "/init_data/" + name); }

// The const_cast is sound because the stream is opened for reading only. A stream that cannot be
// opened gives 1, which some C libraries cause for a text of size zero; the truncation test starts
// with such a text and accepts any nonzero result.
int parse(const std::string& text, APP_INIT_DATA& a) {
    FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    if (!f) return 1;
    int retval = parse_init_data_file(f, a);
    fclose(f);
    return retval;
}

// parse, with what it wrote to standard error.
int parse_quoting(const std::string& text, APP_INIT_DATA& a, std::string& messages) {
    // GoogleTest allows one capture of a stream at a time, so a test must not call this while it
    // holds a capture of its own.
    testing::internal::CaptureStderr();
    int retval = parse(text, a);
    messages = testing::internal::GetCapturedStderr();
    return retval;
}

std::string written(const APP_INIT_DATA& a) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    write_init_data_file(f, a);
    // open_memstream brings buf and len up to date on a flush or close, so the string is built
    // after this call. The buffer then belongs to the caller and is released with free.
    fclose(f);
    std::string s(buf, len);
    free(buf);
    return s;
}

TEST(InitData, FullFileReadAndWrittenBack) {
    APP_INIT_DATA a;
    std::string messages;
    ASSERT_EQ(0, parse_quoting(fixture("full.xml"), a, messages));
    EXPECT_EQ("", messages);
    EXPECT_EQ(712, a.app_version);
    EXPECT_EQ(1962934273, a.shm_key);
    EXPECT_EQ(3141, a.client_pid);
    EXPECT_EQ(1234.5, a.wu_cpu_time);
    EXPECT_EQ(120.0, a.checkpoint_period);
    EXPECT_EQ(0.9, a.fraction_done_end);
    EXPECT_EQ(1, a.gpu_device_num);
    EXPECT_TRUE(a.using_sandbox);
    EXPECT_STREQ("/var/lib/client/projects/example.org_science", a.project_dir);
    EXPECT_STREQ("Crunchers <EU>", a.team_name);
    EXPECT_EQ(3, a.host_info.coprocs.n_rsc);
    EXPECT_EQ(20041848, a.host_info.coprocs.ati.version_num);
    EXPECT_EQ(1, a.host_info.num_opencl_cpu_platforms);
    EXPECT_TRUE(a.proxy_info.present);
    EXPECT_EQ(3128, a.proxy_info.http_server_port);
    // The venue without a name is this host's: it replaces what came before it.
    EXPECT_EQ(75.0, a.global_preferences.max_ncpus_pct);
    EXPECT_TRUE(a.global_preferences.cpu_times.week[1].present);
    EXPECT_EQ(17.5, a.global_preferences.cpu_times.week[1].end_hour);
    EXPECT_TRUE(a.global_preferences.net_times.week[6].present);

    // The expected output is a fixture of its own, so the written form does not have to repeat the
    // input byte for byte.
    EXPECT_EQ(fixture("full_written.xml"), written(a));
}

// Pins the defaults that are not zero: the fraction range ends at 1, the device numbers are -1 for
// none given, the proxy port is 80 and one coprocessor entry exists already.
TEST(InitData, EmptyRootElementGivesTheClearedRecord) {
    APP_INIT_DATA a;
    ASSERT_EQ(0, parse("<app_init_data></app_init_data>", a));
    EXPECT_EQ(1.0, a.fraction_done_end);
    EXPECT_EQ(0.0, a.fraction_done_start);
    EXPECT_EQ(0.0, a.checkpoint_period);
    EXPECT_EQ(0, a.shm_key);
    EXPECT_EQ(-1, a.gpu_device_num);
    EXPECT_EQ(-1, a.gpu_opencl_dev_index);
    EXPECT_FALSE(a.project_preferences);
    EXPECT_STREQ("", a.app_name);
    EXPECT_EQ(80, a.proxy_info.http_server_port);
    EXPECT_EQ(1, a.host_info.coprocs.n_rsc);

    // A negative key must come through as a value of its own, distinct from the cleared 0.
    ASSERT_EQ(0, parse("<app_init_data><shm_key>-1</shm_key></app_init_data>", a));
    EXPECT_EQ(-1, a.shm_key);
}

// The text A &amp;amp; B becomes A &amp; B after one decoding and A & B after the second. The
// application name goes through one decoding only, so it still holds an entity in memory.
TEST(InitData, UserAndTeamNamesAreDecodedTwice) {
    APP_INIT_DATA a;
    ASSERT_EQ(0, parse("<app_init_data>\n<user_name>A &amp;amp; B</user_name>\n"
                       "<team_name>&amp;lt;t&amp;gt;</team_name>\n"
                       "<app_name>A &amp;amp; B</app_name>\n</app_init_data>\n",
                       a));
    EXPECT_STREQ("A & B", a.user_name);
    EXPECT_STREQ("<t>", a.team_name);
    EXPECT_STREQ("A &amp; B", a.app_name);
    // Written back escaped once, as read by the next parse.
    std::string text = written(a);
    // The user name is escaped again on writing, while the application name is written as it
    // stands, so both lines end up with the same text. In the team name only the opening bracket
    // is escaped.
    EXPECT_NE(std::string::npos, text.find("<user_name>A &amp; B</user_name>\n"));
    EXPECT_NE(std::string::npos, text.find("<team_name>&lt;t></team_name>\n"));
    EXPECT_NE(std::string::npos, text.find("<app_name>A &amp; B</app_name>\n"));
}

TEST(InitData, ProjectPreferencesKeptWithTheirTags) {
    APP_INIT_DATA a;
    ASSERT_EQ(0, parse("<app_init_data>\n<project_preferences>\n<speed>3</speed>\n"
                       "</project_preferences>\n<slot>2</slot>\n"
                       "<project_preferences>\n<colour>red</colour>\n</project_preferences>\n"
                       "</app_init_data>\n",
                       a));
    // The later element replaces the earlier one. The rest of the start
    // tag's line is kept too, here its line break.
    ASSERT_TRUE(a.project_preferences);
    EXPECT_EQ("<project_preferences>\n\n<colour>red</colour>\n</project_preferences>\n",
              *a.project_preferences);
    EXPECT_EQ(2, a.slot);
    // Written back, the kept element stands inside a second pair of tags.
    EXPECT_NE(std::string::npos,
              written(a).find("<project_preferences>\n<project_preferences>\n\n"
                              "<colour>red</colour>\n</project_preferences>\n</project_preferences>\n"));

    std::string messages;
    // The same record is parsed into again. The preferences of the first parse are gone afterwards
    // although this one fails inside its own, so a parse clears the record before it reads; the
    // slot read ahead of the failure stays.
    EXPECT_EQ(ERR_XML_SYNTAX,
              parse_quoting("<app_init_data>\n<slot>4</slot>\n<project_preferences>\n<a>1</a>\n",
                            a, messages));
    EXPECT_EQ(4, a.slot);
    EXPECT_FALSE(a.project_preferences);
}

TEST(InitData, LongElementNamesAreCutAndPassedOver) {
    // The start tag has 247 characters and the end tag 246, so the two agree only once the name
    // has been cut to 246. The slot element after them shows that the parser is still in step.
    const std::string name(247, 'x');
    APP_INIT_DATA a;
    ASSERT_EQ(0, parse("<app_init_data>\n<" + name + ">7</" + name.substr(0, 246) +
                           ">\n<slot>5</slot>\n</app_init_data>\n",
                       a));
    EXPECT_EQ(5, a.slot);
}

TEST(InitData, CopiesOwnTheirProjectPreferences) {
    // The source lives on the heap so that it can be deleted before the copies are looked at; a
    // copy that merely shared its preferences would then refer to freed memory.
    auto* source = new APP_INIT_DATA;
    ASSERT_EQ(0, parse(fixture("full.xml"), *source));
    APP_INIT_DATA copy(*source);
    APP_INIT_DATA assigned;
    assigned = *source;
    delete source;
    ASSERT_TRUE(copy.project_preferences);
    EXPECT_NE(std::string::npos, copy.project_preferences->find("Tahiti Sunset"));
    EXPECT_EQ(copy.project_preferences, assigned.project_preferences);
    EXPECT_EQ(written(copy), written(assigned));
    EXPECT_EQ(fixture("full_written.xml"), written(copy));

    // Assignment to itself must not release the preferences before copying them.
    assigned = assigned;
    ASSERT_TRUE(assigned.project_preferences);
    EXPECT_NE(std::string::npos, assigned.project_preferences->find("Tahiti Sunset"));

    APP_INIT_DATA empty;
    // Assigning a record without preferences must drop the old ones, not leave them in place.
    assigned = empty;
    EXPECT_FALSE(assigned.project_preferences);
}

TEST(InitData, MissingStartOrEndTag) {
    APP_INIT_DATA a;
    std::string messages;
    // Nothing is read without the expected root element, and the message names the missing start
    // tag.
    EXPECT_EQ(ERR_XML_SYNTAX, parse_quoting("<init_data></init_data>", a, messages));
    EXPECT_EQ("no start tag in app init data\n", messages);

    // Stray text is reported and passed over, since wu_name behind it is still read. The error
    // result comes from the missing end tag.
    EXPECT_EQ(ERR_XML_SYNTAX,
              parse_quoting("<app_init_data>\n<slot>3</slot>\nstray words\n<wu_name>w</wu_name>\n",
                            a, messages));
    EXPECT_EQ("unexpected text in init_data.xml: stray words\n"
              "parse_init_data_file: no end tag\n",
              messages);
    EXPECT_EQ(3, a.slot);  // what was read is kept
    EXPECT_STREQ("w", a.wu_name);
    EXPECT_EQ(1.0, a.fraction_done_end);
}

TEST(InitData, BrokenPreferencesEndTheRead) {
    APP_INIT_DATA a;
    std::string messages;
    // The input ends inside global_preferences, so the nested parser's failure must reach the
    // caller. The slot before it keeps its value.
    EXPECT_EQ(ERR_XML_SYNTAX,
              parse_quoting("<app_init_data>\n<slot>3</slot>\n<global_preferences>\n"
                            "<max_ncpus_pct>50</max_ncpus_pct>\n",
                            a, messages));
    EXPECT_EQ(3, a.slot);
}

TEST(InitData, DamagedInputNeverCrashes) {
    const std::string doc = fixture("full.xml");
    // Offset just past the root's end tag. A prefix shorter than this lacks a complete end tag and
    // must be refused, while trailing bytes such as a final newline do not count.
    const size_t complete = doc.rfind("</app_init_data>") + strlen("</app_init_data>");
    // One capture spans both loops, so they call parse and not parse_quoting, which would start a
    // second capture.
    testing::internal::CaptureStderr();
    for (size_t n = 0; n < complete; n += 13) {
        APP_INIT_DATA a;
        EXPECT_NE(0, parse(doc.substr(0, n), a)) << n;
        // The record is written out after a failed parse too, because what was read before the
        // failure stays in it and must still be printable.
        written(a);
    }
    // The fixed seed repeats the same damage on each run, so a failure can be reproduced.
    std::mt19937 rng(2024);
    for (int round = 0; round < 200; round++) {
        std::string text = doc;
        // Up to 60 positions get arbitrary byte values, zero bytes included. The parse result
        // below is not checked, since the damage may happen to leave a readable document.
        for (int k = 0; k < 60; k++) text[rng() % text.size()] = (char)(rng() % 256);
        APP_INIT_DATA a;
        parse(text, a);
        written(a);
    }
    testing::internal::GetCapturedStderr();
}

// Each test runs in a slot directory of its own.
class InitDataLoad : public testing::Test {
  protected:
    // Has to precede in_slot, which takes its path when the members are initialised in order.
    TEMP_DIR slot{"init-data"};
    IN_DIR in_slot{slot.path};

    void put(const std::string& text) { write_file(INIT_DATA_FILE, text); }
    // Loads from the working directory into the global runtime_init_data, which outlives the test.
    // A test must therefore load before it checks that record.
    int load(std::string& messages) {
        testing::internal::CaptureStderr();
        int retval = load_init_data_file();
        messages = testing::internal::GetCapturedStderr();
        return retval;
    }
};

TEST_F(InitDataLoad, WithoutAFileRunsStandalone) {
    std::string messages;
    EXPECT_EQ(ERR_FOPEN, load(messages));
    // The message has a prefix that ends in a bracket and colon, so only its tail is compared.
    EXPECT_NE(std::string::npos,
              messages.find("): Can't open init data file - running in standalone mode\n"));
    // Standalone mode sets a checkpoint period of 300, unlike the cleared record, whose period is
    // 0.
    EXPECT_EQ(300.0, runtime_init_data.checkpoint_period);
    EXPECT_EQ(-1, runtime_init_data.gpu_device_num);
}

TEST_F(InitDataLoad, UnreadableFileRunsStandalone) {
    put("<not_init_data/>");
    std::string messages;
    EXPECT_EQ(ERR_XML_SYNTAX, load(messages));
    // The parser's own message must come first, and the standalone notice follows it.
    EXPECT_EQ(0u, messages.find("no start tag in app init data\n"));
    EXPECT_NE(std::string::npos,
              messages.find("): Can't parse init data file - running in standalone mode\n"));
    EXPECT_EQ(300.0, runtime_init_data.checkpoint_period);
}

TEST_F(InitDataLoad, FileFillsTheRuntimeRecordAndCopiesAreIndependent) {
    APP_INIT_DATA before;
    // Asking for the data is valid before this test has loaded a file.
    EXPECT_EQ(0, tamso_get_init_data(before));
    put(fixture("full.xml"));
    std::string messages;
    ASSERT_EQ(0, load(messages));
    EXPECT_EQ("", messages);
    APP_INIT_DATA copy;
    EXPECT_EQ(0, tamso_get_init_data(copy));
    EXPECT_EQ(1962934273, copy.shm_key);
    EXPECT_EQ(120.0, copy.checkpoint_period);
    EXPECT_EQ(fixture("full_written.xml"), written(copy));

    // The second load overwrites the runtime record while copy is still in use. The preferences
    // found in copy afterwards must be its own.
    put("<app_init_data><slot>1</slot></app_init_data>");
    ASSERT_EQ(0, load(messages));
    EXPECT_EQ(0.0, runtime_init_data.checkpoint_period);  // a file was read that gives none
    ASSERT_TRUE(copy.project_preferences);
    EXPECT_NE(std::string::npos, copy.project_preferences->find("Tahiti Sunset"));
}

// The scheme and the trailing slash are dropped and the inner slash becomes an underscore. The
// return value is the length of the path written.
TEST(ProjectDirPath, IsTheUrlAsADirectoryBelowProjects) {
    char out[512];
    EXPECT_EQ((int)strlen("projects/science.example.org_app"),
              project_dir_path("https://science.example.org/app/", out));
    EXPECT_STREQ("projects/science.example.org_app", out);
    // A very long URL is cut to a 255-character name instead of overrunning.
    std::string url = "http://" + std::string(600, 'a');
    // The 9 characters of "projects/" plus the 255 kept from the name give 264, well within the
    // 512-byte buffer.
    EXPECT_EQ(9 + 255, project_dir_path(url.c_str(), out));
    EXPECT_EQ("projects/" + std::string(255, 'a'), out);
}

}  // namespace
