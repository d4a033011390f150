/*
 * Moves a computer's description between XML and a HOST_INFO record, and keeps the benchmark
 * results in a smaller text form of their own. HOST_INFO::parse takes tags from the scanner up to
 * the closing one and hands nested elements to the records that own them, while write emits the
 * fields again with the free text escaped. Reading clears nothing beforehand, so an element absent
 * from the input leaves the earlier value standing. The OpenCL platforms fill their array from the
 * front, and num_opencl_cpu_platforms says how many slots count.
 */
#include "records/host.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "support/errors.h"
#include "support/procs.h"

// The platform slots are cleared here because clear() resets only their count. coprocs has already
// run its own constructor by this point.
HOST_INFO::HOST_INFO() {
    for (OPENCL_CPU_PROP& p : opencl_cpu_prop) p.clear();
    clear();
}

// Strings are emptied through their first byte alone. Setting the platform count to 0 retires the
// slots without touching them, which is enough because OPENCL_CPU_PROP::parse clears a slot before
// filling it.
void HOST_INFO::clear() {
    timezone = 0;
    domain_name[0] = 0;
    ip_addr[0] = 0;
    host_cpid[0] = 0;
    p_ncpus = 0;
    p_vendor[0] = 0;
    p_model[0] = 0;
    p_features[0] = 0;
    p_fpops = 0;
    p_iops = 0;
    p_membw = 0;
    p_calculated = 0;
    p_vm_extensions_disabled = false;
    m_nbytes = 0;
    m_cache = 0;
    m_swap = 0;
    d_total = 0;
    d_free = 0;
    os_name[0] = 0;
    os_version[0] = 0;
    product_name[0] = 0;
    mac_address[0] = 0;
    virtualbox_version[0] = 0;
    num_opencl_cpu_platforms = 0;
}

int HOST_INFO::write(IO_STREAM& out, bool net_info, bool include_coprocs) const {
    char vendor[265], model[256], features[1024], osname[256], osversion[256];
    char product[256], vbox[256];
    // The escaped text goes into local copies, so the record keeps its plain text and the method
    // can stay const.
    escape_xml_text(p_vendor, vendor, sizeof vendor);
    escape_xml_text(p_model, model, sizeof model);
    escape_xml_text(p_features, features, sizeof features);
    escape_xml_text(os_name, osname, sizeof osname);
    escape_xml_text(os_version, osversion, sizeof osversion);
    escape_xml_text(product_name, product, sizeof product);
    escape_xml_text(virtualbox_version, vbox, sizeof vbox);

    out.printf("<host_info>\n    <timezone>%d</timezone>\n", timezone);
    if (net_info) {
        out.printf("    <domain_name>%s</domain_name>\n    <ip_addr>%s</ip_addr>\n",
                   domain_name, ip_addr);
    }
    out.printf(
        "    <host_cpid>%s</host_cpid>\n"
        "    <p_ncpus>%d</p_ncpus>\n"
        "    <p_vendor>%s</p_vendor>\n"
        "    <p_model>%s</p_model>\n"
        "    <p_features>%s</p_features>\n"
        "    <p_fpops>%f</p_fpops>\n"
        "    <p_iops>%f</p_iops>\n"
        "    <p_membw>%f</p_membw>\n"
        "    <p_calculated>%f</p_calculated>\n"
        "    <p_vm_extensions_disabled>%d</p_vm_extensions_disabled>\n"
        "    <m_nbytes>%f</m_nbytes>\n"
        "    <m_cache>%f</m_cache>\n"
        "    <m_swap>%f</m_swap>\n"
        "    <d_total>%f</d_total>\n"
        "    <d_free>%f</d_free>\n"
        "    <os_name>%s</os_name>\n"
        "    <os_version>%s</os_version>\n",
        host_cpid, p_ncpus, vendor, model, features, p_fpops, p_iops, p_membw,
        p_calculated, p_vm_extensions_disabled ? 1 : 0, m_nbytes, m_cache, m_swap,
        d_total, d_free, osname, osversion);
    // The test looks at the raw field and the output uses the escaped copy. An unset field leaves
    // out its element altogether instead of writing an empty one.
    if (product_name[0]) out.printf("    <product_name>%s</product_name>\n", product);
    if (mac_address[0]) out.printf("    <mac_address>%s</mac_address>\n", mac_address);
    if (virtualbox_version[0]) {
        out.printf("    <virtualbox_version>%s</virtualbox_version>\n", vbox);
    }
    if (include_coprocs) coprocs.write(out, false);
    // Slots at or beyond the count may hold a half-read platform, so the loop must stop at the
    // count and not at the array size.
    for (int i = 0; i < num_opencl_cpu_platforms; i++) opencl_cpu_prop[i].write(out);
    out.printf("</host_info>\n");
    return 0;
}

// The record holds four platforms; a fifth and any later one is passed over
// whole. A platform that fails to read leaves its slot free for the next.
static void parse_opencl_cpu_prop(HOST_INFO& host, XML_SCANNER& xp) {
    // With four platforms stored, the index would be 4, one past the last slot. Skipping the whole
    // element also keeps its inner tags away from the loop in HOST_INFO::parse.
    if (host.num_opencl_cpu_platforms == MAX_OPENCL_CPU_PLATFORMS) {
        xp.skip_element(xp.tag, false, "HOST_INFO::parse");
        return;
    }
    if (host.opencl_cpu_prop[host.num_opencl_cpu_platforms].parse(xp) == 0) {
        host.num_opencl_cpu_platforms++;
    }
}

// The cast matters because tolower is undefined for negative values other than EOF, and bytes
// above 127 are negative where char is signed.
static void to_lower(char* s) {
    for (; *s; s++) *s = (char)tolower((unsigned char)*s);
}

// Tries each tag against the known names in turn; the first call that matches stores the value and
// ends the round. Only the closing tag gives success. On failure the fields read so far keep their
// new values.
int HOST_INFO::parse(XML_SCANNER& xp, bool benchmarks_only) {
    while (!xp.get_tag()) {
        if (!xp.is_tag) continue;
        if (xp.tag_is("/host_info")) return 0;
        // The magnitude is kept, so -1500 is stored as 1500. The same is done for the next two
        // results, which upholds the rule that none of the three is negative.
        if (xp.parse_double("p_fpops", p_fpops)) {
            p_fpops = fabs(p_fpops);
            continue;
        }
        if (xp.parse_double("p_iops", p_iops)) {
            p_iops = fabs(p_iops);
            continue;
        }
        if (xp.parse_double("p_membw", p_membw)) {
            p_membw = fabs(p_membw);
            continue;
        }
        if (xp.parse_double("p_calculated", p_calculated)) continue;
        if (xp.parse_bool("p_vm_extensions_disabled", p_vm_extensions_disabled)) continue;
        if (xp.parse_str("host_cpid", host_cpid, sizeof host_cpid)) continue;
        // Whatever stands above this line is read in both modes, whatever stands below only in a
        // full read. Moving a call across it changes what a benchmarks-only read takes.
        if (benchmarks_only) continue;

        if (xp.parse_int("timezone", timezone)) continue;
        if (xp.parse_str("domain_name", domain_name, sizeof domain_name)) continue;
        if (xp.parse_str("ip_addr", ip_addr, sizeof ip_addr)) continue;
        if (xp.parse_int("p_ncpus", p_ncpus)) continue;
        if (xp.parse_str("p_vendor", p_vendor, sizeof p_vendor)) continue;
        if (xp.parse_str("p_model", p_model, sizeof p_model)) continue;
        if (xp.parse_str("p_features", p_features, sizeof p_features)) {
            // The lowered text is also what write emits: "FPU SSE2" is stored and written back as
            // "fpu sse2".
            to_lower(p_features);
            continue;
        }
        if (xp.parse_double("m_nbytes", m_nbytes)) continue;
        if (xp.parse_double("m_cache", m_cache)) continue;
        if (xp.parse_double("m_swap", m_swap)) continue;
        if (xp.parse_double("d_total", d_total)) continue;
        if (xp.parse_double("d_free", d_free)) continue;
        if (xp.parse_str("os_name", os_name, sizeof os_name)) continue;
        if (xp.parse_str("os_version", os_version, sizeof os_version)) continue;
        if (xp.parse_str("virtualbox_version", virtualbox_version, sizeof virtualbox_version)) {
            continue;
        }
        if (xp.tag_is("coprocs")) {
            // It fails only when the document ends inside it.
            if (coprocs.parse(xp)) return ERR_XML_SYNTAX;
            continue;
        }
        // A platform that fails to read is no error for the host as a whole; the loop carries on
        // from where the scanner stands.
        if (xp.tag_is("opencl_cpu_prop")) parse_opencl_cpu_prop(*this, xp);
        // Anything else, product_name and mac_address among it, is passed over.
    }
    return ERR_XML_SYNTAX;
}

// Puts one element on each line, which parse_cpu_benchmarks relies on because it matches line by
// line.
int HOST_INFO::write_cpu_benchmarks(FILE* out) const {
    fprintf(out,
            "<cpu_benchmarks>\n"
            "    <p_fpops>%f</p_fpops>\n"
            "    <p_iops>%f</p_iops>\n"
            "    <p_membw>%f</p_membw>\n"
            "    <p_calculated>%f</p_calculated>\n"
            "    <m_cache>%f</m_cache>\n"
            "</cpu_benchmarks>\n",
            p_fpops, p_iops, p_membw, p_calculated, m_cache);
    return 0;
}

// Stores the number after tag in line into field, when the line has the tag
// and the number converts to a finite value.
static bool take_benchmark(const char* line, const char* tag, double& field) {
    // The tag may stand anywhere in the line, so indentation does not matter. True means the tag
    // was found, even if its number was refused; the field then keeps its old value.
    const char* p = strstr(line, tag);
    if (!p) return false;
    // strtod sets errno on a range error but does not reset it on success, so a stale value would
    // refuse a good number. "1e999" overflows and is refused.
    errno = 0;
    double x = strtod(p + strlen(tag), nullptr);
    if (errno == 0 && is_finite_number(x)) field = x;
    return true;
}

// The first line is read and dropped; in the output of write_cpu_benchmarks it is the opening tag.
// An empty file returns 0 and changes no field.
int HOST_INFO::parse_cpu_benchmarks(FILE* in) {
    char line[256];
    if (!fgets(line, sizeof line, in)) return 0;
    while (fgets(line, sizeof line, in)) {
        // The opening tag may also come later, when some other line stands first.
        if (strstr(line, "<cpu_benchmarks>")) continue;
        if (strstr(line, "</cpu_benchmarks>")) break;
        if (take_benchmark(line, "<p_fpops>", p_fpops)) continue;
        if (take_benchmark(line, "<p_iops>", p_iops)) continue;
        if (take_benchmark(line, "<p_membw>", p_membw)) continue;
        if (take_benchmark(line, "<p_calculated>", p_calculated)) continue;
        take_benchmark(line, "<m_cache>", m_cache);
    }
    return 0;
}
