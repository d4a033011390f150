// The volunteer's computing preferences: when and how much the host may
// compute and transfer, with time-of-day windows per weekday, named venues
// and a mask of which preferences the input actually set. Carried in
// init_data.xml; the job runner acts on none of them.
#pragma once

#include "support/xml.h"

// What a TIME_SPAN allows.
constexpr int TIME_SPAN_ALWAYS = 7000;
constexpr int TIME_SPAN_NEVER = 7001;
constexpr int TIME_SPAN_WINDOW = 7002;

struct TIME_SPAN {
    bool present = false;
    double start_hour = 0;  // hours of the day, 0 to 24
    double end_hour = 0;

    // Whether hour h falls outside the window (the end hour itself is allowed).
    bool suspended(double h) const;
    int type() const;
};

// The every-day window and one per weekday, 0 = Sunday to 6 = Saturday; a
// present weekday window overrides the every-day one.
struct TIME_PREFS {
    TIME_SPAN every_day;  // its present flag is not consulted
    TIME_SPAN week[7];

    void clear();
    // t: seconds since the epoch, taken in local time.
    bool suspended(double t) const;
    // A day outside 0 to 6 is ignored.
    void set(int day, double start_hour, double end_hour);
    void set(int day, const TIME_SPAN& span);
    void unset(int day);
};

// Indexes into GLOBAL_PREFS_MASK, one per preference.
enum GLOBAL_PREFS_MASK_INDEX {
    MASK_BATTERY_CHARGE_MIN_PCT,
    MASK_BATTERY_MAX_TEMPERATURE,
    MASK_CONFIRM_BEFORE_CONNECTING,
    MASK_CPU_SCHEDULING_PERIOD_MINUTES,
    MASK_CPU_USAGE_LIMIT,
    MASK_DAILY_XFER_LIMIT_MB,
    MASK_DAILY_XFER_PERIOD_DAYS,
    MASK_DISK_INTERVAL,
    MASK_DISK_MAX_USED_GB,
    MASK_DISK_MAX_USED_PCT,
    MASK_DISK_MIN_FREE_GB,
    MASK_DONT_VERIFY_IMAGES,
    MASK_END_HOUR,
    MASK_HANGUP_IF_DIALED,
    MASK_IDLE_TIME_TO_RUN,
    MASK_LEAVE_APPS_IN_MEMORY,
    MASK_MAX_BYTES_SEC_DOWN,
    MASK_MAX_BYTES_SEC_UP,
    MASK_MAX_CPUS,
    MASK_MAX_NCPUS_PCT,
    MASK_NET_END_HOUR,
    MASK_NET_START_HOUR,
    MASK_NETWORK_WIFI_ONLY,
    MASK_RAM_MAX_USED_BUSY_FRAC,
    MASK_RAM_MAX_USED_IDLE_FRAC,
    MASK_RUN_IF_USER_ACTIVE,
    MASK_RUN_GPU_IF_USER_ACTIVE,
    MASK_RUN_ON_BATTERIES,
    MASK_START_HOUR,
    MASK_SUSPEND_CPU_USAGE,
    MASK_SUSPEND_IF_NO_RECENT_INPUT,
    MASK_VM_MAX_USED_FRAC,
    MASK_WORK_BUF_ADDITIONAL_DAYS,
    MASK_WORK_BUF_MIN_DAYS,
    GLOBAL_PREFS_MASK_SIZE
};

// Which preferences a parse actually set.
struct GLOBAL_PREFS_MASK {
    bool flags[GLOBAL_PREFS_MASK_SIZE] = {};

    void clear();
    // All but suspend_cpu_usage.
    void set_all();
    bool any_set() const;
    // Any of the preferences a simple settings view offers.
    bool simple_set() const;
};

struct GLOBAL_PREFS {
    double mod_time = 0;  // seconds since the epoch
    double battery_charge_min_pct;
    double battery_max_temperature;
    bool confirm_before_connecting;
    double cpu_scheduling_period_minutes;
    TIME_PREFS cpu_times;
    double cpu_usage_limit;  // percent
    double daily_xfer_limit_mb;
    int daily_xfer_period_days;
    double disk_interval;
    double disk_max_used_gb;
    double disk_max_used_pct;
    double disk_min_free_gb;
    bool dont_verify_images;
    bool hangup_if_dialed;
    double idle_time_to_run;
    bool leave_apps_in_memory;
    double max_bytes_sec_down;
    double max_bytes_sec_up;
    int max_cpus;
    double max_ncpus_pct;  // percent
    TIME_PREFS net_times;
    bool network_wifi_only;
    double ram_max_used_busy_frac;  // fractions; percentages in XML
    double ram_max_used_idle_frac;
    bool run_gpu_if_user_active;
    bool run_if_user_active;
    bool run_on_batteries;
    double suspend_cpu_usage;
    double suspend_if_no_recent_input;
    double vm_max_used_frac;
    double work_buf_additional_days;
    double work_buf_min_days;
    char source_project[256] = {};
    char source_scheduler[256] = {};  // read, never written
    bool host_specific = false;       // read, never written
    bool override_file_present = false;

    GLOBAL_PREFS();
    // Every preference to its default; mod_time, the sources and the two
    // file flags stay as they are.
    void defaults();
    void init();
    // The flags that a parse sets first, so that <name/> can turn them on.
    void clear_bools();
    // Just past <global_preferences>. host_venue names the venue that applies
    // to this host; a venue of that name replaces everything read before it.
    // 0, or ERR_XML_SYNTAX when the element never ends.
    int parse(XML_SCANNER& xp, const char* host_venue, bool& found_venue,
              GLOBAL_PREFS_MASK& mask);
    // parse without the initial reset: reads over what is already here.
    int parse_override(XML_SCANNER& xp, const char* host_venue, bool& found_venue,
                       GLOBAL_PREFS_MASK& mask);
    // Just past <day_prefs>; a day outside 0 to 6 changes nothing and gives
    // ERR_XML_SYNTAX.
    int parse_day(XML_SCANNER& xp);
    // 0, ERR_FOPEN, or the parse's result.
    int parse_file(const char* path, const char* host_venue, bool& found_venue);
    int write(IO_STREAM& out) const;
    // Only the preferences the mask names (nothing when it names none).
    int write_subset(IO_STREAM& out, const GLOBAL_PREFS_MASK& mask) const;
};
