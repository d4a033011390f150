#include "archive/zip.h"

#include <random>

#include "tests/archive/zip_fixture.h"

namespace {

// A big file both ways: zip -r's archive through us, ours through unzip.
TEST(ZipLarge, TwentyMegabytesBothWays) {
    TEMP_DIR dir;
    std::mt19937_64 random(42);
    std::string data;
    while (data.size() < 20u << 20) {
        uint64_t word = random();
        // half random, half text, so both compression paths are taken
        data += data.size() % (2 << 20) < (1 << 20) ? std::string(reinterpret_cast<char*>(&word), 8)
                                                     : "text " + std::to_string(word % 1000) + "\n";
    }
    write_file(dir / "src/dir/big", data, 0600);
    write_file(dir / "src/small", "small");
    TREE source = snapshot(dir / "src");

    ASSERT_EQ(run("cd " + sh_quote(dir / "src") + " && zip -rq ../peer.zip ."), 0);
    ASSERT_EQ(tamso_zip(ZIP_EXTRACT, dir / "peer.zip", dir / "ours"), 0);
    EXPECT_TRUE(snapshot(dir / "ours") == source);

    std::vector<std::string> files = {dir / "src/dir/big", dir / "src/small"};
    ASSERT_EQ(tamso_zip(ZIP_CREATE, dir / "ours.zip", &files), 0);
    EXPECT_EQ(run("unzip -tqq " + sh_quote(dir / "ours.zip")), 0);
    ASSERT_EQ(run("unzip -qq -d " + sh_quote(dir / "theirs") + " " + sh_quote(dir / "ours.zip")), 0);
    EXPECT_TRUE(read_file(dir / "theirs/big") == data);
}

}  // namespace
