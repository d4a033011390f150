// The client emulator's display over whole runs: the live line in a real
// terminal (tmux) with keys, and the plain lines against the JSON record.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <unistd.h>

#include "tests/e2e/e2e.h"

static const std::string EMULATOR = TAMSO_BIN "/tools/client-emulator/client-emulator";

// About twenty seconds, with the fraction done moving.
static std::string twenty_seconds() {
    std::string args;
    for (const char* f : {"0.1", "0.3", "0.5", "0.7"}) args += std::string("--fraction frac.txt ") + f + " --sleep 5 ";
    return job(task(app(args) + "<fraction_done_filename>frac.txt</fraction_done_filename>"));
}

// A tmux server of the test's own, on its own socket.
struct TMUX {
    std::string socket = "emulator-test-" + unique_tag().substr(6);
    std::string run(const std::string& args) const { return run_output("tmux -L " + socket + " " + args + " 2>&1"); }
    std::string screen() const { return run("capture-pane -p -t main"); }
    // Polls the screen until it shows text; the last screen seen.
    std::string wait_for(const std::string& text, double seconds) const {
        std::string s;
        for (int i = 0; i < seconds * 10; i++, usleep(100000))
            if ((s = screen()).find(text) != std::string::npos) break;
        return s;
    }
    ~TMUX() { run("kill-server"); }
};

// The screen's lines that hold the progress bar.
static std::vector<std::string> bar_lines(const std::string& screen) {
    std::vector<std::string> out;
    std::istringstream in(screen);
    for (std::string line; std::getline(in, line);)
        if (line.find("] ") != std::string::npos && line.find('%') != std::string::npos) out.push_back(line);
    return out;
}

TEST(EmulatorTerminal, KeysSuspendResumeAndQuitTheJob) {
    if (system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
    E2E_JOB j(twenty_seconds());
    std::string json = j.dir + "/../" + j.dir.substr(j.dir.rfind('/') + 1) + ".json";
    TMUX tmux;
    // After the run: the exit status and the terminal's modes, to see them restored.
    std::string command = EMULATOR + " --json " + json + " " + j.dir +
                          "; echo emulator-exit=$?; stty -a | tr ' ;' '\\n\\n' | grep -x -e icanon -e -icanon "
                          "-e echo -e -echo | tr '\\n' ' '; echo; sleep 600";
    ASSERT_EQ(tmux.run("new-session -d -s main -x 100 -y 30 \"" + command + "\""), "");

    std::string s = tmux.wait_for(" 10.0%", 10);
    EXPECT_NE(s.find("running "), std::string::npos) << s;
    ASSERT_EQ(bar_lines(s).size(), 1u) << s;
    EXPECT_LE(bar_lines(s)[0].size(), 99u) << "the line must fit the terminal: " << s;

    tmux.run("send-keys -t main s");
    s = tmux.wait_for("suspended ", 5);
    ASSERT_EQ(bar_lines(s).size(), 1u) << "one line, redrawn in place: " << s;
    EXPECT_EQ(bar_lines(s)[0].rfind("suspended ", 0), 0u) << s;
    // Standing still while suspended: the fraction shown does not move.
    std::string shown = bar_lines(s)[0].substr(0, bar_lines(s)[0].find('%'));
    sleep(6);
    s = tmux.screen();
    ASSERT_EQ(bar_lines(s).size(), 1u) << s;
    EXPECT_EQ(bar_lines(s)[0].substr(0, bar_lines(s)[0].find('%')), shown) << s;

    tmux.run("send-keys -t main r");
    s = tmux.wait_for("running ", 5);
    EXPECT_EQ(bar_lines(s)[0].rfind("running ", 0), 0u) << s;

    tmux.run("send-keys -t main q");
    s = tmux.wait_for("emulator-exit=", 15);
    EXPECT_NE(s.find("exit status: 0 (quit)"), std::string::npos) << s;
    EXPECT_NE(s.find("emulator-exit=0"), std::string::npos) << s;
    EXPECT_NE(s.find("\nicanon echo"), std::string::npos) << "terminal restored: " << s;
    // Keys echo nowhere while it runs.
    EXPECT_EQ(s.find("sr"), std::string::npos) << s;

    std::string record = read_file(json);
    size_t suspend = record.find("\"request\": \"suspend\""), resume = record.find("\"request\": \"resume\""),
           quit = record.find("\"request\": \"quit\"");
    ASSERT_NE(quit, std::string::npos) << record;
    EXPECT_LT(suspend, resume);
    EXPECT_LT(resume, quit);
}

// What the wrapper prints before its standard error goes to stderr.txt
// stands on lines of its own, not inside the live line.
TEST(EmulatorTerminal, WrapperMessagesStandAboveTheLiveLine) {
    if (system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
    E2E_JOB j("<job_desc>\n<task>\n");
    TMUX tmux;
    ASSERT_EQ(tmux.run("new-session -d -s main -x 100 -y 30 \"" + EMULATOR + " " + j.dir +
                       "; echo emulator-exit=$?; sleep 600\""),
              "");
    std::string s = tmux.wait_for("emulator-exit=", 15);
    std::vector<std::string> bars = bar_lines(s);
    ASSERT_EQ(bars.size(), 1u) << s;
    EXPECT_EQ(bars[0].rfind("exited 144 ", 0), 0u) << s;
    EXPECT_EQ(bars[0].find("can't parse"), std::string::npos) << s;
    std::istringstream in(s);
    bool alone = false;
    for (std::string line; std::getline(in, line);)
        alone = alone || (line.size() > 20 && line.substr(line.size() - 20) == "parse job file: -112" &&
                          line.find('[') == std::string::npos);
    EXPECT_TRUE(alone) << s;
}

struct LINE {
    double t;
    std::string state;
    int status = -1;
    bool request = false;
};

static std::vector<LINE> plain_lines(const std::string& output) {
    std::vector<LINE> out;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        LINE l;
        char word[32];
        if (sscanf(line.c_str(), "t=%lf state=%31s", &l.t, word) == 2) {
            l.state = word;
            size_t at = line.find(" status=");
            if (at != std::string::npos) l.status = atoi(line.c_str() + at + 8);
            out.push_back(l);
        } else if (sscanf(line.c_str(), "t=%lf request=%31s", &l.t, word) == 2) {
            l.state = word;
            l.request = true;
            out.push_back(l);
        }
    }
    return out;
}

// The "states" list of the record: one {"t": ..., "state": ...} per line.
static std::vector<LINE> recorded_states(const std::string& json) {
    std::vector<LINE> out;
    std::istringstream in(json);
    for (std::string line; std::getline(in, line);) {
        LINE l;
        char word[32];
        if (sscanf(line.c_str(), " {\"t\": %lf, \"state\": \"%31[a-z]\"}", &l.t, word) == 2) {
            l.state = word;
            out.push_back(l);
        }
    }
    return out;
}

TEST(EmulatorPlainOutput, AgreesWithTheRecord) {
    E2E_JOB j(twenty_seconds());
    E2E_RUN r = run_job(j, {"--at", "3:suspend", "--at", "8:resume"}, {"--trickle", "5"});
    ASSERT_EQ(r.exit_status, 0) << r.output;
    std::vector<LINE> lines = plain_lines(r.output), states = recorded_states(r.json);

    std::vector<std::string> changes, recorded, expected = {"starting", "running", "suspended", "running",
                                                            "finishing", "exited"};
    for (const LINE& l : lines)
        if (!l.request && (changes.empty() || changes.back() != l.state)) changes.push_back(l.state);
    for (const LINE& l : states) recorded.push_back(l.state);
    EXPECT_EQ(changes, expected) << r.output;
    EXPECT_EQ(recorded, expected) << r.json;
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().state, "exited");
    EXPECT_EQ(lines.back().status, 0);
    EXPECT_TRUE(r.json_has("\"exit_status\": 0,")) << r.json;
    EXPECT_TRUE(r.json_has("\"request\": \"suspend\"") && r.json_has("\"request\": \"resume\"")) << r.json;
    size_t trickles = r.trickles().size();
    EXPECT_GE(trickles, 1u) << r.json;
    EXPECT_NE(r.output.find("\ntrickles collected: " + std::to_string(trickles) + "\n"), std::string::npos)
        << r.output;

    // Besides the changes, one line every ten seconds, none missing.
    double elapsed = lines.back().t;
    EXPECT_GE(elapsed, 24) << r.output;
    int state_lines = 0;
    for (const LINE& l : lines) state_lines += !l.request;
    int periods = static_cast<int>(elapsed / 10);
    EXPECT_GE(state_lines, static_cast<int>(expected.size()));
    EXPECT_LE(state_lines, static_cast<int>(expected.size()) + periods) << r.output;
    for (int k = 1; k <= periods; k++) {
        bool seen = false;
        for (const LINE& l : lines) seen = seen || (!l.request && l.t >= 10 * k && l.t < 10 * k + 1.5);
        EXPECT_TRUE(seen) << "no line near t=" << 10 * k << "\n" << r.output;
    }
}

TEST(EmulatorPlainOutput, NoHeartbeatEndsAsClientGone) {
    E2E_RUN r = run_job(E2E_JOB(job(task(app("--sleep 120")))), {"--no-heartbeat"});
    EXPECT_EQ(r.exit_status, 0) << r.output;
    EXPECT_NE(r.output.find("exit status: 0 (stopped without finishing: the wrapper took the client for gone"),
              std::string::npos)
        << r.output;
}
