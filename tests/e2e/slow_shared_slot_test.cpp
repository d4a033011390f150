// A second wrapper started in a slot where the first still runs the job, as
// a client that starts the job again too early would: it waits for the
// slot, and once it has it, finds the job finished and leaves it alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>
#include <thread>

#include "tests/e2e/e2e.h"

namespace {

struct timespec modified(const std::string& path) {
    struct stat st = {};
    stat(path.c_str(), &st);
    return st.st_mtim;
}

TEST(SecondWrapper, WaitsForTheSlotAndDoesNotRunTheJobAgain) {
    E2E_JOB j("");
    write_file(j.dir + "/one.sh", "#!/bin/sh\necho \"one by $PPID\" >> log.txt\nsleep 2\n", 0755);
    write_file(j.dir + "/two.sh", "#!/bin/sh\necho \"two by $PPID\" >> log.txt\nsleep 2\n", 0755);
    j.write("job.xml", job(task("<application>one.sh</application>") + task("<application>two.sh</application>") +
                           "<zip_output>\n<zipfilename>results.zip</zipfilename>\n<filename>^log\\.txt$</filename>\n"
                           "</zip_output>\n"));
    std::string slot = TEMP_DIR("e2e-slot").path;
    int second_status = -1;
    std::string second_output;
    std::thread second([&] {
        sleep(1);
        second_status = run_command({"/bin/sh", "-c", "cd '" + slot + "' && exec " TAMSO_BIN "/wrapper/wrapper"},
                                    second_output);
    });
    E2E_RUN r = run_job(j, {"--timeout", "120"}, {}, slot);
    struct timespec finished = modified(slot + "/tamso_finish_called");
    second.join();

    EXPECT_EQ(r.exit_status, 0) << r.output;
    EXPECT_EQ(second_status, 0) << second_output;
    std::string log = r.file("log.txt");
    ASSERT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
    std::string first_pid = log.substr(log.find(" by ") + 4, log.find('\n') - log.find(" by ") - 4);
    EXPECT_EQ(log, "one by " + first_pid + "\ntwo by " + first_pid + "\n");
    std::string packed;
    EXPECT_EQ(run_command({"/usr/bin/unzip", "-p", slot + "/results.zip", "log.txt"}, packed), 0);
    EXPECT_EQ(packed, log);

    // The first start's finish stands as it was written.
    EXPECT_EQ(r.file("tamso_finish_called"), "0\n");
    struct timespec now = modified(slot + "/tamso_finish_called");
    EXPECT_TRUE(now.tv_sec == finished.tv_sec && now.tv_nsec == finished.tv_nsec);
    std::string stderr_txt = r.stderr_txt();
    EXPECT_NE(stderr_txt.find("Can't acquire lockfile (-154) - waiting 35s\n"), std::string::npos) << stderr_txt;
    EXPECT_NE(stderr_txt.find("the job was finished by another start of the wrapper; nothing is left to do\n"),
              std::string::npos)
        << stderr_txt;
    size_t finishes = 0;
    for (size_t at = stderr_txt.find("called tamso_finish"); at != std::string::npos;
         at = stderr_txt.find("called tamso_finish", at + 1))
        finishes++;
    EXPECT_EQ(finishes, 1u) << stderr_txt;
    EXPECT_FALSE(r.has("tamso_lockfile"));
    EXPECT_FALSE(r.has("tamso_temporary_exit"));
}

}  // namespace
