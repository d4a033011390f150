// The slot is shared with the job's own programs: what they leave where the
// wrapper reads (a FIFO, a link to a device, a number that is no fraction),
// a FIFO that a task reads as its standard input, files written on Windows,
// and a host that gives the wrapper few descriptors.
#include <gtest/gtest.h>

#include <cstdio>
#include <sys/stat.h>

#include "tests/e2e/e2e.h"

namespace {

// A task or daemon that is a shell script of the job folder.
std::string script_task(const E2E_JOB& j, const std::string& name, const std::string& body,
                        const std::string& more = "") {
    write_file(j.dir + "/" + name, "#!/bin/sh\n" + body + "\n", 0755);
    return task("<application>" + name + "</application>" + more);
}

size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    return n;
}

// The wrapper's own CPU time in its first start, from the emulator's record.
double wrapper_cpu(const E2E_RUN& r) {
    size_t at = r.json.find("\"wrapper_cpu\": ");
    return at == std::string::npos ? -1 : atof(r.json.c_str() + at + 15);
}

struct SPECIAL_CASE {
    const char* name;
    const char* make;  // the shell command that puts it in place
    const char* kind;
};
[[maybe_unused]] void PrintTo(const SPECIAL_CASE& c, std::ostream* os) { *os << c.name; }

class SpecialProgressFile : public testing::TestWithParam<SPECIAL_CASE> {};

// The task leaves something in place of its fraction-done file that would
// hold a reader: the wrapper goes on with its passes, obeys the quit in
// time without spinning, and says once what it found.
TEST_P(SpecialProgressFile, IsAbsentAndTheQuitIsObeyed) {
    const SPECIAL_CASE& c = GetParam();
    E2E_JOB j("");
    j.write("job.xml", job(script_task(j, "task.sh", std::string(c.make) + " progress.txt\nexec sleep 60",
                                       "<fraction_done_filename>progress.txt</fraction_done_filename>")));
    E2E_RUN r = run_job(j, {"--at", "2:suspend", "--at", "3:resume", "--at", "5:quit", "--timeout", "40"});
    EXPECT_EQ(r.exit_status, 0) << r.output;
    EXPECT_LT(r.elapsed(), 15);
    EXPECT_GE(wrapper_cpu(r), 0);
    EXPECT_LT(wrapper_cpu(r), 1.5) << r.json;
    std::string line = "fraction-done file progress.txt is " + std::string(c.kind) +
                       ", not a regular file; taken as absent\n";
    EXPECT_EQ(count_of(r.stderr_txt(), line), 1u) << r.stderr_txt();
    EXPECT_FALSE(r.has("tamso_finish_called"));
    for (double f : r.fractions()) EXPECT_EQ(f, 0);
}

INSTANTIATE_TEST_SUITE_P(E2E, SpecialProgressFile,
                         testing::Values(SPECIAL_CASE{"Fifo", "mkfifo", "a FIFO"},
                                         SPECIAL_CASE{"LinkToDevZero", "ln -s /dev/zero", "a character device"}),
                         testing::PrintToStringParamName());

// The first task makes a FIFO, a daemon writes a thousand lines into it,
// the second task counts them from its standard input. The wrapper must
// never read from it itself, looking for a soft-link file.
TEST(FifoAsStandardInput, ReachesTheTaskWhole) {
    E2E_JOB j("");
    std::string producer = script_task(j, "producer.sh", "until [ -p feed ]; do sleep 0.1; done\nseq 1000 > feed",
                                       "<daemon/>");
    std::string make = script_task(j, "make.sh", "mkfifo feed");
    std::string count = script_task(j, "count.sh", "wc -l > count.txt", "<stdin_filename>feed</stdin_filename>");
    j.write("job.xml", job(producer + make + count));
    E2E_RUN r = run_job(j, {"--timeout", "60"});
    EXPECT_EQ(r.exit_status, 0) << r.output;
    EXPECT_EQ(r.file("count.txt"), "1000\n");
    EXPECT_EQ(r.stderr_txt().find("not a regular file"), std::string::npos) << r.stderr_txt();
}

// A task that writes percent: the first value outside 0..1 of each task is
// said once, and the client never sees more than the task's share.
TEST(FractionOutsideZeroToOne, IsToldOnceForEachTask) {
    E2E_JOB j(job(task(app("--fraction p.txt -5 --sleep 1.5 --fraction p.txt 30 --sleep 1.5") +
                       "<fraction_done_filename>p.txt</fraction_done_filename>") +
                  task(app("--fraction p.txt 20 --sleep 1.5 --fraction p.txt 40 --sleep 1.5") +
                       "<fraction_done_filename>p.txt</fraction_done_filename>")));
    E2E_RUN r = run_job(j);
    EXPECT_EQ(r.exit_status, 0) << r.output;
    std::string log = r.stderr_txt();
    EXPECT_EQ(count_of(log, "fraction-done file p.txt holds -5, taken as 0: the file holds fractions from 0 to 1\n"),
              1u)
        << log;
    EXPECT_EQ(count_of(log, "fraction-done file p.txt holds 20, taken as 1: the file holds fractions from 0 to 1\n"),
              1u)
        << log;
    EXPECT_EQ(count_of(log, "fraction-done file p.txt holds"), 2u) << log;
    for (double f : r.fractions()) EXPECT_LE(f, 1.0);
}

// init_data.xml saved by a Windows editor: its byte-order mark is skipped,
// and the values count (the GPU reaches the task's command line).
TEST(ByteOrderMark, BeforeInitDataIsSkipped) {
    E2E_JOB j(job(task(app("--print-args $GPU_DEVICE_NUM") + "<stdout_filename>out.txt</stdout_filename>")));
    j.write("init_data.xml",
            "\xEF\xBB\xBF<app_init_data>\n<gpu_device_num>3</gpu_device_num>\n<shm_key>-1</shm_key>\n"
            "</app_init_data>\n");
    E2E_RUN r = run_standalone(j);
    EXPECT_EQ(r.exit_status, 0) << r.output << r.stderr_txt();
    EXPECT_NE(r.file("out.txt").find("]=3\n"), std::string::npos) << r.file("out.txt");
    EXPECT_EQ(r.stderr_txt().find("Can't parse init data file"), std::string::npos) << r.stderr_txt();
}

struct LIMIT_CASE {
    const char* name;
    int limit;   // ulimit -n of the wrapper
    int status;  // the wrapper's exit status
};
[[maybe_unused]] void PrintTo(const LIMIT_CASE& c, std::ostream* os) { *os << c.name; }

class DescriptorLimit : public testing::TestWithParam<LIMIT_CASE> {};

// The busiest job there is for descriptors: an input archive, a daemon, a
// task with every file it may have, an output archive. With as many as the
// wrapper says it needs it finishes with its marker; with fewer it refuses
// at once, saying how many, before it has touched the slot.
TEST_P(DescriptorLimit, FinishesOrRefusesSayingHowMany) {
    const LIMIT_CASE& c = GetParam();
    E2E_JOB j(job("<unzip_input>\n<zipfilename>in.zip</zipfilename>\n</unzip_input>\n" +
                  task(app("--sleep 100") + "<daemon/>") +
                  task(app("--fraction p.txt 0.5 --checkpoint cp.txt 1 --sleep 2.5 --write a.dat x --write b.dat y") +
                       "<fraction_done_filename>p.txt</fraction_done_filename>"
                       "<checkpoint_filename>cp.txt</checkpoint_filename>"
                       "<stdin_filename>in.txt</stdin_filename><stdout_filename>out.log</stdout_filename>"
                       "<stderr_filename>err.log</stderr_filename>") +
                  "<zip_output>\n<zipfilename>out.zip</zipfilename>\n<filename>\\.dat$</filename>\n"
                  "<filename>\\.log$</filename>\n</zip_output>\n"));
    j.write("in.txt", "input\n");
    std::string out;
    ASSERT_EQ(run_command({"/bin/sh", "-c", "cd '" + j.dir + "' && echo a > m1 && zip -qm in.zip m1"}, out), 0) << out;
    TEMP_DIR bin("e2e-limit");
    write_file(bin / "wrapper", "#!/bin/sh\nexec prlimit --nofile=" + std::to_string(c.limit) + ":" +
                                    std::to_string(c.limit) + " " TAMSO_BIN "/wrapper/wrapper \"$@\"\n",
               0755);
    for (const char* shm : {"sysv", "mmap"}) {
        E2E_RUN r = run_job(j, {"--wrapper", bin / "wrapper", "--shm", shm, "--timeout", "60"});
        EXPECT_EQ(r.exit_status, c.status) << shm << "\n" << r.output << r.stderr_txt();
        if (c.status == 0) {
            EXPECT_EQ(r.file("tamso_finish_called"), "0\n") << shm;
            EXPECT_TRUE(r.has("out.zip")) << shm;
            continue;
        }
        EXPECT_NE(r.stderr_txt().find("too few file descriptors: the wrapper needs 9 besides the 3 open at its start "
                                      "(ulimit -n 12 or more), but the limit is " +
                                      std::to_string(c.limit) + "\n"),
                  std::string::npos)
            << r.stderr_txt();
        EXPECT_TRUE(r.has("in.zip")) << shm;
        EXPECT_FALSE(r.has("tamso_lockfile")) << shm;
        EXPECT_FALSE(r.has("wrapper_checkpoint.txt")) << shm;
        EXPECT_FALSE(r.has("tamso_finish_called")) << shm;
    }
}

INSTANTIATE_TEST_SUITE_P(E2E, DescriptorLimit,
                         testing::Values(LIMIT_CASE{"Six", 6, 1}, LIMIT_CASE{"OneShort", 11, 1},
                                         LIMIT_CASE{"AsMany", 12, 0}),
                         testing::PrintToStringParamName());

}  // namespace
