/*
 * Parses preference documents held as text, then checks the values, the mask of elements that were
 * set and the text written back. Parsed runs the parse in its constructor and keeps the results
 * together, so a test is mostly a document, a venue and expectations. The venue decides how far a
 * parse goes: a match resets what was read before and ends the parse at that venue's end tag.
 * Rules for hours are also tested without the parser, on TIME_SPAN and TIME_PREFS.
 */
#include "records/prefs.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <functional>
#include <string>

#include "support/errors.h"
#include "support/procs.h"
#include "tests/records/record_io.h"

namespace {

// Keeps the record, the mask, the venue result and the status of one parse. The constructor does
// not check the status, so a test that depends on success has to look at retval itself.
struct Parsed {
    GLOBAL_PREFS prefs;
    GLOBAL_PREFS_MASK mask;
    bool found_venue = false;
    int retval = 0;

    explicit Parsed(const std::string& text, const char* venue = "") {
        retval = parse_text(text, [&](XML_SCANNER& xp) {
            return prefs.parse(xp, venue, found_venue, mask);
        });
    }
};

std::string prefs_doc(const std::string& body) {
    return "<global_preferences>\n" + body + "\n</global_preferences>\n";
}

std::string write_prefs(const GLOBAL_PREFS& prefs) {
    return write_text([&](IO_STREAM& out) { prefs.write(out); });
}

TEST(GlobalPrefs, RoundTripWithVenueAndWeekdays) {
    Parsed p(read_fixture("records/prefs_in.xml"), "home");
    ASSERT_EQ(0, p.retval);
    EXPECT_TRUE(p.found_venue);
    EXPECT_EQ(read_fixture("records/prefs_out.xml"), write_prefs(p.prefs));
}

// The same fixture is parsed for three venues. Elements before the matching venue are wiped by the
// reset, other venues are passed over, and elements after the match are not reached.
TEST(GlobalPrefs, HostVenueReplacesEarlierValuesAndEndsTheParse) {
    Parsed p(read_fixture("records/prefs_in.xml"), "home");
    ASSERT_EQ(0, p.retval);
    EXPECT_FALSE(p.prefs.run_on_batteries);  // top-level 1 replaced by the venue's reset
    // The reset covers the mask as well as the value, so a limit the venue does not name counts as
    // not set.
    EXPECT_EQ(0, p.prefs.disk_max_used_gb);
    EXPECT_FALSE(p.mask.flags[MASK_DISK_MAX_USED_GB]);
    EXPECT_EQ(75, p.prefs.max_ncpus_pct);  // not the "work" venue's 25
    EXPECT_TRUE(p.mask.flags[MASK_MAX_NCPUS_PCT]);
    EXPECT_EQ(0.1, p.prefs.work_buf_min_days);  // after </venue>: never read
    EXPECT_STREQ("http://project.example.org/", p.prefs.source_project);  // kept by the reset

    Parsed work(read_fixture("records/prefs_in.xml"), "work");
    EXPECT_EQ(0, work.retval);
    EXPECT_TRUE(work.found_venue);
    EXPECT_EQ(25, work.prefs.max_ncpus_pct);
    EXPECT_FALSE(work.prefs.run_if_user_active);

    // No venue matches, so there is no reset and the parse runs to the end of the document. That
    // is why work_buf_min_days is 9 here but 0.1 for home, where the element lies behind the point
    // at which the parse stops.
    Parsed none(read_fixture("records/prefs_in.xml"), "school");
    EXPECT_EQ(0, none.retval);
    EXPECT_FALSE(none.found_venue);
    EXPECT_TRUE(none.prefs.run_on_batteries);
    EXPECT_EQ(50, none.prefs.max_ncpus_pct);
    EXPECT_EQ(9, none.prefs.work_buf_min_days);
}

TEST(GlobalPrefs, VenueWithoutNameIsTheEmptyVenue) {
    // The three values tell the paths apart: 5 means that the venue matched and the parse ended
    // there, 7 that the venue was skipped and the last top-level element won, and 3 would mean
    // that neither was read.
    std::string doc = prefs_doc(
        "<max_cpus>3</max_cpus><venue><max_cpus>5</max_cpus></venue><max_cpus>7</max_cpus>");
    Parsed p(doc);
    EXPECT_TRUE(p.found_venue);
    EXPECT_EQ(5, p.prefs.max_cpus);
    Parsed named(doc, "home");
    EXPECT_FALSE(named.found_venue);
    EXPECT_EQ(7, named.prefs.max_cpus);

    // An empty venue of the host's name resets and ends at once.
    Parsed empty(prefs_doc("<max_cpus>3</max_cpus><venue name=\"home\"/><max_cpus>7</max_cpus>"),
                 "home");
    EXPECT_TRUE(empty.found_venue);
    EXPECT_EQ(0, empty.prefs.max_cpus);
}

TEST(GlobalPrefs, EmptyElementGivesDefaultsAndPreParseFlags) {
    Parsed p("<global_preferences></global_preferences>");
    ASSERT_EQ(0, p.retval);
    EXPECT_FALSE(p.mask.any_set());
    EXPECT_EQ(read_fixture("records/prefs_empty_out.xml"), write_prefs(p.prefs));
}

// One element, the field it should reach and the mask flag that goes with it. The getter returns
// double so that bool, int and double fields fit in one table.
struct RuleCase {
    const char* element;
    std::function<double(const GLOBAL_PREFS&)> field;
    double expected;
    int mask;
    bool mask_set;
};

TEST(GlobalPrefs, RangeRules) {
    // Out-of-range values fall into two groups. Some are corrected and still count as set:
    // max_ncpus_pct 150 becomes 100 with its flag up. Others fall back and count as not set:
    // cpu_usage_limit 150 also becomes 100, but its flag stays down, while a plain 100 raises it.
    // The pct elements for memory are stored as fractions, 40 as 0.4, and 0 is read as 1.0 for
    // busy RAM. A value that is no number leaves the default, 25 for suspend_cpu_usage.
    const RuleCase cases[] = {
        {"<max_ncpus_pct>150</max_ncpus_pct>", [](auto& p) { return p.max_ncpus_pct; }, 100, MASK_MAX_NCPUS_PCT, true},
        {"<max_ncpus_pct>-5</max_ncpus_pct>", [](auto& p) { return p.max_ncpus_pct; }, 0, MASK_MAX_NCPUS_PCT, true},
        {"<cpu_usage_limit>0</cpu_usage_limit>", [](auto& p) { return p.cpu_usage_limit; }, 100, MASK_CPU_USAGE_LIMIT, false},
        {"<cpu_usage_limit>150</cpu_usage_limit>", [](auto& p) { return p.cpu_usage_limit; }, 100, MASK_CPU_USAGE_LIMIT, false},
        {"<cpu_usage_limit>100</cpu_usage_limit>", [](auto& p) { return p.cpu_usage_limit; }, 100, MASK_CPU_USAGE_LIMIT, true},
        {"<cpu_usage_limit>0.5</cpu_usage_limit>", [](auto& p) { return p.cpu_usage_limit; }, 0.5, MASK_CPU_USAGE_LIMIT, true},
        {"<ram_max_used_busy_pct>0</ram_max_used_busy_pct>", [](auto& p) { return p.ram_max_used_busy_frac; }, 1.0, MASK_RAM_MAX_USED_BUSY_FRAC, true},
        {"<ram_max_used_idle_pct>40</ram_max_used_idle_pct>", [](auto& p) { return p.ram_max_used_idle_frac; }, 0.4, MASK_RAM_MAX_USED_IDLE_FRAC, true},
        {"<vm_max_used_pct>75</vm_max_used_pct>", [](auto& p) { return p.vm_max_used_frac; }, 0.75, MASK_VM_MAX_USED_FRAC, true},
        {"<vm_max_used_pct>150</vm_max_used_pct>", [](auto& p) { return p.vm_max_used_frac; }, 1.5, MASK_VM_MAX_USED_FRAC, true},
        {"<cpu_scheduling_period_minutes>0.00001</cpu_scheduling_period_minutes>", [](auto& p) { return p.cpu_scheduling_period_minutes; }, 60, MASK_CPU_SCHEDULING_PERIOD_MINUTES, true},
        {"<daily_xfer_limit_mb>-1</daily_xfer_limit_mb>", [](auto& p) { return p.daily_xfer_limit_mb; }, 0, MASK_DAILY_XFER_LIMIT_MB, false},
        {"<daily_xfer_period_days>-1</daily_xfer_period_days>", [](auto& p) { return p.daily_xfer_period_days; }, 0, MASK_DAILY_XFER_PERIOD_DAYS, false},
        {"<daily_xfer_period_days>0</daily_xfer_period_days>", [](auto& p) { return p.daily_xfer_period_days; }, 0, MASK_DAILY_XFER_PERIOD_DAYS, true},
        {"<disk_interval>-3</disk_interval>", [](auto& p) { return p.disk_interval; }, 0, MASK_DISK_INTERVAL, true},
        {"<max_bytes_sec_up>-3</max_bytes_sec_up>", [](auto& p) { return p.max_bytes_sec_up; }, 0, MASK_MAX_BYTES_SEC_UP, true},
        {"<max_cpus>-2</max_cpus>", [](auto& p) { return p.max_cpus; }, 0, MASK_MAX_CPUS, true},
        {"<work_buf_min_days>-1</work_buf_min_days>", [](auto& p) { return p.work_buf_min_days; }, 0, MASK_WORK_BUF_MIN_DAYS, true},
        {"<run_if_user_active/>", [](auto& p) { return p.run_if_user_active; }, 1, MASK_RUN_IF_USER_ACTIVE, true},
        {"<run_on_batteries>0</run_on_batteries>", [](auto& p) { return p.run_on_batteries; }, 0, MASK_RUN_ON_BATTERIES, true},
        {"<network_wifi_only>0</network_wifi_only>", [](auto& p) { return p.network_wifi_only; }, 0, MASK_NETWORK_WIFI_ONLY, false},
        {"<start_hour>7.5</start_hour>", [](auto& p) { return p.cpu_times.every_day.start_hour; }, 7.5, MASK_START_HOUR, true},
        {"<net_end_hour>3</net_end_hour>", [](auto& p) { return p.net_times.every_day.end_hour; }, 3, MASK_NET_END_HOUR, true},
        {"<suspend_cpu_usage>abc</suspend_cpu_usage>", [](auto& p) { return p.suspend_cpu_usage; }, 25, MASK_SUSPEND_CPU_USAGE, false},
    };
    for (const RuleCase& c : cases) {
        Parsed p(prefs_doc(c.element));
        SCOPED_TRACE(c.element);
        EXPECT_EQ(0, p.retval);
        EXPECT_DOUBLE_EQ(c.expected, c.field(p.prefs));
        EXPECT_EQ(c.mask_set, p.mask.flags[c.mask]);
    }
}

TEST(GlobalPrefs, FutureModTimeBecomesNow) {
    Parsed p(prefs_doc("<mod_time>99999999999</mod_time>"));
    // The exact time of the parse is unknown, so it is bracketed: not later than the clock now,
    // and at most 60 seconds earlier. Reading mod_time raises no mask flag.
    EXPECT_LE(p.prefs.mod_time, wall_clock_time());
    EXPECT_GT(p.prefs.mod_time, wall_clock_time() - 60);
    EXPECT_FALSE(p.mask.any_set());
}

// A known element whose value fails to read must not make the parser hunt
// for an end tag that the failed read already consumed.
TEST(GlobalPrefs, FailedValueDoesNotSwallowTheRest) {
    // Two kinds of failed value, an element without text and text broken by a child tag. The
    // element right after each one must still be read.
    Parsed p(prefs_doc("<run_on_batteries></run_on_batteries><max_cpus>4</max_cpus>"
                       "<idle_time_to_run>x<b/></idle_time_to_run><disk_min_free_gb>2</disk_min_free_gb>"));
    EXPECT_EQ(0, p.retval);
    EXPECT_EQ(4, p.prefs.max_cpus);
    EXPECT_EQ(2, p.prefs.disk_min_free_gb);
}

TEST(GlobalPrefs, UnknownElementsArePassedOverWhole) {
    Parsed p(prefs_doc("<new_pref><max_cpus>9</max_cpus></new_pref><max_cpus>2</max_cpus>"));
    EXPECT_EQ(0, p.retval);
    EXPECT_EQ(2, p.prefs.max_cpus);
}

TEST(GlobalPrefs, DayPrefsRules) {
    // The first record has a day outside 0 to 6 and the second has none. Both are dropped without
    // failing the document. The last two show that CPU and network hours are kept apart: a day
    // counts as present only in the set whose hours it names.
    Parsed p(prefs_doc(
        "<day_prefs><day_of_week>7</day_of_week><start_hour>1</start_hour></day_prefs>"
        "<day_prefs><start_hour>1</start_hour></day_prefs>"
        "<day_prefs><day_of_week>1</day_of_week><start_hour>8</start_hour></day_prefs>"
        "<day_prefs><day_of_week>0</day_of_week><net_end_hour>5</net_end_hour></day_prefs>"));
    ASSERT_EQ(0, p.retval);
    for (int day = 2; day < 7; day++) EXPECT_FALSE(p.prefs.cpu_times.week[day].present);
    const TIME_SPAN& monday = p.prefs.cpu_times.week[1];
    EXPECT_TRUE(monday.present);
    EXPECT_EQ(8, monday.start_hour);
    // With no end hour given, the end stays 0. A window from 8 to 0 wraps past midnight, so Monday
    // is suspended from 0 up to 8 and free from 8 on.
    EXPECT_EQ(0, monday.end_hour);
    EXPECT_TRUE(monday.suspended(0));
    EXPECT_TRUE(monday.suspended(7.99));
    EXPECT_FALSE(monday.suspended(8));
    EXPECT_FALSE(p.prefs.cpu_times.week[0].present);
    EXPECT_TRUE(p.prefs.net_times.week[0].present);
    EXPECT_EQ(5, p.prefs.net_times.week[0].end_hour);
    EXPECT_FALSE(p.prefs.net_times.week[1].present);
}

// Called directly, parse_day reports a bad day as a syntax error, and the start hour that follows
// the day must not land in the week. The parse of a whole document still returns 0 in such a case.
TEST(GlobalPrefs, ParseDayRefusesBadDay) {
    GLOBAL_PREFS prefs;
    int retval = parse_text("<day_prefs><day_of_week>-1</day_of_week><start_hour>3</start_hour></day_prefs>",
                            [&](XML_SCANNER& xp) { return prefs.parse_day(xp); });
    EXPECT_EQ(ERR_XML_SYNTAX, retval);
    for (const TIME_SPAN& day : prefs.cpu_times.week) EXPECT_FALSE(day.present);
}

struct SpanCase {
    double start, end, hour;
    bool suspended;
    int type;
};

TEST(TimeSpan, WindowBoundaries) {
    // A window within one day includes both ends: 8 to 17 still runs at 17 and is suspended at
    // 17.01. A window over midnight excludes its end: 22 to 6 is suspended at 6 exactly but not at
    // 5.99. Equal hours mean no limit, as does 0 to 24, whereas 24 to 0 is suspended throughout.
    const SpanCase cases[] = {
        {5, 5, 3, false, TIME_SPAN_ALWAYS},
        {0, 24, 12, false, TIME_SPAN_ALWAYS},
        {24, 0, 12, true, TIME_SPAN_NEVER},
        {8, 17, 8, false, TIME_SPAN_WINDOW},
        {8, 17, 17, false, TIME_SPAN_WINDOW},
        {8, 17, 17.01, true, TIME_SPAN_WINDOW},
        {8, 17, 7.99, true, TIME_SPAN_WINDOW},
        {22, 6, 6, true, TIME_SPAN_WINDOW},
        {22, 6, 5.99, false, TIME_SPAN_WINDOW},
        {22, 6, 22, false, TIME_SPAN_WINDOW},
        {22, 6, 21.99, true, TIME_SPAN_WINDOW},
        {22, 6, 0, false, TIME_SPAN_WINDOW},
    };
    for (const SpanCase& c : cases) {
        TIME_SPAN span{true, c.start, c.end};
        SCOPED_TRACE(testing::Message() << c.start << "-" << c.end << " at " << c.hour);
        EXPECT_EQ(c.suspended, span.suspended(c.hour));
        EXPECT_EQ(c.type, span.type());
    }
}

// A local moment on a given weekday (0 = Sunday) and hour.
double local_time(int wday, int hour, int minute) {
    struct tm tm = {};
    tm.tm_year = 2024 - 1900;
    tm.tm_mon = 0;
    tm.tm_mday = 7 + wday;  // 7 January 2024 was a Sunday
    tm.tm_hour = hour;
    tm.tm_min = minute;
    // A negative value makes mktime work out for itself whether daylight saving time applies, so
    // the hour stays the local one in whatever zone the test runs.
    tm.tm_isdst = -1;
    return (double)mktime(&tm);
}

TEST(TimePrefs, WeekdayWindowOverridesEveryDay) {
    TIME_PREFS prefs;
    prefs.clear();
    // The present flag is false, yet this window still governs days without one of their own:
    // Tuesday at 7:30 is suspended.
    prefs.every_day = {false, 8, 17};
    prefs.set(3, 22, 6);
    EXPECT_TRUE(prefs.suspended(local_time(2, 7, 30)));
    EXPECT_FALSE(prefs.suspended(local_time(2, 17, 0)));
    EXPECT_FALSE(prefs.suspended(local_time(3, 23, 0)));
    EXPECT_TRUE(prefs.suspended(local_time(3, 12, 0)));
    // The early hours belong to Wednesday's own window, 22 to 6, and not to the evening of
    // Tuesday. Wednesday at 5:59 therefore runs, although the 8 to 17 window would suspend it.
    EXPECT_FALSE(prefs.suspended(local_time(3, 5, 59)));
    prefs.unset(3);
    EXPECT_FALSE(prefs.suspended(local_time(3, 12, 0)));
    // Days outside 0 to 6 must be ignored. Wednesday was unset above, so no day may be present
    // afterwards.
    prefs.set(7, 1, 2);  // no such day
    prefs.set(-1, 1, 2);
    for (const TIME_SPAN& day : prefs.week) EXPECT_FALSE(day.present);
}

TEST(GlobalPrefsMask, Queries) {
    GLOBAL_PREFS_MASK mask;
    EXPECT_FALSE(mask.any_set());
    mask.flags[MASK_SUSPEND_CPU_USAGE] = true;
    // The suspend_cpu_usage flag counts for any_set but not for simple_set; a start hour counts
    // for both.
    EXPECT_TRUE(mask.any_set());
    EXPECT_FALSE(mask.simple_set());
    mask.flags[MASK_START_HOUR] = true;
    EXPECT_TRUE(mask.simple_set());
    // The flag raised by hand above has to go first, because the check below must show that
    // set_all itself leaves it down.
    mask.clear();
    mask.set_all();
    EXPECT_FALSE(mask.flags[MASK_SUSPEND_CPU_USAGE]);
    EXPECT_TRUE(mask.flags[MASK_WORK_BUF_MIN_DAYS]);
}

TEST(GlobalPrefs, WriteSubsetFollowsTheMask) {
    Parsed p(read_fixture("records/prefs_in.xml"), "home");
    ASSERT_EQ(0, p.retval);
    EXPECT_EQ(read_fixture("records/prefs_subset_out.xml"),
              write_text([&](IO_STREAM& out) { p.prefs.write_subset(out, p.mask); }));
    GLOBAL_PREFS_MASK none;
    EXPECT_EQ("", write_text([&](IO_STREAM& out) { p.prefs.write_subset(out, none); }));
}

TEST(GlobalPrefs, ParseFile) {
    std::string path = TEMP_DIR("prefs") / "global_prefs.xml";
    ASSERT_TRUE(write_file(path, "<?xml version=\"1.0\"?>\n" + prefs_doc("<max_cpus>6</max_cpus>")));
    GLOBAL_PREFS prefs;
    // Starts as true so that the check below proves parse_file writes the result even when no
    // venue matches.
    bool found = true;
    EXPECT_EQ(0, prefs.parse_file(path.c_str(), "", found));
    EXPECT_FALSE(found);
    EXPECT_EQ(6, prefs.max_cpus);
    unlink(path.c_str());
    EXPECT_EQ(ERR_FOPEN, prefs.parse_file(path.c_str(), "", found));
}

}  // namespace
