// The client emulator's display over whole runs: the live line in a real
// terminal (tmux) with keys, and the plain lines against the JSON record.
#include <gtest/gtest.h>

#include <algorithm>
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

static size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    return n;
}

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
    s = tmux.wait_for("running   task", 5);
    EXPECT_EQ(bar_lines(s)[0].rfind("running ", 0), 0u) << s;

    tmux.run("send-keys -t main q");
    s = tmux.wait_for("emulator-exit=", 15);
    EXPECT_NE(s.find("exit status: 0 (quit)"), std::string::npos) << s;
    EXPECT_NE(s.find("emulator-exit=0"), std::string::npos) << s;
    EXPECT_NE(s.find("\nicanon echo"), std::string::npos) << "terminal restored: " << s;
    // Keys echo nowhere while it runs.
    EXPECT_EQ(s.find("sr"), std::string::npos) << s;

    std::string record = read_file(json);
    nlohmann::json read = nlohmann::json::parse(record, nullptr, false);
    std::vector<std::string> sent;
    if (read.is_object())
        for (const nlohmann::json& q : read["requests"]) sent.push_back(q["request"]);
    EXPECT_EQ(sent, (std::vector<std::string>{"suspend", "resume", "quit"})) << record;
}

static const std::string LEGEND = "keys: s suspend, r resume, q quit, a abort";

class EmulatorTerminalWidth : public testing::TestWithParam<int> {};

// On a narrow terminal the line keeps the task, the bar and the figures,
// and the line below it the newest message without its time stamp and
// process id; the legend stands above, and an unknown key shows it again.
TEST_P(EmulatorTerminalWidth, LiveLineFitsAndTheLegendIsThere) {
    if (system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
    int width = GetParam();
    E2E_JOB j(twenty_seconds());
    TMUX tmux;
    ASSERT_EQ(tmux.run("new-session -d -s main -x " + std::to_string(width) + " -y 30 \"" + EMULATOR + " " + j.dir +
                       "; echo emulator-exit=$?; sleep 600\""),
              "");
    std::string s = tmux.wait_for("task 1/1 testapp", 15);
    std::vector<std::string> bars = bar_lines(s);
    ASSERT_EQ(bars.size(), 1u) << s;
    EXPECT_LE(bars[0].size(), static_cast<size_t>(width - 1)) << s;
    EXPECT_EQ(bars[0].rfind("running   task 1/1 testapp [", 0), 0u) << s;
    EXPECT_NE(bars[0].find(" cpu "), std::string::npos) << s;
    size_t below = s.find(bars[0] + "\n");
    ASSERT_NE(below, std::string::npos) << s;
    std::string message = s.substr(below + bars[0].size() + 1, s.find('\n', below + bars[0].size() + 1) - below - bars[0].size() - 1);
    EXPECT_EQ(message.rfind("  wrapper: running ", 0), 0u) << s;
    EXPECT_LE(message.size(), static_cast<size_t>(width - 1)) << s;
    EXPECT_EQ(count(s, LEGEND), 1u) << s;

    tmux.run("send-keys -t main x");
    s = tmux.wait_for(LEGEND + "\n" + LEGEND, 5);
    EXPECT_EQ(count(s, LEGEND), 2u) << s;
    tmux.run("send-keys -t main q");
    s = tmux.wait_for("emulator-exit=", 15);
    EXPECT_NE(s.find("exit status: 0 (quit)"), std::string::npos) << s;
}

// The screen's lines as one, each line break with the blanks around it as
// one blank: where the terminal, not the emulator, broke a line inside a
// word, the word comes out cut in two.
static std::string joined(const std::string& screen) {
    std::string out;
    for (size_t i = 0; i < screen.size(); i++) {
        if (screen[i] != '\n') {
            out += screen[i];
            continue;
        }
        while (!out.empty() && out.back() == ' ') out.pop_back();
        while (i + 1 < screen.size() && screen[i + 1] == ' ') i++;
        out += ' ';
    }
    return out;
}

static std::string bar_of(const std::string& line) {
    size_t open = line.find('['), close = line.find(']', open);
    return open == std::string::npos || close == std::string::npos ? "" : line.substr(open + 1, close - open - 1);
}

// A task that reports all done at once and then works on: the state is
// the wrapper's ("running" until the task has ended, then "finishing"),
// not the fraction's; the bar grows with the terminal; the summary of a
// run with a restart is wrapped at the terminal's width, at blanks only.
TEST_P(EmulatorTerminalWidth, StateBarAndSummaryFollowTheTerminal) {
    if (system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
    int width = GetParam();
    E2E_JOB j(job(task(app("--fraction frac.txt 1 --sleep 4") +
                       "<fraction_done_filename>frac.txt</fraction_done_filename>")));
    TMUX tmux;
    ASSERT_EQ(tmux.run("new-session -d -s main -x " + std::to_string(width) + " -y 60 \"" + EMULATOR +
                       " --kill-at 1.5 --restart " + j.dir + "; echo emulator-exit=$?; sleep 600\""),
              "");
    std::string s = tmux.wait_for("#]", 15);
    std::vector<std::string> bars = bar_lines(s);
    ASSERT_EQ(bars.size(), 1u) << s;
    std::string bar = bar_of(bars[0]);
    EXPECT_EQ(bar, std::string(bar.size(), '#')) << s;
    EXPECT_EQ(bars[0].rfind("running ", 0), 0u) << "the task still runs: " << s;
    EXPECT_GE(bar.size(), static_cast<size_t>(width / 5 - 3)) << "the bar grows with the terminal: " << s;
    EXPECT_LE(bars[0].size(), static_cast<size_t>(width - 1)) << s;

    s = tmux.wait_for("finishing ", 15);
    bars = bar_lines(s);
    ASSERT_EQ(bars.size(), 1u) << s;
    EXPECT_EQ(bars[0].rfind("finishing ", 0), 0u) << s;
    // Under the bar stands the wrapper's newest line: the task's exit line,
    // or the call of tamso_finish that follows it once the keeper and the
    // job's processes are gone. Either says that the task has ended.
    EXPECT_TRUE(s.find("testapp exited; CPU time") != std::string::npos ||
                s.find("called tamso_finish") != std::string::npos)
        << "only once the task has ended: " << s;

    s = tmux.wait_for("emulator-exit=", 20);
    EXPECT_NE(s.find("emulator-exit=0"), std::string::npos) << s;
    std::string all = joined(s);
    for (const char* text : {"per start: the wrapper's own and its tasks' (user and system time of every process), "
                             "what the job kept of it (up to its last checkpoint) and what a kill lost (the tasks' "
                             "time since then)",
                             "kills: 1 (at 1.5 s), restarts: 1"})
        EXPECT_NE(all.find(text), std::string::npos) << text << "\n" << s;
    std::istringstream in(s);
    for (std::string line; std::getline(in, line);) EXPECT_LE(line.size(), static_cast<size_t>(width)) << s;
}

INSTANTIATE_TEST_SUITE_P(Emulator, EmulatorTerminalWidth, testing::Values(60, 80, 120),
                         [](const testing::TestParamInfo<int>& i) { return std::to_string(i.param) + "Columns"; });

// What the wrapper prints before its standard error goes to stderr.txt
// stands on lines of its own, not inside the live line.
TEST(EmulatorTerminal, WrapperMessagesStandAboveTheLiveLine) {
    if (system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
    E2E_JOB j("<job_desc>\n<task>\n");
    TMUX tmux;
    // unchecked: the check before the start would refuse this job
    ASSERT_EQ(tmux.run("new-session -d -s main -x 100 -y 30 \"" + EMULATOR + " --no-check " + j.dir +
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

// The "states" list of the record.
static std::vector<LINE> recorded_states(const E2E_RUN& r) {
    std::vector<LINE> out;
    for (const nlohmann::json& s : r.field("states")) out.push_back({s["t"], s["state"]});
    return out;
}

// A well-formed XML document: every element closed in order, attributes
// quoted, no stray "<" or "&" in text. The name of the first fault, or "".
static std::string xml_fault(const std::string& doc) {
    std::vector<std::string> open;
    size_t at = 0;
    if (doc.rfind("<?xml ", 0) == 0) at = doc.find("?>") + 2;
    while ((at = doc.find('<', at)) != std::string::npos) {
        size_t end = doc.find('>', at);
        if (end == std::string::npos) return "a tag without its end";
        std::string tag = doc.substr(at + 1, end - at - 1);
        size_t quotes = std::count(tag.begin(), tag.end(), '"');
        if (quotes % 2 || tag.find('<') != std::string::npos) return "a broken tag: " + tag;
        std::string name = tag.substr(tag[0] == '/', tag.find_first_of(" />", 1) - (tag[0] == '/'));
        if (tag[0] == '/') {
            if (open.empty() || open.back() != name) return "</" + name + "> closes nothing open";
            open.pop_back();
        } else if (tag.back() != '/') {
            open.push_back(name);
        }
        size_t next = doc.find('<', end);
        std::string text = doc.substr(end + 1, next == std::string::npos ? std::string::npos : next - end - 1);
        for (size_t amp = text.find('&'); amp != std::string::npos; amp = text.find('&', amp + 1))
            if (text.find(';', amp) == std::string::npos) return "a bare & in text";
        at = end;
    }
    return open.empty() ? "" : "<" + open.back() + "> never closed";
}

static double attribute(const std::string& doc, const std::string& element, const std::string& name) {
    size_t at = doc.find(element);
    if (at == std::string::npos) return -1;
    at = doc.find(name + "=\"", at);
    return at == std::string::npos ? -1 : atof(doc.c_str() + at + name.size() + 2);
}

// The picture of the run: one series per figure, the suspension where the
// requests put it, the task's span, axes with units and the legend.
static void check_plot(const std::string& svg, const E2E_RUN& r) {
    ASSERT_EQ(xml_fault(svg), "") << svg;
    EXPECT_EQ(svg.rfind("<?xml version=\"1.0\"", 0), 0u);
    EXPECT_NE(svg.find("<svg xmlns=\"http://www.w3.org/2000/svg\""), std::string::npos);
    EXPECT_EQ(count(svg, "class=\"series\""), 2u) << svg;
    EXPECT_EQ(count(svg, "data-series=\"fraction_done\""), 1u) << svg;
    EXPECT_EQ(count(svg, "data-series=\"cpu_time\""), 1u) << svg;
    ASSERT_EQ(count(svg, "<rect class=\"suspended\""), 1u) << svg;
    double suspend = -1, resume = -1;
    for (const nlohmann::json& q : r.field("requests")) (q["request"] == "suspend" ? suspend : resume) = q["t"];
    // The state changes on the emulator's next look after a request.
    EXPECT_NEAR(attribute(svg, "<rect class=\"suspended\"", "data-from"), suspend, 0.5) << svg;
    EXPECT_NEAR(attribute(svg, "<rect class=\"suspended\"", "data-to"), resume, 0.5) << svg;
    EXPECT_EQ(count(svg, "<g class=\"request\""), 2u) << svg;
    EXPECT_EQ(count(svg, "<g class=\"task\" data-task=\"1\">"), 1u) << svg;
    for (const char* label : {">time since the start (s)<", ">CPU time (s)<", ">fraction done<", ">1 testapp<",
                              ">suspended<", ">checkpoint<"})
        EXPECT_NE(svg.find(label), std::string::npos) << label;
}

TEST(EmulatorPlainOutput, AgreesWithTheRecord) {
    E2E_JOB j(twenty_seconds());
    std::string plot = j.dir + ".svg";
    E2E_RUN r = run_job(j, {"--at", "3:suspend", "--at", "8:resume", "--plot", plot}, {"--trickle", "5"});
    ASSERT_EQ(r.exit_status, 0) << r.output;
    std::vector<LINE> lines = plain_lines(r.output), states = recorded_states(r);
    check_plot(read_file(plot), r);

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
    EXPECT_EQ(r.field("exit_status"), 0) << r.json;
    std::vector<std::string> sent;
    for (const nlohmann::json& q : r.field("requests")) sent.push_back(q["request"]);
    EXPECT_EQ(sent, (std::vector<std::string>{"suspend", "resume"})) << r.json;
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

// A start of the wrapper as the record gives it.
struct START {
    double wrapper_cpu, tasks_cpu, before, after, kept;
    bool killed;
};

static std::vector<START> recorded_starts(const E2E_RUN& r) {
    std::vector<START> out;
    for (const nlohmann::json& s : r.field("runs"))
        out.push_back({s["wrapper_cpu"], s["tasks_cpu"], s["checkpoint_cpu_before"], s["checkpoint_cpu_after"],
                       s["kept_cpu"], s["killed"]});
    return out;
}


// Killed twice and restarted: each kill and restart is shown and counted,
// and the CPU figures agree. The relation: every start's tasks use CPU
// time; the checkpoints keep part of it for the job, and a kill loses the
// rest. So each start keeps no more than its tasks used, what the starts
// kept adds up to the job's CPU time as the client counts it (the last
// status message), and, for tasks that spend user time as these do (the
// wrapper counts a task's user time at its end), the tasks' CPU over all
// starts is the job's plus what the kills lost.
TEST(EmulatorRestarts, KillsAreShownCountedAndTheCpuFiguresAgree) {
    E2E_JOB j(job(task(app("--burn 3")) +
                  task(app("--burn 2 --write ck.txt a --burn 2 --write ck.txt b --burn 2") +
                       "<checkpoint_filename>ck.txt</checkpoint_filename>") +
                  task(app("--burn 4"))));
    E2E_RUN r = run_job(j, {"--kill-at", "5", "--kill-at", "12", "--restart"});
    ASSERT_EQ(r.exit_status, 0) << r.output;
    for (const char* line : {"\nt=5.0 event=killed start=1\n", "event=restarted start=2\n", "event=killed start=2\n",
                             "event=restarted start=3\n"})
        EXPECT_NE(r.output.find(line), std::string::npos) << line << r.output;
    EXPECT_NE(r.output.find("\nkills: 2 (at 5.0 s, 12."), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(" s), restarts: 2\n"), std::string::npos) << r.output;
    EXPECT_EQ(r.field("starts"), 3) << r.json;
    EXPECT_EQ(r.json_numbers("kills").size(), 2u) << r.json;

    std::vector<START> starts = recorded_starts(r);
    ASSERT_EQ(starts.size(), 3u) << r.json;
    double job_cpu = r.status.back().current_cpu_time, kept = 0, tasks = 0, lost = 0;
    const double slack = 0.2;  // clock ticks and the wrapper's sampling
    for (size_t i = 0; i < starts.size(); i++) {
        const START& s = starts[i];
        EXPECT_EQ(s.killed, i < 2);
        // Each start goes on from the checkpoint the one before left.
        EXPECT_NEAR(s.before, i ? starts[i - 1].after : 0, 1e-6) << r.json;
        EXPECT_LE(s.kept, s.tasks_cpu + slack) << "start " << i + 1 << " kept more than it used: " << r.json;
        EXPECT_LT(s.wrapper_cpu, 0.5) << r.json;
        kept += s.kept;
        tasks += s.tasks_cpu;
        if (i < 2) lost += s.tasks_cpu - s.kept;
    }
    EXPECT_NEAR(kept, job_cpu, 0.01) << r.json;
    EXPECT_NEAR(r.field("tasks_cpu_time").get<double>(), job_cpu, 1e-6);
    EXPECT_NEAR(tasks, job_cpu + lost, slack) << r.json;
    // Every task ran to its end once at least, so the job holds their work.
    EXPECT_GE(job_cpu, 3 + 6 + 4 - slack) << r.json;
    char all[128];
    snprintf(all, sizeof all, "  all starts: tasks %.2f s, of which the job kept %.2f s and the kills lost %.2f s\n",
             tasks, job_cpu, lost);
    EXPECT_NE(r.output.find(all), std::string::npos) << all << r.output;

    // The task each kill cut short is started again by the next start.
    std::vector<std::vector<std::pair<int, bool>>> runs;  // per task: start, ended by itself
    for (const nlohmann::json& task : r.field("tasks")) {
        runs.emplace_back();
        for (const nlohmann::json& run : task["runs"])
            runs.back().push_back({run["start"], run["status"] != "did not end by itself"});
    }
    ASSERT_EQ(runs.size(), 3u) << r.json;
    int cut_short = 0;
    for (const auto& task : runs)
        for (size_t k = 0; k < task.size(); k++) {
            if (task[k].second) continue;
            cut_short++;
            ASSERT_LT(k + 1, task.size()) << r.json;
            EXPECT_EQ(task[k + 1].first, task[k].first + 1) << r.json;
        }
    // Each kill cuts short the task it meets, unless it comes as one has
    // just ended, before the wrapper recorded it (that task then runs again
    // in the next start): on a loaded machine the tasks meet the kills
    // anywhere.
    EXPECT_GE(cut_short, 1) << r.json;
    EXPECT_LE(cut_short, 2) << r.json;
}
