// What `cmake --install` puts under a prefix: the wrapper, the client
// emulator and jobcheck side by side in bin/, where the emulator finds the
// wrapper without being told.
#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/e2e/e2e.h"

TEST(Install, EmulatorStartsTheWrapperInstalledBesideIt) {
    std::string prefix = TEMP_DIR("install").path, output;
    ASSERT_EQ(run_command({TAMSO_CMAKE, "--install", TAMSO_BIN, "--prefix", prefix}, output), 0) << output;
    EXPECT_EQ(access((prefix + "/bin/jobcheck").c_str(), X_OK), 0) << output;
    E2E_JOB job(::job(task(app("--exit 0"))));
    std::string slot = TEMP_DIR("slot").path;
    int status = run_command({prefix + "/bin/client-emulator", "--slot", slot, "--timeout", "60", job.dir}, output);
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(read_file(slot + "/stderr.txt").find("wrapper ("), std::string::npos) << output;
    EXPECT_NE(output.find("exit status: 0"), std::string::npos) << output;
}
