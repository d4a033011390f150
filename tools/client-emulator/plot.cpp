/*
 * Turns a finished run record into one SVG string. plot_svg derives the scales from the record,
 * then appends what one helper per layer returns; SVG paints later elements over earlier ones, so
 * the order of those calls decides what stays visible. The helpers only read the record and share
 * the geometry constants and one SCALE, which maps seconds and values to drawing units. They build
 * their markup from the small functions line, rect, text and fmt.
 */
#include "tools/client-emulator/plot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>

// The drawing's geometry, in SVG units (pixels when shown as is).
static const double WIDTH = 960, HEIGHT = 560;
static const double LEFT = 70, RIGHT = 760;  // the time axis; the legend stands to its right
// SVG's y grows downwards, so each panel's TOP is the smaller number and larger values are drawn
// by subtracting from its BOTTOM.
static const double FRACTION_TOP = 50, FRACTION_BOTTOM = 220;
static const double CPU_TOP = 250, CPU_BOTTOM = 400;
static const double TASKS_TOP = 425, TASK_HEIGHT = 22;
static const double DAEMONS_TOP = 452, DAEMONS_HEIGHT = 44;  // a row per daemon, 12 high at most
static const double AXIS_Y = 500;

// SVG attributes take these as they stand. The request and killed colours are also written out
// literally in the label attributes of requests and shaded_spans, so a change here must be
// repeated there.
static const char* FRACTION_COLOUR = "#1f5fbf";
static const char* CPU_COLOUR = "#d9730d";
static const char* CHECKPOINT_COLOUR = "#2e8b57";
static const char* REQUEST_COLOUR = "#6a3d9a";
static const char* SUSPENDED_COLOUR = "#9e9e9e";
static const char* KILLED_COLOUR = "#d62728";
static const char* TASK_COLOUR = "#8fb8e8";
static const char* DAEMON_COLOUR = "#b5d99c";

// Every conversion in format must take a double, and at most four are supplied; snprintf ignores
// the arguments left over. The result is cut at 255 characters, so text of unknown length is
// joined on outside this function.
static std::string fmt(const char* format, double a, double b = 0, double c = 0, double d = 0) {
    char buf[256];
    snprintf(buf, sizeof buf, format, a, b, c, d);
    return buf;
}

// Makes text fit for element content and for attributes in double quotes; a single quote passes
// unchanged. Control characters, tabs and newlines among them, are dropped. The unsigned char
// matters: bytes of multi-byte UTF-8 characters would be negative in a signed char and fail the
// 0x20 test.
static std::string escaped(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else if (c == '&') out += "&amp;";
        else if (c == '"') out += "&quot;";
        else if (c >= 0x20) out += static_cast<char>(c);
    }
    return out;
}

// A step of 1, 2 or 5 times a power of ten that cuts span into 4 to 10 parts.
static double tick_step(double span) {
    // For a span of 30 the power of ten is 10; steps of 1 and 2 would give 30 and 15 parts, so 5
    // is taken, with 6 parts. A span of zero or less has no logarithm and is replaced by 1.
    double step = std::pow(10, std::floor(std::log10(span > 0 ? span : 1)));
    for (double m : {0.1, 0.2, 0.5, 1.0, 2.0, 5.0})
        if (span / (step * m) <= 10) return step * m;
    return step * 10;
}

// A tick's label with as many decimals as its step needs.
static std::string tick_label(double v, double step) {
    // A step of 0.05 has -log10 of about 1.3 and gets 2 decimals. The 1e-9 stops a rounding error
    // at an exact power, such as 0.1, from adding a needless decimal.
    int decimals = step >= 1 ? 0 : static_cast<int>(std::ceil(-std::log10(step) - 1e-9));
    char buf[32];
    snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

// Both maxima are divisors and must be above zero, which plot_svg ensures when it builds the
// scale.
struct SCALE {
    double t_max, cpu_max;
    // Times past t_max are pinned to the right edge. With t_max 60, t = 30 lands at 70 + 690 * 0.5
    // = 415.
    double x(double t) const { return LEFT + (RIGHT - LEFT) * std::min(t, t_max) / t_max; }
    // No clamping here: a value above 1 would leave the panel, so series limits it first. A
    // fraction of 0.25 lands at 220 - 170 * 0.25 = 177.5.
    double y_fraction(double f) const { return FRACTION_BOTTOM - (FRACTION_BOTTOM - FRACTION_TOP) * f; }
    double y_cpu(double c) const { return CPU_BOTTOM - (CPU_BOTTOM - CPU_TOP) * c / cpu_max; }
};

// extra is pasted in as raw attributes, so it must already be valid markup. No newline is added,
// which lets a caller put the line inside a group.
static std::string line(double x1, double y1, double x2, double y2, const std::string& extra) {
    return fmt("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" ", x1, y1, x2, y2) + extra + "/>";
}

// attrs first, so the class leads and a reader finds an element by it.
static std::string rect(const std::string& attrs, double x, double y, double w, double h) {
    return "<rect " + attrs + fmt(" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\"/>", x, y, w, h);
}

// Only s is escaped; extra goes in unchanged and must not carry text from the job.
static std::string text(double x, double y, const std::string& s, const char* extra = "") {
    return fmt("<text x=\"%.1f\" y=\"%.1f\"", x, y) + " " + extra + ">" + escaped(s) + "</text>\n";
}

// A band over the three panels from t0 to t1.
static std::string band(const SCALE& k, const char* cls, const char* colour, double t0, double t1) {
    // A short span would be too thin to see: 0.1 s of a 600 s run is about 0.1 units wide. At
    // least 2 units are drawn, while data-from and data-to keep the real times.
    double x0 = k.x(t0), x1 = std::max(k.x(t1), x0 + 2);
    std::string attrs = "class=\"" + std::string(cls) + "\" data-from=\"" + fmt("%.2f", t0) + "\" data-to=\"" +
                        fmt("%.2f", t1) + "\" fill=\"" + colour + "\" fill-opacity=\"0.3\"";
    // The height reaches from the top of the fraction panel to the bottom of the task bars, so the
    // daemons' rows stay unshaded.
    return rect(attrs, x0, FRACTION_TOP, x1 - x0, TASKS_TOP + TASK_HEIGHT - FRACTION_TOP) + "\n";
}

static std::string shaded_spans(const RUN_RECORD& rec, const SCALE& k) {
    std::string out;
    for (size_t i = 0; i < rec.states.size(); i++) {
        if (rec.states[i].text != "suspended") continue;
        // A state lasts until the next one is entered, and the last state until the end of the
        // run. This needs rec.states in time order.
        double end = i + 1 < rec.states.size() ? rec.states[i + 1].t : rec.elapsed;
        out += band(k, "suspended", SUSPENDED_COLOUR, rec.states[i].t, end);
    }
    // A kill's down time lasts until the restarted wrapper reports again.
    for (double kill : rec.kills) {
        // Without a status message after the kill, the band runs to the end of the run.
        double back = rec.elapsed;
        for (const STATUS_SAMPLE& s : rec.status)
            if (s.t > kill) {
                back = s.t;
                break;
            }
        out += band(k, "killed", KILLED_COLOUR, kill, back);
        out += text(k.x(kill) + 3, FRACTION_TOP + 12, "killed", "font-size=\"11\" fill=\"#d62728\"");
    }
    return out;
}

// One path per figure, broken at each restart, since a new start reports afresh.
static std::string series(const RUN_RECORD& rec, const SCALE& k, const char* name, const char* colour,
                          bool fraction) {
    std::string d;
    // Index of the first kill not yet passed. It only moves forward, so samples and kills must
    // both be in time order. With a kill at 10 and samples at 9 and 11, the sample at 11 lifts the
    // pen and starts a new subpath.
    size_t kill = 0;
    bool pen_down = false;
    for (const STATUS_SAMPLE& s : rec.status) {
        double v = fraction ? s.fraction_done : s.current_cpu_time;
        // A message without this figure holds -1. Skipping it joins its neighbours directly
        // instead of drawing a drop below the axis.
        if (v < 0) continue;
        while (kill < rec.kills.size() && rec.kills[kill] < s.t) kill++, pen_down = false;
        // The fraction comes from the job and may exceed 1, so it is limited to the panel. CPU
        // time needs no limit, since cpu_max is taken from these same samples.
        double y = fraction ? k.y_fraction(std::min(v, 1.0)) : k.y_cpu(v);
        d += fmt(pen_down ? "L%.1f %.1f " : "M%.1f %.1f ", k.x(s.t), y);
        pen_down = true;
    }
    return "<path class=\"series\" data-series=\"" + std::string(name) + "\" d=\"" + d + "\" fill=\"none\" stroke=\"" +
           colour + "\" stroke-width=\"2\"/>\n";
}

// y maps a value to its height in the panel, which lets both panels share this code. max must be
// above zero.
static std::string y_axis(double top, double bottom, double max, const std::string& label,
                          const std::function<double(double)>& y) {
    std::string out = line(LEFT, top, LEFT, bottom, "stroke=\"#333\"") + "\n";
    double step = tick_step(max);
    // Repeated addition gathers rounding errors (0.1 added three times is slightly above 0.3), and
    // without the slack the top tick could be lost.
    for (double v = 0; v <= max * 1.0001; v += step) {
        out += line(LEFT, y(v), RIGHT, y(v), "stroke=\"#ddd\"") + "\n";
        out += text(LEFT - 6, y(v) + 4, tick_label(v, step), "text-anchor=\"end\" font-size=\"11\"");
    }
    // The rotation must turn about the label's own position, 18 and middle; about another point it
    // would swing the label away.
    double middle = (top + bottom) / 2;
    out += text(18, middle, label,
                fmt("transform=\"rotate(-90 18 %.1f)\" text-anchor=\"middle\" font-size=\"12\"", middle).c_str());
    return out;
}

static std::string time_axis(const SCALE& k) {
    std::string out = line(LEFT, AXIS_Y, RIGHT, AXIS_Y, "stroke=\"#333\"") + "\n";
    // The last tick need not fall on the end of the axis: a 47 s run gets a step of 5 and its last
    // tick at 45.
    double step = tick_step(k.t_max);
    for (double t = 0; t <= k.t_max * 1.0001; t += step) {
        out += line(k.x(t), AXIS_Y, k.x(t), AXIS_Y + 5, "stroke=\"#333\"") + "\n";
        out += text(k.x(t), AXIS_Y + 18, tick_label(t, step), "text-anchor=\"middle\" font-size=\"11\"");
    }
    out += text((LEFT + RIGHT) / 2, AXIS_Y + 38, "time since the start (s)", "text-anchor=\"middle\" font-size=\"12\"");
    return out;
}

static std::string requests(const RUN_RECORD& rec, const SCALE& k) {
    std::string out;
    for (size_t i = 0; i < rec.requests.size(); i++) {
        const TIMED_TEXT& r = rec.requests[i];
        // Every second label stands 12 units higher, at 34 instead of 46, so that requests close
        // together in time stay readable.
        double x = k.x(r.t), y = FRACTION_TOP - 4 - 12 * (i % 2);
        out += "<g class=\"request\" data-t=\"" + fmt("%.2f", r.t) + "\" data-name=\"" + escaped(r.text) + "\">" +
               line(x, y + 2, x, CPU_BOTTOM, "stroke-dasharray=\"3 3\" stroke=\"" + std::string(REQUEST_COLOUR) + "\"") +
               text(x, y, r.text, "text-anchor=\"middle\" font-size=\"11\" fill=\"#6a3d9a\"") + "</g>\n";
    }
    return out;
}

// The job's CPU time that each checkpoint saved, where it was seen.
static std::string checkpoints(const RUN_RECORD& rec, const SCALE& k) {
    std::string out;
    for (const TIMED_TEXT& c : rec.checkpoints) {
        int done;
        double cpu;
        // The text is a count followed by the CPU time, as in "3 125.5". The count is read only to
        // reach the second number; content without both numbers gets no mark.
        if (sscanf(c.text.c_str(), "%d %lf", &done, &cpu) != 2) continue;
        double x = k.x(c.t), y = k.y_cpu(cpu);
        // The path starts 5 units above the point and goes round by the right, so the diamond's
        // centre lies on the saved CPU time.
        out += "<path class=\"checkpoint\" data-t=\"" + fmt("%.2f", c.t) + "\" " +
               fmt("d=\"M%.1f %.1f l5 5 l-5 5 l-5 -5 z\"", x, y - 5) + " fill=\"" + CHECKPOINT_COLOUR + "\"/>\n";
    }
    return out;
}

static std::string task_spans(const RUN_RECORD& rec, const SCALE& k) {
    std::string out = text(LEFT - 6, TASKS_TOP + 15, "tasks", "text-anchor=\"end\" font-size=\"12\"");
    for (size_t i = 0; i < rec.tasks.size(); i++) {
        for (const TASK_RUN& run : rec.tasks[i].runs) {
            // A start not seen to end has a negative end, and its bar runs to the end of the run.
            double end = run.ended < 0 ? rec.elapsed : run.ended;
            double x0 = k.x(run.started), x1 = std::max(k.x(end), x0 + 2);
            // Tasks are numbered from 1 in the picture. "1 worker" has 8 characters, so its bar
            // must be wider than 56 units to hold it.
            std::string label = std::to_string(i + 1) + " " + rec.tasks[i].application;
            out += "<g class=\"task\" data-task=\"" + std::to_string(i + 1) + "\">" +
                   rect("fill=\"" + std::string(run.failed ? KILLED_COLOUR : TASK_COLOUR) + "\" stroke=\"#333\"", x0,
                        TASKS_TOP, x1 - x0, TASK_HEIGHT) +
                   // The label stands in its bar when it fits, else beneath it.
                   text(x0 + 4, TASKS_TOP + (x1 - x0 > 7.0 * label.size() ? 15 : TASK_HEIGHT + 14), label,
                        "font-size=\"11\"") +
                   "</g>\n";
        }
    }
    return out;
}

// A bar per start of each daemon, the rows one above the other in the
// daemons' band; red when it ended before the job.
static std::string daemon_spans(const RUN_RECORD& rec, const SCALE& k) {
    if (rec.daemon_runs.empty()) return "";
    std::string out = text(LEFT - 6, DAEMONS_TOP + 11, "daemons", "text-anchor=\"end\" font-size=\"12\"");
    // Two daemons get rows of 14, five get 44 / 5 = 8.8. The max avoids a division by zero if the
    // list of daemons is empty although runs were recorded.
    double row = std::min(14.0, DAEMONS_HEIGHT / std::max<size_t>(1, rec.daemons.size()));
    for (const DAEMON_RUN& d : rec.daemon_runs) {
        double end = d.ended < 0 ? rec.elapsed : d.ended;
        // The number counts from 1, so daemon 1 takes the top row, and its later starts share that
        // row.
        double x0 = k.x(d.started), x1 = std::max(k.x(end), x0 + 2), y = DAEMONS_TOP + row * (d.number - 1);
        std::string label = std::to_string(d.number) + " " + d.application + (d.died ? ": " + d.how : "");
        // The text shrinks with the row. In a row of 14 the size is 10, and a label of 20
        // characters needs a bar wider than 128 units to stand inside.
        double size = std::min(10.0, row - 3);
        // The label stands in its bar when it fits, else beside it.
        bool inside = x1 - x0 > 0.6 * size * label.size() + 8;
        // White is readable only on the red bar; a label beside the bar stands on the white page
        // and keeps the default black.
        std::string style = fmt("font-size=\"%.0f\"", size) + (inside && d.died ? " fill=\"white\"" : "");
        out += "<g class=\"daemon\" data-daemon=\"" + std::to_string(d.number) + "\" data-died=\"" +
               (d.died ? "true" : "false") + "\">" +
               rect("fill=\"" + std::string(d.died ? KILLED_COLOUR : DAEMON_COLOUR) + "\" stroke=\"#333\"", x0, y,
                    x1 - x0, row - 2) +
               text(inside ? x0 + 4 : x1 + 4, y + row - 4.5, label, style.c_str());
        out += "</g>\n";
    }
    return out;
}

// The entries are kept by hand: a layer drawn with a new colour or shape needs its own here. A
// shape that is not line, dash or diamond is drawn as a rectangle.
static std::string legend() {
    struct ITEM {
        const char* colour;
        const char* shape;  // line, band, diamond, bar
        const char* label;
    };
    static const ITEM items[] = {
        {FRACTION_COLOUR, "line", "fraction done"},   {CPU_COLOUR, "line", "tasks' CPU time (s)"},
        {CHECKPOINT_COLOUR, "diamond", "checkpoint"}, {REQUEST_COLOUR, "dash", "request sent"},
        {SUSPENDED_COLOUR, "band", "suspended"},      {KILLED_COLOUR, "band", "killed, until restarted"},
        {TASK_COLOUR, "bar", "task running"},         {KILLED_COLOUR, "bar", "task failed"},
        {DAEMON_COLOUR, "bar", "daemon running"},     {KILLED_COLOUR, "bar", "daemon ended early"},
    };
    std::string out = "<g class=\"legend\">\n";
    double x = RIGHT + 25, y = FRACTION_TOP + 10;
    for (const ITEM& i : items) {
        std::string c = i.colour, shape = i.shape;
        if (shape == "line" || shape == "dash")
            out += line(x, y, x + 22, y, "stroke-width=\"2\" stroke=\"" + c + "\"" +
                                             (shape == "dash" ? " stroke-dasharray=\"3 3\"" : ""));
        else if (shape == "diamond")
            out += fmt("<path d=\"M%.1f %.1f l5 5 l-5 5 l-5 -5 z\"", x + 11, y - 5) + " fill=\"" + c + "\"/>";
        else
            out += rect("fill=\"" + c + "\"" + (shape == "band" ? " fill-opacity=\"0.3\"" : " stroke=\"#333\""), x,
                        y - 6, 22, 12);
        out += text(x + 30, y + 4, i.label, "font-size=\"12\"");
        y += 24;
    }
    return out + "</g>\n";
}

std::string plot_svg(const RUN_RECORD& rec) {
    double cpu_max = 0;
    // Missing figures are -1 and so never raise the maximum above its start of 0.
    for (const STATUS_SAMPLE& s : rec.status) cpu_max = std::max(cpu_max, s.current_cpu_time);
    // The 1 stands in for zero so that SCALE never divides by it. The 5 percent keeps the highest
    // point off the panel's top edge: a maximum of 200 gives a scale to 210, with ticks every 50.
    SCALE k{rec.elapsed > 0 ? rec.elapsed : 1, cpu_max > 0 ? cpu_max * 1.05 : 1};
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out += fmt("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" viewBox=\"0 0 %.0f %.0f\"",
               WIDTH, HEIGHT, WIDTH, HEIGHT) +
           " font-family=\"DejaVu Sans, Arial, sans-serif\">\n";
    out += fmt("<rect width=\"%.0f\" height=\"%.0f\" fill=\"white\"/>\n", WIDTH, HEIGHT);
    out += text(LEFT, 22, "client-emulator: " + rec.job_dir, "font-size=\"14\" font-weight=\"bold\"");
    out += text(RIGHT, 22, "exit status " + std::to_string(rec.exit_status) + " (" + rec.meaning + ")",
                "text-anchor=\"end\" font-size=\"12\"");
    // The bands come first so that grid lines and curves are drawn over them.
    out += shaded_spans(rec, k);
    out += y_axis(FRACTION_TOP, FRACTION_BOTTOM, 1, "fraction done", [&](double v) { return k.y_fraction(v); });
    out += y_axis(CPU_TOP, CPU_BOTTOM, k.cpu_max, "CPU time (s)", [&](double v) { return k.y_cpu(v); });
    out += time_axis(k);
    out += series(rec, k, "fraction_done", FRACTION_COLOUR, true);
    out += series(rec, k, "cpu_time", CPU_COLOUR, false);
    // C++ may evaluate these calls in any order, which does no harm because they share no changing
    // state; the joined text keeps the order written.
    out += checkpoints(rec, k) + requests(rec, k) + task_spans(rec, k) + daemon_spans(rec, k) + legend();
    return out + "</svg>\n";
}
