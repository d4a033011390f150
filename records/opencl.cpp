/*
 * Reads, writes and describes OpenCL device records. OPENCL_DEVICE_PROP::parse fills the fields
 * tag by tag through parse_device_field and, on reaching the end tag, derives two integers from
 * the device version text. OPENCL_CPU_PROP pairs one such record with the vendor of its platform
 * and leaves the inner element to it. The describe methods format a line of text into the caller's
 * buffer and return the result of snprintf.
 */
#include "records/opencl.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "support/errors.h"
#include "support/str.h"

// 1024 * 1024, used to turn byte counts into megabytes: 2147483648 bytes print as 2048MB.
static constexpr double MEGA = 1048576.0;

// Zeroing the raw bytes works because the members are plain numbers and character arrays. A member
// with its own constructor, such as a std::string, would be corrupted by this. Zero also means
// is_used is 0, which describe reports as ignored by config.
void OPENCL_DEVICE_PROP::clear() { memset(this, 0, sizeof(*this)); }

// The same tag, given without a slash, opens and closes the element. The casts match the arguments
// to %lu and %llu, since the type behind uint64_t differs between platforms. Flags are normalised,
// so a stored 5 is written as 1.
void OPENCL_DEVICE_PROP::write(IO_STREAM& out, const char* tag, bool use_fields) const {
    out.printf(
        "   <%s>\n"
        "      <name>%s</name>\n"
        "      <vendor>%s</vendor>\n"
        "      <vendor_id>%lu</vendor_id>\n"
        "      <available>%d</available>\n"
        "      <half_fp_config>%llu</half_fp_config>\n"
        "      <single_fp_config>%llu</single_fp_config>\n"
        "      <double_fp_config>%llu</double_fp_config>\n"
        "      <endian_little>%d</endian_little>\n"
        "      <execution_capabilities>%llu</execution_capabilities>\n"
        "      <extensions>%s</extensions>\n"
        "      <global_mem_size>%llu</global_mem_size>\n"
        "      <local_mem_size>%llu</local_mem_size>\n"
        "      <max_clock_frequency>%lu</max_clock_frequency>\n"
        "      <max_compute_units>%lu</max_compute_units>\n"
        "      <opencl_platform_version>%s</opencl_platform_version>\n"
        "      <opencl_device_version>%s</opencl_device_version>\n"
        "      <opencl_driver_version>%s</opencl_driver_version>\n",
        tag, name, vendor, (unsigned long)vendor_id, available ? 1 : 0,
        (unsigned long long)half_fp_config, (unsigned long long)single_fp_config,
        (unsigned long long)double_fp_config, endian_little ? 1 : 0,
        (unsigned long long)execution_capabilities, extensions,
        (unsigned long long)global_mem_size, (unsigned long long)local_mem_size,
        (unsigned long)max_clock_frequency, (unsigned long)max_compute_units,
        opencl_platform_version, opencl_device_version, opencl_driver_version);
    // A reader accepts both forms: when these five elements are absent, parse leaves the matching
    // fields as they were.
    if (use_fields) {
        out.printf(
            "      <is_used>%d</is_used>\n"
            "      <device_num>%d</device_num>\n"
            "      <peak_flops>%f</peak_flops>\n"
            "      <opencl_available_ram>%f</opencl_available_ram>\n"
            "      <opencl_device_index>%d</opencl_device_index>\n",
            is_used, device_num, peak_flops, opencl_available_ram, opencl_device_index);
    }
    out.printf("   </%s>\n", tag);
}

// The scalar elements; true when the current tag was one of them.
static bool parse_device_field(XML_SCANNER& xp, OPENCL_DEVICE_PROP& p) {
    // These bridge the type gap between the scanner's 64-bit and int results and the record's
    // uint32_t fields. For vendor_id the cast keeps the low 32 bits, so 4294967298 would be stored
    // as 2.
    uint64_t u = 0;
    int i = 0;
    if (xp.parse_str("name", p.name, sizeof(p.name))) return true;
    if (xp.parse_str("vendor", p.vendor, sizeof(p.vendor))) return true;
    if (xp.parse_uint64("vendor_id", u)) {
        p.vendor_id = (uint32_t)u;
        return true;
    }
    if (xp.parse_int("available", i)) {
        p.available = i;
        return true;
    }
    if (xp.parse_uint64("half_fp_config", p.half_fp_config)) return true;
    if (xp.parse_uint64("single_fp_config", p.single_fp_config)) return true;
    if (xp.parse_uint64("double_fp_config", p.double_fp_config)) return true;
    if (xp.parse_int("endian_little", i)) {
        p.endian_little = i;
        return true;
    }
    if (xp.parse_uint64("execution_capabilities", p.execution_capabilities)) return true;
    if (xp.parse_str("extensions", p.extensions, sizeof(p.extensions))) return true;
    if (xp.parse_uint64("global_mem_size", p.global_mem_size)) return true;
    if (xp.parse_uint64("local_mem_size", p.local_mem_size)) return true;
    if (xp.parse_int("max_clock_frequency", i)) {
        p.max_clock_frequency = i;
        return true;
    }
    if (xp.parse_int("max_compute_units", i)) {
        p.max_compute_units = i;
        return true;
    }
    if (xp.parse_str("opencl_platform_version", p.opencl_platform_version,
                     sizeof(p.opencl_platform_version)))
        return true;
    if (xp.parse_str("opencl_device_version", p.opencl_device_version,
                     sizeof(p.opencl_device_version)))
        return true;
    if (xp.parse_str("opencl_driver_version", p.opencl_driver_version,
                     sizeof(p.opencl_driver_version)))
        return true;
    if (xp.parse_int("is_used", p.is_used)) return true;
    if (xp.parse_int("device_num", p.device_num)) return true;
    if (xp.parse_int("opencl_device_index", p.opencl_device_index)) return true;
    if (xp.parse_double("peak_flops", p.peak_flops)) return true;
    if (xp.parse_double("opencl_available_ram", p.opencl_available_ram)) return true;
    return false;
}

// Does not clear the record first; a caller that wants a fresh one must do so, as
// OPENCL_CPU_PROP::parse does. Running out of input before end_tag is the only failure.
int OPENCL_DEVICE_PROP::parse(XML_SCANNER& xp, const char* end_tag) {
    while (!xp.get_tag()) {
        if (!xp.is_tag) continue;
        if (xp.tag_is(end_tag)) {
            // The derivation waits for the end tag because the version element may stand anywhere
            // inside. Both results are ignored, so a version text of another form does not fail
            // the parse.
            get_device_version_int();
            get_opencl_driver_revision();
            return 0;
        }
        if (parse_device_field(xp, *this)) continue;
        // Skipping the whole element keeps tags nested in an unknown one from being taken for
        // device fields.
        xp.skip_element(xp.tag, false, "OPENCL_DEVICE_PROP::parse");
    }
    return ERR_XML_SYNTAX;
}

// "OpenCL 1.2 AMD-APP (1800.8)" gives 1 * 100 + 2 = 102, and "OpenCL 3.0" gives 300; text after
// the two numbers is ignored. When the text does not fit, the stored integer is left as it was.
int OPENCL_DEVICE_PROP::get_device_version_int() {
    int major = 0, minor = 0;
    if (sscanf(opencl_device_version, "OpenCL %d.%d", &major, &minor) != 2) return ERR_NOT_FOUND;
    // The long long factor keeps the multiplication from overflowing int when the text holds a
    // huge major number.
    opencl_device_version_int = (int)(major * 100LL + minor);
    return 0;
}

// The revision stands in the last parenthesis, as in "OpenCL 1.2 AMD-APP (1800.8)".
int OPENCL_DEVICE_PROP::get_opencl_driver_revision() {
    // Stays 0 when the text has no parenthesis or no number follows it, so the revision is then 0
    // and not an error.
    float rev = 0;
    // The length becomes an int before 1 is taken off, so an empty text starts at -1 and the loop
    // does not run; in unsigned arithmetic it would wrap to a huge index.
    for (int i = (int)strlen(opencl_device_version) - 1; i > 0; i--) {
        if (opencl_device_version[i] != '(') continue;
        if (sscanf(opencl_device_version + i, "(%f", &rev) != 1) rev = 0;
        // Only the last parenthesis counts, even when an earlier one holds a number and this one
        // does not.
        break;
    }
    // Rounds to the nearest integer, 1800.8 becoming 180080. A float can lie slightly below the
    // decimal it was read from, and plain truncation would then give one less.
    opencl_driver_revision = (int)floor(rev * 100.0 + 0.5);
    return 0;
}

// The device version without the one trailing blank some drivers add.
static void trimmed_version(const char* version, char (&out)[256]) {
    // out is a reference to an array, so sizeof gives 256 and not the size of a pointer. The
    // record itself keeps the blank; only the copy for display loses it.
    strlcpy(out, version, sizeof(out));
    size_t n = strlen(out);
    if (n > 0 && out[n - 1] == ' ') out[n - 1] = 0;
}

// Works in two steps: the device details go into text, which is then placed behind a prefix with
// the kind and device number. The return value is the full length wanted, so a result of len or
// more means buf was cut. A peak_flops of 1.5e12 shows as 1500 GFLOPS.
int OPENCL_DEVICE_PROP::describe(char* buf, int len, const char* kind) const {
    char version[256], text[256];
    trimmed_version(opencl_device_version, version);
    // The device line is cut at 256 bytes; a long name shortens it, nothing else.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-truncation"
    snprintf(text, sizeof(text),
             "%s (driver version %s, device version %s, %.0fMB, %.0fMB available, %.0f GFLOPS peak)",
             name, opencl_driver_version, version, global_mem_size / MEGA,
             opencl_available_ram / MEGA, peak_flops / 1e9);
#pragma GCC diagnostic pop
    // The three formats must take the same arguments in the same order, because one snprintf call
    // serves them all. For kind "NVIDIA", device 0 and is_used 2 the line starts "OpenCL: NVIDIA
    // 0: ".
    const char* format = is_used == 2   ? "OpenCL: %s %d: %s"
                         : is_used == 0 ? "OpenCL: %s %d (ignored by config): %s"
                                        : "OpenCL: %s %d (not used): %s";
    return snprintf(buf, len, format, kind, device_num, text);
}

void OPENCL_CPU_PROP::clear() {
    platform_vendor[0] = 0;
    opencl_prop.clear();
}

void OPENCL_CPU_PROP::write(IO_STREAM& out) const {
    out.printf("<opencl_cpu_prop>\n   <platform_vendor>%s</platform_vendor>\n", platform_vendor);
    // The tag must match the one that OPENCL_CPU_PROP::parse looks for. The usage fields are left
    // out for a processor.
    opencl_prop.write(out, "opencl_cpu_info", false);
    out.printf("</opencl_cpu_prop>\n");
}

int OPENCL_CPU_PROP::parse(XML_SCANNER& xp) {
    // HOST_INFO reuses a slot after a failed read, so leftovers of the earlier platform have to go
    // first.
    clear();
    while (!xp.get_tag()) {
        if (!xp.is_tag) continue;
        // The vendor is what makes the record valid: without one the element is refused even
        // though it ended properly. A missing opencl_cpu_info is accepted and leaves the device
        // record zeroed.
        if (xp.tag_is("/opencl_cpu_prop")) return platform_vendor[0] ? 0 : ERR_XML_SYNTAX;
        if (xp.parse_str("platform_vendor", platform_vendor, sizeof(platform_vendor))) continue;
        if (xp.tag_is("opencl_cpu_info")) {
            int retval = opencl_prop.parse(xp, "/opencl_cpu_info");
            // The inner parse fails only when the input has ended, so there is nothing left to go
            // on with.
            if (retval) return retval;
            continue;
        }
        xp.skip_element(xp.tag, false, "OPENCL_CPU_PROP::parse");
    }
    return ERR_XML_SYNTAX;
}

// Leaves out the memory, speed and usage state that the device version of describe prints.
int OPENCL_CPU_PROP::describe(char* buf, int len) const {
    char version[256];
    trimmed_version(opencl_prop.opencl_device_version, version);
    return snprintf(buf, len,
                    "OpenCL CPU: %s (OpenCL driver vendor: %s, driver version %s, device version %s)",
                    opencl_prop.name, platform_vendor, opencl_prop.opencl_driver_version, version);
}
