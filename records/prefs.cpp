/*
 * Holds the computing preferences: reads them from XML, writes them back whole or in part, and
 * decides whether a given time falls outside the permitted hours. Reading runs from parse_file
 * through parse into parse_override, which passes single elements to the table-driven parse_pref
 * and weekday blocks to parse_day. A mask records which maskable preferences the input set, and
 * write_subset prints by that mask. parse resets the record first, while parse_override lays its
 * input over the present values, so a base document has to be read before its overrides.
 */
#include "records/prefs.h"

#include <cstring>
#include <ctime>

#include "support/basics.h"
#include "support/errors.h"
#include "support/procs.h"

// ---- time windows

bool TIME_SPAN::suspended(double h) const {
    // Equal hours mean no restriction, whatever the hour is. This test has to come first, since
    // otherwise equal hours would fall through to the wrapping rule below.
    if (start_hour == end_hour) return false;
    if (start_hour == 0 && end_hour == 24) return false;
    // 24 to 0 is the pair that stands for never; type() reports it as TIME_SPAN_NEVER and not as a
    // window.
    if (start_hour == 24 && end_hour == 0) return true;
    // For a window from 9 to 17, hour 8.5 is suspended and hour 12 is not.
    if (start_hour < end_hour) return h < start_hour || h > end_hour;
    // For 22 to 6, hour 12 is suspended because it lies between the end and the next start, while
    // 23 and 3 are not.
    return h >= end_hour && h < start_hour;  // the window wraps past midnight
}

// Makes the same special cases in the same order as suspended. The two must change together, or
// the reported type would no longer match the behaviour.
int TIME_SPAN::type() const {
    if (start_hour == end_hour) return TIME_SPAN_ALWAYS;
    if (start_hour == 0 && end_hour == 24) return TIME_SPAN_ALWAYS;
    if (start_hour == 24 && end_hour == 0) return TIME_SPAN_NEVER;
    return TIME_SPAN_WINDOW;
}

// Resetting the weekdays matters as much as resetting the general span, because a weekday marked
// present takes precedence in suspended.
void TIME_PREFS::clear() {
    every_day = TIME_SPAN();
    for (TIME_SPAN& day : week) day = TIME_SPAN();
}

// t is in seconds since the epoch and is judged in the computer's local time zone. localtime_r
// fills the caller's own struct instead of a shared static buffer.
bool TIME_PREFS::suspended(double t) const {
    time_t now = (time_t)t;
    struct tm tm;
    localtime_r(&now, &tm);
    // The time of day as a fractional hour: 14:30:00 is 52200 seconds, which gives 14.5.
    double hour = (tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec) / 3600.;
    // tm_wday counts from 0 for Sunday, so week[0] is Sunday.
    const TIME_SPAN& day = week[tm.tm_wday];
    // A weekday's own hours replace the general ones entirely; the two are not combined.
    return day.present ? day.suspended(hour) : every_day.suspended(hour);
}

// A day outside 0 to 6 is silently ignored, since it would index outside the week.
void TIME_PREFS::set(int day, double start_hour, double end_hour) {
    if (day < 0 || day > 6) return;
    week[day].present = true;
    week[day].start_hour = start_hour;
    week[day].end_hour = end_hour;
}

void TIME_PREFS::set(int day, const TIME_SPAN& span) {
    set(day, span.start_hour, span.end_hour);
}

// Only the flag is dropped and the hours stay behind. That suffices, because suspended and
// write_week look at the flag before using them.
void TIME_PREFS::unset(int day) {
    if (day < 0 || day > 6) return;
    week[day].present = false;
}

// ---- mask

void GLOBAL_PREFS_MASK::clear() {
    for (bool& f : flags) f = false;
}

// One preference is deliberately left off at the end, so write_subset with this mask does not
// print suspend_cpu_usage.
void GLOBAL_PREFS_MASK::set_all() {
    for (bool& f : flags) f = true;
    flags[MASK_SUSPEND_CPU_USAGE] = false;
}

// write_subset asks this first, so that an empty mask produces no output at all.
bool GLOBAL_PREFS_MASK::any_set() const {
    for (bool f : flags) {
        if (f) return true;
    }
    return false;
}

// True when at least one of the listed preferences is set; others do not count, so a mask holding
// only MASK_MAX_CPUS gives false.
bool GLOBAL_PREFS_MASK::simple_set() const {
    static const int simple[] = {
        MASK_CPU_USAGE_LIMIT, MASK_DISK_MAX_USED_GB, MASK_END_HOUR,
        MASK_IDLE_TIME_TO_RUN, MASK_NET_END_HOUR, MASK_NET_START_HOUR,
        MASK_RUN_IF_USER_ACTIVE, MASK_RUN_ON_BATTERIES, MASK_START_HOUR,
    };
    for (int i : simple) {
        if (flags[i]) return true;
    }
    return false;
}

// ---- defaults

GLOBAL_PREFS::GLOBAL_PREFS() {
    init();
}

// Resets the preferences but not source_project, source_scheduler, mod_time or host_specific.
// parse_override depends on this when it reaches the host's venue: it starts the values afresh
// without losing where they came from. The memory limits are fractions here, so 0.5 corresponds to
// 50 in the XML.
void GLOBAL_PREFS::defaults() {
    battery_charge_min_pct = 90;
    battery_max_temperature = 40;
    confirm_before_connecting = true;
    cpu_scheduling_period_minutes = 60;
    cpu_times.clear();
    cpu_usage_limit = 100;
    daily_xfer_limit_mb = 0;
    daily_xfer_period_days = 0;
    disk_interval = 60;
    disk_max_used_gb = 0;
    disk_max_used_pct = 90;
    disk_min_free_gb = 0.1;
    dont_verify_images = false;
    hangup_if_dialed = false;
    idle_time_to_run = 3;
    leave_apps_in_memory = false;
    max_bytes_sec_down = 0;
    max_bytes_sec_up = 0;
    max_cpus = 0;
    max_ncpus_pct = 0;
    net_times.clear();
    network_wifi_only = false;
    ram_max_used_busy_frac = 0.5;
    ram_max_used_idle_frac = 0.9;
    run_gpu_if_user_active = false;
    run_if_user_active = true;
    run_on_batteries = false;
    suspend_cpu_usage = 25;
    suspend_if_no_recent_input = 0;
    vm_max_used_frac = 0.75;
    work_buf_additional_days = 0.5;
    work_buf_min_days = 0.1;
}

// Adds the fields that defaults() leaves alone, for a record that starts from nothing.
void GLOBAL_PREFS::init() {
    defaults();
    source_project[0] = 0;
    source_scheduler[0] = 0;
    mod_time = 0;
    host_specific = false;
}

// Gives the flags the values they have when a document does not mention them. It must run after
// defaults(), which turns run_if_user_active and confirm_before_connecting on; in the reverse
// order they would stay true. network_wifi_only is the exception and becomes true.
// run_gpu_if_user_active is not listed because defaults() already makes it false.
void GLOBAL_PREFS::clear_bools() {
    run_on_batteries = false;
    run_if_user_active = false;
    leave_apps_in_memory = false;
    confirm_before_connecting = false;
    hangup_if_dialed = false;
    dont_verify_images = false;
    network_wifi_only = true;
}

// ---- parsing

namespace {

// What a parse does with a number before storing it; false refuses it.
enum RULE {
    TAKE,
    ABOVE_ZERO_TO_100,  // taken only in (0, 100]
    NOT_NEGATIVE,       // taken only when 0 or more
    NEGATIVE_TO_ZERO,
    CLAMP_0_100,
    PERCENT,            // a percentage, stored as a fraction
    PERCENT_0_IS_100,
    PERIOD,             // below 0.0001 means the default of 60
};

// Changes x in place and says whether it may be stored. On false parse_pref leaves both the
// preference and its mask bit alone. With ABOVE_ZERO_TO_100 both 0 and 150 are refused; with
// CLAMP_0_100 the same 150 becomes 100 and is stored.
bool apply(RULE rule, double& x) {
    switch (rule) {
    case TAKE: return true;
    case ABOVE_ZERO_TO_100: return x > 0 && x <= 100;
    case NOT_NEGATIVE: return x >= 0;
    case NEGATIVE_TO_ZERO: if (x < 0) x = 0; return true;
    case CLAMP_0_100: if (x < 0) x = 0; if (x > 100) x = 100; return true;
    case PERCENT: x /= 100; return true;
    // The zero test must come before the division: 0 becomes 100 and then 1.0, while 50 becomes
    // 0.5.
    case PERCENT_0_IS_100: if (x == 0) x = 100; x /= 100; return true;
    case PERIOD: if (x < 0.0001) x = 60; return true;
    }
    return false;
}

// A row ties an element name to a member of GLOBAL_PREFS, its mask bit and its rule; parse_pref
// stores through the member pointer. A new number needs a row here, a value in defaults(), and a
// line in both write and write_subset.
struct DOUBLE_PREF {
    const char* element;
    double GLOBAL_PREFS::*field;
    int mask;
    RULE rule;
};

// The _pct elements for memory go to _frac fields, so their rows need one of the PERCENT rules,
// and the writers multiply by 100 to match. The order of rows does not matter because names()
// compares the whole name.
const DOUBLE_PREF double_prefs[] = {
    {"battery_charge_min_pct", &GLOBAL_PREFS::battery_charge_min_pct, MASK_BATTERY_CHARGE_MIN_PCT, TAKE},
    {"battery_max_temperature", &GLOBAL_PREFS::battery_max_temperature, MASK_BATTERY_MAX_TEMPERATURE, TAKE},
    {"cpu_scheduling_period_minutes", &GLOBAL_PREFS::cpu_scheduling_period_minutes, MASK_CPU_SCHEDULING_PERIOD_MINUTES, PERIOD},
    {"cpu_usage_limit", &GLOBAL_PREFS::cpu_usage_limit, MASK_CPU_USAGE_LIMIT, ABOVE_ZERO_TO_100},
    {"daily_xfer_limit_mb", &GLOBAL_PREFS::daily_xfer_limit_mb, MASK_DAILY_XFER_LIMIT_MB, NOT_NEGATIVE},
    {"disk_interval", &GLOBAL_PREFS::disk_interval, MASK_DISK_INTERVAL, NEGATIVE_TO_ZERO},
    {"disk_max_used_gb", &GLOBAL_PREFS::disk_max_used_gb, MASK_DISK_MAX_USED_GB, TAKE},
    {"disk_max_used_pct", &GLOBAL_PREFS::disk_max_used_pct, MASK_DISK_MAX_USED_PCT, TAKE},
    {"disk_min_free_gb", &GLOBAL_PREFS::disk_min_free_gb, MASK_DISK_MIN_FREE_GB, TAKE},
    {"idle_time_to_run", &GLOBAL_PREFS::idle_time_to_run, MASK_IDLE_TIME_TO_RUN, TAKE},
    {"max_bytes_sec_down", &GLOBAL_PREFS::max_bytes_sec_down, MASK_MAX_BYTES_SEC_DOWN, NEGATIVE_TO_ZERO},
    {"max_bytes_sec_up", &GLOBAL_PREFS::max_bytes_sec_up, MASK_MAX_BYTES_SEC_UP, NEGATIVE_TO_ZERO},
    {"max_ncpus_pct", &GLOBAL_PREFS::max_ncpus_pct, MASK_MAX_NCPUS_PCT, CLAMP_0_100},
    {"ram_max_used_busy_pct", &GLOBAL_PREFS::ram_max_used_busy_frac, MASK_RAM_MAX_USED_BUSY_FRAC, PERCENT_0_IS_100},
    {"ram_max_used_idle_pct", &GLOBAL_PREFS::ram_max_used_idle_frac, MASK_RAM_MAX_USED_IDLE_FRAC, PERCENT_0_IS_100},
    {"suspend_cpu_usage", &GLOBAL_PREFS::suspend_cpu_usage, MASK_SUSPEND_CPU_USAGE, TAKE},
    {"suspend_if_no_recent_input", &GLOBAL_PREFS::suspend_if_no_recent_input, MASK_SUSPEND_IF_NO_RECENT_INPUT, TAKE},
    {"vm_max_used_pct", &GLOBAL_PREFS::vm_max_used_frac, MASK_VM_MAX_USED_FRAC, PERCENT},
    {"work_buf_additional_days", &GLOBAL_PREFS::work_buf_additional_days, MASK_WORK_BUF_ADDITIONAL_DAYS, NEGATIVE_TO_ZERO},
    {"work_buf_min_days", &GLOBAL_PREFS::work_buf_min_days, MASK_WORK_BUF_MIN_DAYS, NEGATIVE_TO_ZERO},
};

// Marks a preference that is stored without being recorded in the mask. set_mask has to test for
// it, since -1 would index before the start of the flags.
constexpr int NO_MASK = -1;

struct BOOL_PREF {
    const char* element;
    bool GLOBAL_PREFS::*field;
    int mask;
};

const BOOL_PREF bool_prefs[] = {
    {"confirm_before_connecting", &GLOBAL_PREFS::confirm_before_connecting, MASK_CONFIRM_BEFORE_CONNECTING},
    {"dont_verify_images", &GLOBAL_PREFS::dont_verify_images, MASK_DONT_VERIFY_IMAGES},
    {"hangup_if_dialed", &GLOBAL_PREFS::hangup_if_dialed, MASK_HANGUP_IF_DIALED},
    {"leave_apps_in_memory", &GLOBAL_PREFS::leave_apps_in_memory, MASK_LEAVE_APPS_IN_MEMORY},
    {"network_wifi_only", &GLOBAL_PREFS::network_wifi_only, NO_MASK},
    {"run_gpu_if_user_active", &GLOBAL_PREFS::run_gpu_if_user_active, MASK_RUN_GPU_IF_USER_ACTIVE},
    {"run_if_user_active", &GLOBAL_PREFS::run_if_user_active, MASK_RUN_IF_USER_ACTIVE},
    {"run_on_batteries", &GLOBAL_PREFS::run_on_batteries, MASK_RUN_ON_BATTERIES},
    {"host_specific", &GLOBAL_PREFS::host_specific, NO_MASK},
};

// The current tag is the element name, in either its full or its empty form.
bool names(const XML_SCANNER& xp, const char* name) {
    // Matches "start_hour" and "start_hour/" but not "start_hours". The first comparison proves
    // the tag has at least n characters, so reading tag[n] stays within the string.
    size_t n = strlen(name);
    return strncmp(xp.tag, name, n) == 0 && (xp.tag[n] == 0 || strcmp(xp.tag + n, "/") == 0);
}

void set_mask(GLOBAL_PREFS_MASK& mask, int index) {
    if (index != NO_MASK) mask.flags[index] = true;
}

// A top-level hour of the day, stored as it stands.
bool parse_hour(XML_SCANNER& xp, const char* name, double& field, GLOBAL_PREFS_MASK& mask,
                int index) {
    // A matching name counts as handled even when its number is bad; the mask bit is then left
    // clear.
    if (!names(xp, name)) return false;
    if (xp.parse_double(name, field)) set_mask(mask, index);
    return true;
}

// One preference element. True when the tag names one, whether or not its
// value was good: a known element whose value failed to read is never passed
// to skip_element, which would then search for an end tag the failed read
// already consumed and swallow the rest of the document.
bool parse_pref(GLOBAL_PREFS& p, XML_SCANNER& xp, GLOBAL_PREFS_MASK& mask) {
    for (const DOUBLE_PREF& d : double_prefs) {
        if (!names(xp, d.element)) continue;
        // A local takes the value first, so one that fails to read or is refused never reaches the
        // preference. A cpu_usage_limit of 0, for instance, leaves the earlier limit in force.
        double x;
        if (xp.parse_double(d.element, x) && apply(d.rule, x)) {
            p.*d.field = x;
            set_mask(mask, d.mask);
        }
        return true;
    }
    for (const BOOL_PREF& b : bool_prefs) {
        if (!names(xp, b.element)) continue;
        if (xp.parse_bool(b.element, p.*b.field)) set_mask(mask, b.mask);
        return true;
    }
    if (names(xp, "source_project")) {
        xp.parse_str("source_project", p.source_project, sizeof p.source_project);
        return true;
    }
    if (names(xp, "source_scheduler")) {
        xp.parse_str("source_scheduler", p.source_scheduler, sizeof p.source_scheduler);
        return true;
    }
    if (names(xp, "mod_time")) {
        if (xp.parse_double("mod_time", p.mod_time)) {
            double now = wall_clock_time();
            // A modification time in the future is cut back to the present: if now is 1000, a
            // value of 2000 is stored as 1000.
            if (p.mod_time > now) p.mod_time = now;
        }
        return true;
    }
    if (names(xp, "daily_xfer_period_days")) {
        int n;
        // A negative period is refused, leaving the old value and the mask bit alone. max_cpus
        // below differs: a negative count is stored as 0 and is marked as set.
        if (xp.parse_int("daily_xfer_period_days", n) && n >= 0) {
            p.daily_xfer_period_days = n;
            set_mask(mask, MASK_DAILY_XFER_PERIOD_DAYS);
        }
        return true;
    }
    if (names(xp, "max_cpus")) {
        if (xp.parse_int("max_cpus", p.max_cpus)) {
            if (p.max_cpus < 0) p.max_cpus = 0;
            set_mask(mask, MASK_MAX_CPUS);
        }
        return true;
    }
    // The chain stops at the first name that matches, and false at the end means that no
    // preference has this name. These hours go to the general span; the same element names inside
    // day_prefs are consumed by parse_day and do not get here.
    return parse_hour(xp, "start_hour", p.cpu_times.every_day.start_hour, mask, MASK_START_HOUR) ||
           parse_hour(xp, "end_hour", p.cpu_times.every_day.end_hour, mask, MASK_END_HOUR) ||
           parse_hour(xp, "net_start_hour", p.net_times.every_day.start_hour, mask, MASK_NET_START_HOUR) ||
           parse_hour(xp, "net_end_hour", p.net_times.every_day.end_hour, mask, MASK_NET_END_HOUR);
}

// Passes over an element nobody reads. End tags left by a failed read and
// declarations such as <?xml ...?> open no element, so there is nothing to
// pass over for them.
void skip_unknown(XML_SCANNER& xp, bool verbose, const char* where) {
    if (xp.tag[0] == '/' || xp.tag[0] == '?' || xp.tag[0] == '!') return;
    xp.skip_element(xp.tag, verbose, where);
}

// Any tag whose name has "venue" in it starts one; "<venue .../>" is an
// empty one.
bool opens_venue(const XML_SCANNER& xp) {
    // The slash test keeps an end tag from starting a venue.
    return xp.tag[0] != '/' && strstr(xp.tag, "venue");
}

}  // namespace

int GLOBAL_PREFS::parse(XML_SCANNER& xp, const char* host_venue, bool& found_venue,
                        GLOBAL_PREFS_MASK& mask) {
    // The full reset comes first so that nothing from an earlier document remains. clear_bools has
    // to follow init, which calls defaults().
    init();
    clear_bools();
    return parse_override(xp, host_venue, found_venue, mask);
}

// Two flags track the position: outside any venue, inside another host's venue, or inside the
// wanted one. Elements outside a venue are applied until the wanted venue appears. With host_venue
// "home", a "work" venue is dropped tag by tag, then "home" resets the values and applies its own.
// Its end tag finishes the parse, so the scanner is left there and later elements are not read.
int GLOBAL_PREFS::parse_override(XML_SCANNER& xp, const char* host_venue, bool& found_venue,
                                 GLOBAL_PREFS_MASK& mask) {
    char attrs[256];
    bool in_venue = false;
    bool in_host_venue = false;
    found_venue = false;
    mask.clear();
    while (!xp.get_tag(attrs, sizeof attrs)) {
        if (!xp.is_tag) continue;
        if (xp.tag_is("global_preferences")) continue;
        if (xp.tag_is("/global_preferences")) return 0;
        if (in_venue) {
            if (xp.tag_is("/venue")) {
                if (in_host_venue) return 0;
                in_venue = false;
                continue;
            }
            if (!in_host_venue) continue;
        } else if (opens_venue(xp)) {
            char name[256];
            find_attribute(attrs, "name", name, sizeof name);
            // The index is valid because opens_venue has found "venue" in the tag, so it is not
            // empty.
            bool empty = xp.tag[strlen(xp.tag) - 1] == '/';
            if (strcmp(name, host_venue) == 0) {
                // The host's venue replaces whatever was read before it.
                defaults();
                // Same order as in parse: defaults first, then the flags. With the mask cleared as
                // well, it ends up listing only what the venue itself sets.
                clear_bools();
                mask.clear();
                found_venue = true;
                // An empty venue for this host still counts as found and leaves the default values
                // just set.
                if (empty) return 0;
                in_host_venue = true;
            }
            // An empty venue has no end tag to reset this flag. Setting it to true there would
            // cause the elements that follow to be dropped.
            in_venue = !empty;
            continue;
        }
        // The block is taken as a unit, because its hour elements share their names with the
        // general ones. The result is ignored, so a block with a bad day is dropped and reading
        // goes on.
        if (xp.tag_is("day_prefs")) {
            parse_day(xp);
            continue;
        }
        if (!parse_pref(*this, xp, mask)) skip_unknown(xp, false, "GLOBAL_PREFS::parse_override");
    }
    // The input ended without the closing tag. The values read up to then remain in the record and
    // the mask.
    return ERR_XML_SYNTAX;
}

// Gathers the hours in locals and stores them only at the end, because day_of_week may come after
// them inside the block.
int GLOBAL_PREFS::parse_day(XML_SCANNER& xp) {
    int day = -1;
    double start = 0, end = 0, net_start = 0, net_end = 0;
    // Either hour of a pair is enough to set its flag, and the other then stays 0. A start_hour of
    // 8 alone gives 8 to 0, which TIME_SPAN::suspended treats as a window from 8 until midnight.
    bool cpu = false, net = false;
    while (!xp.get_tag()) {
        if (!xp.is_tag) continue;
        if (xp.tag_is("/day_prefs")) break;
        if (names(xp, "day_of_week")) {
            xp.parse_int("day_of_week", day);
        } else if (names(xp, "start_hour")) {
            if (xp.parse_double("start_hour", start)) cpu = true;
        } else if (names(xp, "end_hour")) {
            if (xp.parse_double("end_hour", end)) cpu = true;
        } else if (names(xp, "net_start_hour")) {
            if (xp.parse_double("net_start_hour", net_start)) net = true;
        } else if (names(xp, "net_end_hour")) {
            if (xp.parse_double("net_end_hour", net_end)) net = true;
        } else {
            skip_unknown(xp, true, "GLOBAL_PREFS::parse_day");
        }
    }
    // day is still -1 when day_of_week was missing or unreadable, so that case is caught here too,
    // before anything is stored.
    if (day < 0 || day > 6) return ERR_XML_SYNTAX;
    if (cpu) cpu_times.set(day, start, end);
    if (net) net_times.set(day, net_start, net_end);
    return 0;
}

// The file is opened and closed here, whatever parse returns. When it cannot be opened, neither
// the preferences nor found_venue are touched. The mask is local, so a caller does not learn which
// elements were present.
int GLOBAL_PREFS::parse_file(const char* path, const char* host_venue, bool& found_venue) {
    GLOBAL_PREFS_MASK mask;
    FILE* f = tamso_fopen(path, "r");
    if (!f) return ERR_FOPEN;
    IO_STREAM in;
    in.attach_file(f);
    XML_SCANNER xp(&in);
    int retval = parse(xp, host_venue, found_venue, mask);
    fclose(f);
    return retval;
}

// ---- writing

static void write_week(IO_STREAM& out, const TIME_PREFS& cpu, const TIME_PREFS& net) {
    // Writes the form that parse_day reads. Hours are rounded to two decimals, so 8.3333 is
    // written as 8.33.
    for (int day = 0; day < 7; day++) {
        const TIME_SPAN& c = cpu.week[day];
        const TIME_SPAN& n = net.week[day];
        // A day without hours of its own is left out, so that it follows the general hours when
        // read back. A day with just one kind gets an element with that pair only.
        if (!c.present && !n.present) continue;
        out.printf("   <day_prefs>\n      <day_of_week>%d</day_of_week>\n", day);
        if (c.present) {
            out.printf("      <start_hour>%.02f</start_hour>\n      <end_hour>%.02f</end_hour>\n",
                       c.start_hour, c.end_hour);
        }
        if (n.present) {
            out.printf(
                "      <net_start_hour>%.02f</net_start_hour>\n"
                "      <net_end_hour>%.02f</net_end_hour>\n",
                n.start_hour, n.end_hour);
        }
        out.printf("   </day_prefs>\n");
    }
}

// printf pairs arguments with the format by position, so an element added to the text needs its
// argument at the same place in the list. Fractions are multiplied by 100 to undo the division
// made on reading: 0.75 is written as 75 and read back as 0.75.
int GLOBAL_PREFS::write(IO_STREAM& out) const {
    out.printf(
        "<global_preferences>\n"
        "   <source_project>%s</source_project>\n"
        "   <mod_time>%f</mod_time>\n"
        "   <battery_charge_min_pct>%f</battery_charge_min_pct>\n"
        "   <battery_max_temperature>%f</battery_max_temperature>\n"
        "   <run_on_batteries>%d</run_on_batteries>\n"
        "   <run_if_user_active>%d</run_if_user_active>\n"
        "   <run_gpu_if_user_active>%d</run_gpu_if_user_active>\n"
        "   <suspend_if_no_recent_input>%f</suspend_if_no_recent_input>\n"
        "   <suspend_cpu_usage>%f</suspend_cpu_usage>\n"
        "   <start_hour>%f</start_hour>\n"
        "   <end_hour>%f</end_hour>\n"
        "   <net_start_hour>%f</net_start_hour>\n"
        "   <net_end_hour>%f</net_end_hour>\n"
        "   <leave_apps_in_memory>%d</leave_apps_in_memory>\n"
        "   <confirm_before_connecting>%d</confirm_before_connecting>\n"
        "   <hangup_if_dialed>%d</hangup_if_dialed>\n"
        "   <dont_verify_images>%d</dont_verify_images>\n"
        "   <work_buf_min_days>%f</work_buf_min_days>\n"
        "   <work_buf_additional_days>%f</work_buf_additional_days>\n"
        "   <max_ncpus_pct>%f</max_ncpus_pct>\n"
        "   <cpu_scheduling_period_minutes>%f</cpu_scheduling_period_minutes>\n"
        "   <disk_interval>%f</disk_interval>\n"
        "   <disk_max_used_gb>%f</disk_max_used_gb>\n"
        "   <disk_max_used_pct>%f</disk_max_used_pct>\n"
        "   <disk_min_free_gb>%f</disk_min_free_gb>\n"
        "   <vm_max_used_pct>%f</vm_max_used_pct>\n"
        "   <ram_max_used_busy_pct>%f</ram_max_used_busy_pct>\n"
        "   <ram_max_used_idle_pct>%f</ram_max_used_idle_pct>\n"
        "   <idle_time_to_run>%f</idle_time_to_run>\n"
        "   <max_bytes_sec_up>%f</max_bytes_sec_up>\n"
        "   <max_bytes_sec_down>%f</max_bytes_sec_down>\n"
        "   <cpu_usage_limit>%f</cpu_usage_limit>\n"
        "   <daily_xfer_limit_mb>%f</daily_xfer_limit_mb>\n"
        "   <daily_xfer_period_days>%d</daily_xfer_period_days>\n"
        "   <override_file_present>%d</override_file_present>\n"
        "   <network_wifi_only>%d</network_wifi_only>\n",
        source_project, mod_time, battery_charge_min_pct, battery_max_temperature,
        run_on_batteries ? 1 : 0, run_if_user_active ? 1 : 0, run_gpu_if_user_active ? 1 : 0,
        suspend_if_no_recent_input, suspend_cpu_usage, cpu_times.every_day.start_hour,
        cpu_times.every_day.end_hour, net_times.every_day.start_hour,
        net_times.every_day.end_hour, leave_apps_in_memory ? 1 : 0,
        confirm_before_connecting ? 1 : 0, hangup_if_dialed ? 1 : 0, dont_verify_images ? 1 : 0,
        work_buf_min_days, work_buf_additional_days, max_ncpus_pct,
        cpu_scheduling_period_minutes, disk_interval, disk_max_used_gb, disk_max_used_pct,
        disk_min_free_gb, vm_max_used_frac * 100, ram_max_used_busy_frac * 100,
        ram_max_used_idle_frac * 100, idle_time_to_run, max_bytes_sec_up, max_bytes_sec_down,
        cpu_usage_limit, daily_xfer_limit_mb, daily_xfer_period_days,
        override_file_present ? 1 : 0, network_wifi_only ? 1 : 0);
    // Zero is left out; a reader that goes through parse gets the same 0 from defaults().
    if (max_cpus) out.printf("   <max_cpus>%d</max_cpus>\n", max_cpus);
    write_week(out, cpu_times, net_times);
    out.printf("</global_preferences>\n");
    return 0;
}

// Prints only elements whose mask bit is set, under the names that parse_pref knows, so the result
// can be read back with parse_override. An empty mask writes nothing, not even the enclosing
// element.
int GLOBAL_PREFS::write_subset(IO_STREAM& out, const GLOBAL_PREFS_MASK& mask) const {
    if (!mask.any_set()) return 0;
    // One helper serves the doubles and the other the integers. Flags go through the integer one,
    // since a bool converts to 0 or 1.
    auto f = [&](int index, const char* name, double v) {
        if (mask.flags[index]) out.printf("   <%s>%f</%s>\n", name, v, name);
    };
    auto d = [&](int index, const char* name, int v) {
        if (mask.flags[index]) out.printf("   <%s>%d</%s>\n", name, v, name);
    };
    out.printf("<global_preferences>\n");
    d(MASK_RUN_ON_BATTERIES, "run_on_batteries", run_on_batteries);
    d(MASK_RUN_IF_USER_ACTIVE, "run_if_user_active", run_if_user_active);
    d(MASK_RUN_GPU_IF_USER_ACTIVE, "run_gpu_if_user_active", run_gpu_if_user_active);
    f(MASK_IDLE_TIME_TO_RUN, "idle_time_to_run", idle_time_to_run);
    f(MASK_SUSPEND_IF_NO_RECENT_INPUT, "suspend_if_no_recent_input", suspend_if_no_recent_input);
    f(MASK_SUSPEND_CPU_USAGE, "suspend_cpu_usage", suspend_cpu_usage);
    f(MASK_START_HOUR, "start_hour", cpu_times.every_day.start_hour);
    f(MASK_END_HOUR, "end_hour", cpu_times.every_day.end_hour);
    f(MASK_NET_START_HOUR, "net_start_hour", net_times.every_day.start_hour);
    f(MASK_NET_END_HOUR, "net_end_hour", net_times.every_day.end_hour);
    d(MASK_LEAVE_APPS_IN_MEMORY, "leave_apps_in_memory", leave_apps_in_memory);
    f(MASK_BATTERY_CHARGE_MIN_PCT, "battery_charge_min_pct", battery_charge_min_pct);
    f(MASK_BATTERY_MAX_TEMPERATURE, "battery_max_temperature", battery_max_temperature);
    d(MASK_CONFIRM_BEFORE_CONNECTING, "confirm_before_connecting", confirm_before_connecting);
    d(MASK_HANGUP_IF_DIALED, "hangup_if_dialed", hangup_if_dialed);
    d(MASK_DONT_VERIFY_IMAGES, "dont_verify_images", dont_verify_images);
    f(MASK_WORK_BUF_MIN_DAYS, "work_buf_min_days", work_buf_min_days);
    f(MASK_WORK_BUF_ADDITIONAL_DAYS, "work_buf_additional_days", work_buf_additional_days);
    f(MASK_MAX_NCPUS_PCT, "max_ncpus_pct", max_ncpus_pct);
    // Unlike in write, a 0 is printed here, because the mask bit says it was set on purpose and
    // must override another value.
    d(MASK_MAX_CPUS, "max_cpus", max_cpus);
    f(MASK_CPU_SCHEDULING_PERIOD_MINUTES, "cpu_scheduling_period_minutes", cpu_scheduling_period_minutes);
    f(MASK_DISK_INTERVAL, "disk_interval", disk_interval);
    f(MASK_DISK_MAX_USED_GB, "disk_max_used_gb", disk_max_used_gb);
    f(MASK_DISK_MAX_USED_PCT, "disk_max_used_pct", disk_max_used_pct);
    f(MASK_DISK_MIN_FREE_GB, "disk_min_free_gb", disk_min_free_gb);
    // The field holds a fraction and the element a percentage, here and in the next two lines: 0.9
    // is written as 90.
    f(MASK_VM_MAX_USED_FRAC, "vm_max_used_pct", vm_max_used_frac * 100);
    f(MASK_RAM_MAX_USED_BUSY_FRAC, "ram_max_used_busy_pct", ram_max_used_busy_frac * 100);
    f(MASK_RAM_MAX_USED_IDLE_FRAC, "ram_max_used_idle_pct", ram_max_used_idle_frac * 100);
    f(MASK_MAX_BYTES_SEC_UP, "max_bytes_sec_up", max_bytes_sec_up);
    f(MASK_MAX_BYTES_SEC_DOWN, "max_bytes_sec_down", max_bytes_sec_down);
    f(MASK_CPU_USAGE_LIMIT, "cpu_usage_limit", cpu_usage_limit);
    f(MASK_DAILY_XFER_LIMIT_MB, "daily_xfer_limit_mb", daily_xfer_limit_mb);
    d(MASK_DAILY_XFER_PERIOD_DAYS, "daily_xfer_period_days", daily_xfer_period_days);
    d(MASK_NETWORK_WIFI_ONLY, "network_wifi_only", network_wifi_only);
    // The weekday hours have no mask bits of their own, so the days that are present are written
    // whenever any bit at all is set.
    write_week(out, cpu_times, net_times);
    out.printf("</global_preferences>\n");
    return 0;
}
