// The programs of the portable build must run on any host with the C
// library: ldd may list nothing else.
#include <set>
#include <sstream>

#include "tests/archive/zip_fixture.h"

namespace {

bool is_c_library(const std::string& lib) {
    // libm is the math half of the GNU C library, shipped with it
    static const std::set<std::string> allowed = {"linux-vdso.so.1", "libc.so.6", "libm.so.6"};
    return allowed.count(lib) || lib.find("/ld-linux") != std::string::npos;
}

TEST(PortableBuild, NeedsNothingButTheCLibrary) {
    fs::path dir = fs::path(TAMSO_BIN).parent_path() / "build-portable";
    std::vector<fs::path> programs;
    for (const char* p : {"wrapper/wrapper", "tests/apps/zipper"}) {
        if (fs::exists(dir / p)) programs.push_back(dir / p);
    }
    if (programs.empty()) GTEST_SKIP() << "no portable build in " << dir << " (./run portable)";
    for (const fs::path& program : programs) {
        std::istringstream lines(run_output("ldd " + sh_quote(program)));
        int listed = 0;
        for (std::string line; std::getline(lines, line); listed++) {
            std::string lib;
            std::istringstream(line) >> lib;
            EXPECT_TRUE(is_c_library(lib)) << program << " needs " << line;
        }
        EXPECT_GT(listed, 0) << program;
    }
}

}  // namespace
