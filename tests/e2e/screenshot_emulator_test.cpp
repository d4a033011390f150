// The emulator's picture of a run as a person sees it, tasks and daemons:
// drawn by a real browser (headless Chromium) into a PNG image.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>


#include "tests/e2e/e2e.h"

static const int WIDTH = 960, HEIGHT = 560;

// The image Chromium makes of a page; "" when it made none.
static std::string screenshot(const std::string& page, const std::string& png) {
    std::string profile = TEMP_DIR("chromium").path;
    std::vector<std::string> words = {"/usr/bin/timeout", "120", "chromium", "--headless", "--disable-gpu",
                                      "--disable-quic", "--no-first-run", "--disable-background-networking",
                                      "--disable-component-update", "--disable-sync",
                                      std::string("--user-data-dir=") + profile, "--screenshot=" + png,
                                      "--window-size=" + std::to_string(WIDTH) + "," + std::to_string(HEIGHT)};
    // Chromium refuses to run as root inside its own sandbox.
    if (geteuid() == 0) words.push_back("--no-sandbox");
    words.push_back("file://" + page);
    std::string output;
    run_command(words, output);
    return read_file(png);
}

static unsigned be32(const std::string& s, size_t at) {
    return static_cast<unsigned char>(s[at]) << 24 | static_cast<unsigned char>(s[at + 1]) << 16 |
           static_cast<unsigned char>(s[at + 2]) << 8 | static_cast<unsigned char>(s[at + 3]);
}

TEST(EmulatorScreenshot, PlotIsDrawnByABrowser) {
    if (system("command -v chromium >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "chromium is not installed (apt-get install chromium): no screenshot of the plot";
    std::string args = "--fraction frac.txt 0.3 --sleep 2 --fraction frac.txt 0.6 --sleep 2";
    // Two daemons: one that dies early, one that serves to the end.
    std::string daemons = "<task>\n<application>logger.sh</application>\n<daemon/>\n</task>\n"
                          "<task>\n<application>/bin/sleep</application>\n<command_line>60</command_line>\n"
                          "<daemon/>\n</task>\n";
    E2E_JOB j(job(daemons + task(app("--sleep 1")) +
                  task(app(args) + "<fraction_done_filename>frac.txt</fraction_done_filename>")));
    j.write("logger.sh", "#!/bin/sh\nsleep 1\nexit 3\n");
    ASSERT_EQ(chmod((j.dir + "/logger.sh").c_str(), 0755), 0);
    std::string svg = j.dir + ".svg", blank = j.dir + ".blank.svg";
    E2E_RUN r = run_job(j, {"--at", "2:suspend", "--at", "4:resume", "--plot", svg});
    ASSERT_EQ(r.exit_status, 0) << r.output;
    std::string picture = read_file(svg);
    EXPECT_NE(picture.find("<g class=\"daemon\" data-daemon=\"1\" data-died=\"true\">"), std::string::npos)
        << picture;
    EXPECT_NE(picture.find(">1 logger.sh: exited with status 3<"), std::string::npos) << picture;
    EXPECT_NE(picture.find("<g class=\"daemon\" data-daemon=\"2\" data-died=\"false\">"), std::string::npos)
        << picture;
    EXPECT_NE(picture.find(">daemon ended early<"), std::string::npos) << "in the legend: " << picture;
    std::string size = "width=\"" + std::to_string(WIDTH) + "\" height=\"" + std::to_string(HEIGHT) + "\"";
    ASSERT_TRUE(write_file(blank, "<svg xmlns=\"http://www.w3.org/2000/svg\" " + size + "><rect " + size +
                                      " fill=\"white\"/></svg>\n"));

    std::string plot = screenshot(svg, j.dir + ".png"), empty = screenshot(blank, j.dir + ".blank.png");
    ASSERT_GT(plot.size(), 24u) << "no image of " << svg;
    ASSERT_GT(empty.size(), 24u) << "no image of " << blank;
    EXPECT_EQ(plot.substr(0, 8), "\x89PNG\r\n\x1a\n");
    EXPECT_EQ(plot.substr(12, 4), "IHDR");
    EXPECT_EQ(be32(plot, 16), static_cast<unsigned>(WIDTH));
    EXPECT_EQ(be32(plot, 20), static_cast<unsigned>(HEIGHT));
    // A page the browser could not draw compresses to next to nothing, as
    // the white page does; the picture, with its lines and text, does not.
    EXPECT_GT(plot.size(), 5 * empty.size()) << j.dir << ".png against " << j.dir << ".blank.png";
}
