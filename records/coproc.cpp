/*
 * Reads, writes and describes coprocessor records as XML, using a generic record and fuller ones
 * for NVIDIA, AMD/ATI and Intel GPUs. COPROCS holds one fuller record per GPU kind beside a list
 * of generic entries whose slot 0 is the CPU. COPROCS::parse hands a known element to the matching
 * record, which clears itself and reads fields up to its closing tag; the fuller kinds then fill
 * in a missing speed or memory size. When the list is written, an entry's type string picks the
 * record to print. List entries are copies, so changing one does not change the fuller record.
 */
#include "records/coproc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/basics.h"
#include "support/errors.h"
#include "support/str.h"

// Bytes per megabyte, 2 to the 20th. It is a double, so sizes divided by it keep their fraction
// until they are printed or cast.
static constexpr double MEGA = 1048576.0;

// Indexed by the PROC_TYPE_* constants, so the order has to match them. A new kind needs an entry
// in both tables: N_TYPES is counted from this one but also bounds the reads of type_labels.
static const char* const type_tags[] = {"CPU", "NVIDIA", "ATI", "intel_gpu", "miner_asic"};
static const char* const type_labels[] = {"CPU", "NVIDIA GPU", "AMD/ATI GPU", "Intel GPU",
                                          "Miner ASIC"};
static constexpr int N_TYPES = sizeof(type_tags) / sizeof(type_tags[0]);

// An index outside the table, negative ones included, gives a printable word and not a null, so
// the result can be copied or printed without a check.
const char* resource_type_tag(int index) {
    return index >= 0 && index < N_TYPES ? type_tags[index] : "unknown";
}

const char* resource_type_label(int index) {
    return index >= 0 && index < N_TYPES ? type_labels[index] : "unknown";
}

// The comparison is exact, case included. "CUDA" and "NVIDIA" name the same kind, though
// resource_type_tag gives back only "NVIDIA". A name not listed here gives -1, which sends
// COPROCS::write to its generic branch.
int resource_type_of(const char* type) {
    if (!strcmp(type, "CUDA") || !strcmp(type, "NVIDIA")) return PROC_TYPE_NVIDIA_GPU;
    if (!strcmp(type, "ATI")) return PROC_TYPE_AMD_GPU;
    if (!strcmp(type, "intel_gpu")) return PROC_TYPE_INTEL_GPU;
    if (!strcmp(type, "miner_asic")) return PROC_TYPE_MINER_ASIC;
    return -1;
}

// A peak speed that came out zero or negative (missing or absurd device data)
// is replaced by a typical figure for the kind.
static double peak_or(double flops, double fallback) { return flops > 0 ? flops : fallback; }

// Instance numbers 0..n-1, never past the array.
static void number_devices(int* nums, int n) {
    for (int i = 0; i < n && i < MAX_COPROC_INSTANCES; i++) nums[i] = i;
}

// ---- generic entry

void COPROC::clear() {
    // An empty type marks a record that has not been filled in; COPROC::parse relies on this to
    // notice a missing type element.
    type[0] = 0;
    count = 0;
    peak_flops = 0;
    have_cuda = have_cal = have_opencl = false;
    available_ram = 0;
    req_secs = req_instances = 0;
    estimated_delay = 0;
    memset(device_nums, 0, sizeof(device_nums));
    memset(pci_infos, 0, sizeof(pci_infos));
    opencl_prop.clear();
}

// Prints bare fields with no enclosing element, so it has to be called between a record's opening
// and closing tags.
void COPROC::write_request(IO_STREAM& out) const {
    out.printf(
        "   <req_secs>%f</req_secs>\n"
        "   <req_instances>%f</req_instances>\n"
        "   <estimated_delay>%f</estimated_delay>\n",
        req_secs, req_instances, estimated_delay);
}

void COPROC::write_opencl(IO_STREAM& out) const {
    // The block is left out when have_opencl is false, and a reader that meets no coproc_opencl
    // keeps the cleared properties.
    if (have_opencl) opencl_prop.write(out, "coproc_opencl", false);
}

void COPROC::write(IO_STREAM& out, bool include_request) const {
    out.printf("<coproc>\n   <type>%s</type>\n   <count>%d</count>\n", type, count);
    if (include_request) write_request(out);
    write_opencl(out);
    out.printf("</coproc>\n");
}

// "0 1 3": numbers separated by single blanks, stored from index 0.
static void parse_device_nums(const char* text, int* nums) {
    const char* p = text;
    // "4 7" stores 4 and 7 in slots 0 and 1 and leaves the later slots as the caller set them.
    // Numbers beyond the array are ignored. Blanks must be single: atoi skips leading blanks but
    // strchr stops at each one, so a doubled blank stores the number after it twice.
    for (int i = 0; i < MAX_COPROC_INSTANCES && *p; i++) {
        nums[i] = atoi(p);
        p = strchr(p, ' ');
        if (!p) break;
        p++;
    }
}

// The fields every kind reads the same way; true when the tag was one of them.
// A failed coproc_opencl leaves its code in retval.
static bool parse_common(XML_SCANNER& xp, COPROC& c, int& retval) {
    // The result is true even when the nested block fails, because the tag has been consumed
    // either way. Callers therefore have to look at retval before they go on to the next tag.
    if (xp.tag_is("coproc_opencl")) {
        retval = c.opencl_prop.parse(xp, "/coproc_opencl");
        return true;
    }
    if (xp.parse_int("count", c.count)) return true;
    if (xp.parse_double("peak_flops", c.peak_flops)) return true;
    if (xp.parse_double("req_secs", c.req_secs)) return true;
    if (xp.parse_double("req_instances", c.req_instances)) return true;
    return false;
}

// The fields the three GPU kinds add to the generic ones.
static bool parse_detailed_common(XML_SCANNER& xp, COPROC& c) {
    if (xp.parse_bool("have_opencl", c.have_opencl)) return true;
    if (xp.parse_double("available_ram", c.available_ram)) return true;
    if (xp.parse_double("estimated_delay", c.estimated_delay)) return true;
    return false;
}

int COPROC::parse(XML_SCANNER& xp) {
    clear();
    // The default numbering goes in before any field is read: a document without device_nums gets
    // 0, 1, 2 and so on, and a short list replaces only the first entries.
    number_devices(device_nums, MAX_COPROC_INSTANCES);
    while (!xp.get_tag()) {
        if (!xp.is_tag) continue;
        // A record without a type is refused even if its other fields were read, since entries in
        // the list are told apart by that string.
        if (xp.tag_is("/coproc")) return type[0] ? 0 : ERR_XML_SYNTAX;
        int retval = 0;
        if (parse_common(xp, *this, retval)) {
            if (retval) return retval;
            continue;
        }
        if (xp.parse_str("type", type, sizeof(type))) continue;
        char buf[256];
        if (xp.parse_str("device_nums", buf, sizeof(buf))) {
            parse_device_nums(buf, device_nums);
            continue;
        }
        xp.skip_element(xp.tag, false, "COPROC::parse");
    }
    // The input ended before the closing tag. Fields read so far are still in the record, so the
    // caller has to discard it when the result is not zero.
    return ERR_XML_SYNTAX;
}

// ---- NVIDIA

void COPROC_CUDA::clear() {
    // The base clear has to come first: it empties type and sets estimated_delay to 0, and the
    // lines below replace both. The type is fixed here and is not taken from the document, which
    // keeps the list copy tied to this record.
    COPROC::clear();
    strlcpy(type, resource_type_tag(PROC_TYPE_NVIDIA_GPU), sizeof(type));
    estimated_delay = -1;
    cudaVersion = drvVersion = 0;
    name[0] = 0;
    totalGlobalMem = sharedMemPerBlock = memPitch = totalConstMem = textureAlignment = 0;
    regsPerBlock = warpSize = maxThreadsPerBlock = clockRate = 0;
    memset(maxThreadsDim, 0, sizeof(maxThreadsDim));
    memset(maxGridSize, 0, sizeof(maxGridSize));
    major = minor = deviceOverlap = multiProcessorCount = 0;
}

void COPROC_CUDA::write(IO_STREAM& out, bool include_request) const {
    out.printf(
        "<coproc_cuda>\n"
        "   <count>%d</count>\n"
        "   <name>%s</name>\n"
        "   <available_ram>%f</available_ram>\n"
        "   <have_cuda>%d</have_cuda>\n"
        "   <have_opencl>%d</have_opencl>\n",
        count, name, available_ram, have_cuda ? 1 : 0, have_opencl ? 1 : 0);
    if (include_request) write_request(out);
    out.printf(
        "   <peak_flops>%f</peak_flops>\n"
        "   <cudaVersion>%d</cudaVersion>\n"
        "   <drvVersion>%d</drvVersion>\n"
        "   <totalGlobalMem>%f</totalGlobalMem>\n"
        "   <sharedMemPerBlock>%f</sharedMemPerBlock>\n"
        "   <regsPerBlock>%d</regsPerBlock>\n"
        "   <warpSize>%d</warpSize>\n"
        "   <memPitch>%f</memPitch>\n"
        "   <maxThreadsPerBlock>%d</maxThreadsPerBlock>\n"
        "   <maxThreadsDim>%d %d %d</maxThreadsDim>\n"
        "   <maxGridSize>%d %d %d</maxGridSize>\n"
        "   <clockRate>%d</clockRate>\n"
        "   <totalConstMem>%f</totalConstMem>\n"
        "   <major>%d</major>\n"
        "   <minor>%d</minor>\n"
        "   <textureAlignment>%f</textureAlignment>\n"
        "   <deviceOverlap>%d</deviceOverlap>\n"
        "   <multiProcessorCount>%d</multiProcessorCount>\n",
        peak_flops, cudaVersion, drvVersion, totalGlobalMem, sharedMemPerBlock, regsPerBlock,
        warpSize, memPitch, maxThreadsPerBlock, maxThreadsDim[0], maxThreadsDim[1],
        maxThreadsDim[2], maxGridSize[0], maxGridSize[1], maxGridSize[2], clockRate,
        totalConstMem, major, minor, textureAlignment, deviceOverlap, multiProcessorCount);
    write_opencl(out);
    // PCI addresses go out only in the form without request fields. Their number follows count,
    // capped at the array's room: a count of 2 gives two pci_info elements, which parse puts back
    // into slots 0 and 1.
    if (!include_request) {
        for (int i = 0; i < count && i < MAX_COPROC_INSTANCES; i++) {
            out.printf(
                "<pci_info>\n"
                "   <bus_id>%d</bus_id>\n"
                "   <device_id>%d</device_id>\n"
                "   <domain_id>%d</domain_id>\n"
                "</pci_info>\n",
                pci_infos[i].bus_id, pci_infos[i].device_id, pci_infos[i].domain_id);
        }
    }
    out.printf("</coproc_cuda>\n");
}

// "a b c": the first number from the start, each further one after the next
// blank; parts that are missing leave their fields as they were.
static void parse_triple(const char* text, int* v) {
    const char* p = text;
    // "512 64" sets v[0] to 512 and v[1] to 64, then returns at the missing blank with v[2]
    // untouched. After clear() that third value is 0.
    for (int i = 0; i < 3; i++) {
        if (i > 0) {
            p = strchr(p, ' ');
            if (!p) return;
            p++;
        }
        v[i] = atoi(p);
    }
}

static int parse_pci_info(XML_SCANNER& xp, PCI_INFO& pci) {
    // Starting from a fresh value gives a defined result for any part the element leaves out.
    pci = PCI_INFO{};
    while (!xp.get_tag()) {
        if (!xp.is_tag) continue;
        if (xp.tag_is("/pci_info")) return 0;
        if (xp.parse_int("bus_id", pci.bus_id)) continue;
        if (xp.parse_int("device_id", pci.device_id)) continue;
        if (xp.parse_int("domain_id", pci.domain_id)) continue;
        xp.skip_element(xp.tag, false, "COPROC_CUDA::parse");
    }
    return ERR_XML_SYNTAX;
}

// True means the tag was one of these fields and has been read, so the caller moves on; false lets
// it try other names or skip the element. The two triples pass through buf because one element
// holds three numbers.
static bool parse_cuda_field(XML_SCANNER& xp, COPROC_CUDA& c) {
    char buf[256];
    if (xp.parse_bool("have_cuda", c.have_cuda)) return true;
    if (xp.parse_int("cudaVersion", c.cudaVersion)) return true;
    if (xp.parse_int("drvVersion", c.drvVersion)) return true;
    if (xp.parse_str("name", c.name, sizeof(c.name))) return true;
    if (xp.parse_double("totalGlobalMem", c.totalGlobalMem)) return true;
    if (xp.parse_double("sharedMemPerBlock", c.sharedMemPerBlock)) return true;
    if (xp.parse_int("regsPerBlock", c.regsPerBlock)) return true;
    if (xp.parse_int("warpSize", c.warpSize)) return true;
    if (xp.parse_double("memPitch", c.memPitch)) return true;
    if (xp.parse_int("maxThreadsPerBlock", c.maxThreadsPerBlock)) return true;
    if (xp.parse_str("maxThreadsDim", buf, sizeof(buf))) {
        parse_triple(buf, c.maxThreadsDim);
        return true;
    }
    if (xp.parse_str("maxGridSize", buf, sizeof(buf))) {
        parse_triple(buf, c.maxGridSize);
        return true;
    }
    if (xp.parse_int("clockRate", c.clockRate)) return true;
    if (xp.parse_double("totalConstMem", c.totalConstMem)) return true;
    if (xp.parse_int("major", c.major)) return true;
    if (xp.parse_int("minor", c.minor)) return true;
    if (xp.parse_double("textureAlignment", c.textureAlignment)) return true;
    if (xp.parse_int("deviceOverlap", c.deviceOverlap)) return true;
    if (xp.parse_int("multiProcessorCount", c.multiProcessorCount)) return true;
    return false;
}

int COPROC_CUDA::parse(XML_SCANNER& xp) {
    clear();
    // Counts the addresses stored, independently of the count field, so the two may appear in
    // either order.
    int n_pci = 0;
    while (!xp.get_tag()) {
        if (!xp.is_tag) continue;
        if (xp.tag_is("/coproc_cuda")) {
            // Derived values wait for the closing tag because the clock, processor count and
            // OpenCL block may come in any order. Zero stands for "not given", so a zero written
            // in the document is replaced too.
            if (!peak_flops) compute_peak_flops();
            if (!available_ram) available_ram = totalGlobalMem;
            return 0;
        }
        int retval = 0;
        if (parse_common(xp, *this, retval)) {
            // A failed nested block ends the whole record with its code, and COPROCS::parse then
            // clears the record.
            if (retval) return retval;
            continue;
        }
        if (parse_detailed_common(xp, *this) || parse_cuda_field(xp, *this)) continue;
        if (xp.tag_is("pci_info")) {
            // Addresses beyond the record's room are read and dropped.
            PCI_INFO pci;
            // The element is read into a temporary even when the array is full, so that the
            // scanner still moves past it.
            retval = parse_pci_info(xp, pci);
            if (retval) return retval;
            if (n_pci < MAX_COPROC_INSTANCES) pci_infos[n_pci++] = pci;
            continue;
        }
        xp.skip_element(xp.tag, false, "COPROC_CUDA::parse");
    }
    return ERR_XML_SYNTAX;
}

void COPROC_CUDA::compute_peak_flops() {
    double x;
    // The sources are tried in order: the device's own clock, then the OpenCL properties, then a
    // flat 5e10.
    if (clockRate) {
        int cores, ops = 2;
        // Only major 1 counts 3 operations; the others keep 2. Major 2 gives 32 cores when minor
        // is 0 and 48 otherwise, and majors not listed, 0 included, use 128.
        switch (major) {
            case 1: cores = 8; ops = 3; break;
            case 2: cores = minor ? 48 : 32; break;
            case 3: cores = 192; break;
            default: cores = 128; break;
        }
        // Multiplying by 1000.0 first makes the whole product a double; in int, 1250000 * 1000 *
        // 14 would already be out of range. With 8 cores and 3 operations those figures give
        // 4.2e11.
        x = clockRate * 1000.0 * multiProcessorCount * cores * ops;
    } else if (opencl_prop.max_compute_units) {
        // For example, 10 units at a frequency of 1000 give 160000, which is scaled to 1.6e11.
        x = (uint32_t)(opencl_prop.max_compute_units * opencl_prop.max_clock_frequency * 16u) * 1e6;
    } else {
        x = 5e10;
    }
    peak_flops = peak_or(x, 5e10);
}

void COPROC_CUDA::describe(char* buf, int len) const {
    char drv[256] = "unknown", cuda[256] = "unknown";
    // 53104 becomes "531.04"; the two-digit format keeps the leading zero. A version of 0, as
    // clear() leaves it, stays "unknown".
    if (drvVersion) snprintf(drv, sizeof(drv), "%d.%02d", drvVersion / 100, drvVersion % 100);
    // 3020 becomes "3.2": thousands are the major part, the next two digits the minor, and the
    // last digit is dropped.
    if (cudaVersion)
        snprintf(cuda, sizeof(cuda), "%d.%d", cudaVersion / 1000, (cudaVersion % 1000) / 10);
    snprintf(buf, len,
             "%s (driver version %s, CUDA version %s, compute capability %d.%d, %.0fMB, "
             "%.0fMB available, %.0f GFLOPS peak)",
             name, drv, cuda, major, minor, totalGlobalMem / MEGA, available_ram / MEGA,
             peak_flops / 1e9);
}

// Does not call clear(), so fields not set below, such as the PCI addresses and the request
// fields, keep what the record held before.
void COPROC_CUDA::make_fake(int driver_version, double ram, double avail_ram, int n) {
    strlcpy(type, resource_type_tag(PROC_TYPE_NVIDIA_GPU), sizeof(type));
    count = n;
    // count takes n as given while the numbering stops at the array's end, which is why loops over
    // count also test MAX_COPROC_INSTANCES.
    number_devices(device_nums, n);
    available_ram = avail_ram;
    have_cuda = true;
    cudaVersion = 5000;
    drvVersion = driver_version;
    strlcpy(name, "Fake NVIDIA GPU", sizeof(name));
    totalGlobalMem = ram;
    sharedMemPerBlock = 100;
    regsPerBlock = 8;
    warpSize = 10;
    memPitch = 10;
    maxThreadsPerBlock = 20;
    for (int i = 0; i < 3; i++) maxThreadsDim[i] = 2;
    for (int i = 0; i < 3; i++) maxGridSize[i] = 10;
    clockRate = 1250000;
    totalConstMem = 10;
    major = 1;
    minor = 2;
    textureAlignment = 1000;
    deviceOverlap = 0;
    multiProcessorCount = 14;
    have_opencl = true;
    strlcpy(opencl_prop.opencl_device_version, "OpenCL 3.17",
            sizeof(opencl_prop.opencl_device_version));
    // The number repeats the text above, 3.17 as 317. Both are set by hand, and summary() prints
    // only this one.
    opencl_prop.opencl_device_version_int = 317;
    // Has to follow the clock, version and processor count set above; with them the result is
    // 4.2e11.
    compute_peak_flops();
}

// ---- AMD/ATI

static void zero_ati_attributes(COPROC_ATI& c) {
    // Shared by clear() and make_fake(). It covers only the numeric device attributes; name,
    // CALVersion, version_num and the detection flags are left to the caller.
    c.target = c.localRAM = c.uncachedRemoteRAM = c.cachedRemoteRAM = 0;
    c.engineClock = 0;
    c.memoryClock = c.wavefrontSize = c.numberOfSIMD = c.doublePrecision = 0;
    c.pitch_alignment = c.surface_alignment = 0;
    c.maxResource1DWidth = c.maxResource2DWidth = c.maxResource2DHeight = 0;
}

void COPROC_ATI::clear() {
    COPROC::clear();
    strlcpy(type, resource_type_tag(PROC_TYPE_AMD_GPU), sizeof(type));
    estimated_delay = -1;
    name[0] = 0;
    CALVersion[0] = 0;
    version_num = 0;
    atirt_detected = amdrt_detected = false;
    zero_ati_attributes(*this);
}

void COPROC_ATI::write(IO_STREAM& out, bool include_request) const {
    out.printf(
        "<coproc_ati>\n"
        "   <count>%d</count>\n"
        "   <name>%s</name>\n"
        "   <available_ram>%f</available_ram>\n"
        "   <have_cal>%d</have_cal>\n"
        "   <have_opencl>%d</have_opencl>\n",
        count, name, available_ram, have_cal ? 1 : 0, have_opencl ? 1 : 0);
    if (include_request) write_request(out);
    out.printf(
        "   <peak_flops>%f</peak_flops>\n"
        "   <CALVersion>%s</CALVersion>\n"
        "   <target>%d</target>\n"
        "   <localRAM>%d</localRAM>\n"
        "   <uncachedRemoteRAM>%d</uncachedRemoteRAM>\n"
        "   <cachedRemoteRAM>%d</cachedRemoteRAM>\n"
        "   <engineClock>%u</engineClock>\n"
        "   <memoryClock>%d</memoryClock>\n"
        "   <wavefrontSize>%d</wavefrontSize>\n"
        "   <numberOfSIMD>%d</numberOfSIMD>\n"
        "   <doublePrecision>%d</doublePrecision>\n"
        "   <pitch_alignment>%d</pitch_alignment>\n"
        "   <surface_alignment>%d</surface_alignment>\n"
        "   <maxResource1DWidth>%d</maxResource1DWidth>\n"
        "   <maxResource2DWidth>%d</maxResource2DWidth>\n"
        "   <maxResource2DHeight>%d</maxResource2DHeight>\n",
        peak_flops, CALVersion, target, localRAM, uncachedRemoteRAM, cachedRemoteRAM,
        engineClock, memoryClock, wavefrontSize, numberOfSIMD, doublePrecision,
        pitch_alignment, surface_alignment, maxResource1DWidth, maxResource2DWidth,
        maxResource2DHeight);
    // The flags are written as empty elements only when set; if absent, the false set by clear()
    // stands on reading.
    if (atirt_detected) out.printf("    <atirt_detected/>\n");
    if (amdrt_detected) out.printf("    <amdrt_detected/>\n");
    write_opencl(out);
    out.printf("</coproc_ati>\n");
}

static bool parse_ati_field(XML_SCANNER& xp, COPROC_ATI& c) {
    int i = 0;
    if (xp.parse_bool("have_cal", c.have_cal)) return true;
    if (xp.parse_str("name", c.name, sizeof(c.name))) return true;
    if (xp.parse_str("CALVersion", c.CALVersion, sizeof(c.CALVersion))) return true;
    if (xp.parse_bool("amdrt_detected", c.amdrt_detected)) return true;
    if (xp.parse_bool("atirt_detected", c.atirt_detected)) return true;
    if (xp.parse_int("target", c.target)) return true;
    if (xp.parse_int("localRAM", c.localRAM)) return true;
    if (xp.parse_int("uncachedRemoteRAM", c.uncachedRemoteRAM)) return true;
    if (xp.parse_int("cachedRemoteRAM", c.cachedRemoteRAM)) return true;
    // parse_int fills an int, so the value goes through i before it reaches engineClock, which is
    // printed as unsigned.
    if (xp.parse_int("engineClock", i)) {
        c.engineClock = i;
        return true;
    }
    if (xp.parse_int("memoryClock", c.memoryClock)) return true;
    if (xp.parse_int("wavefrontSize", c.wavefrontSize)) return true;
    if (xp.parse_int("numberOfSIMD", c.numberOfSIMD)) return true;
    if (xp.parse_int("doublePrecision", i)) {
        // Any non-zero value is stored as 1, so 2 in the document is written back as 1.
        c.doublePrecision = i ? 1 : 0;
        return true;
    }
    if (xp.parse_int("pitch_alignment", c.pitch_alignment)) return true;
    if (xp.parse_int("surface_alignment", c.surface_alignment)) return true;
    if (xp.parse_int("maxResource1DWidth", c.maxResource1DWidth)) return true;
    if (xp.parse_int("maxResource2DWidth", c.maxResource2DWidth)) return true;
    if (xp.parse_int("maxResource2DHeight", c.maxResource2DHeight)) return true;
    return false;
}

int COPROC_ATI::parse(XML_SCANNER& xp) {
    clear();
    while (!xp.get_tag()) {
        if (!xp.is_tag) continue;
        if (xp.tag_is("/coproc_ati")) {
            int major, minor, release;
            // "1.4.1848" becomes 10000000 + 40000 + 1848 = 10041848, so versions compare as plain
            // numbers while minor stays below 1000 and release below 10000. Text with fewer than
            // three numbers leaves version_num at 0.
            if (CALVersion[0] && sscanf(CALVersion, "%d.%d.%d", &major, &minor, &release) == 3)
                version_num = (int)(major * 10000000LL + minor * 10000LL + release);
            if (!peak_flops) compute_peak_flops();
            // localRAM is in megabytes and available_ram in bytes: 1024 becomes 1073741824.
            if (!available_ram) available_ram = localRAM * MEGA;
            return 0;
        }
        int retval = 0;
        if (parse_common(xp, *this, retval)) {
            if (retval) return retval;
            continue;
        }
        if (parse_detailed_common(xp, *this) || parse_ati_field(xp, *this)) continue;
        xp.skip_element(xp.tag, false, "COPROC_ATI::parse");
    }
    return ERR_XML_SYNTAX;
}

void COPROC_ATI::compute_peak_flops() {
    double x;
    if (numberOfSIMD) {
        // The casts keep the product in unsigned arithmetic. The values from make_fake give 32 *
        // 32 * 5 * 50 = 256000, scaled to 2.56e11.
        x = (uint32_t)((uint32_t)numberOfSIMD * (uint32_t)wavefrontSize * 5u * engineClock) * 1e6;
    } else if (opencl_prop.max_compute_units) {
        // Without a SIMD count the OpenCL figures are used: 10 units at 1000 give 800000, scaled
        // to 8e11.
        x = (uint32_t)(opencl_prop.max_compute_units * opencl_prop.max_clock_frequency * 80u) * 1e6;
    } else {
        x = 5e10;
    }
    peak_flops = peak_or(x, 5e10);
}

void COPROC_ATI::describe(char* buf, int len) const {
    snprintf(buf, len, "%s (CAL version %s, %dMB, %.0fMB available, %.0f GFLOPS peak)", name,
             CALVersion, localRAM, available_ram / MEGA, peak_flops / 1e9);
}

void COPROC_ATI::make_fake(double ram, double avail_ram, int n) {
    strlcpy(type, resource_type_tag(PROC_TYPE_AMD_GPU), sizeof(type));
    count = n;
    number_devices(device_nums, n);
    available_ram = avail_ram;
    strlcpy(CALVersion, "1.4.3", sizeof(CALVersion));
    strlcpy(name, "foobar", sizeof(name));
    have_cal = true;
    // Has to precede the assignments below, as it would wipe localRAM, numberOfSIMD, wavefrontSize
    // and engineClock.
    zero_ati_attributes(*this);
    localRAM = (int)(ram / MEGA);
    numberOfSIMD = 32;
    wavefrontSize = 32;
    engineClock = 50;
    compute_peak_flops();
}

// ---- Intel

void COPROC_INTEL_GPU::clear() {
    COPROC::clear();
    strlcpy(type, resource_type_tag(PROC_TYPE_INTEL_GPU), sizeof(type));
    estimated_delay = -1;
    name[0] = 0;
    version[0] = 0;
}

void COPROC_INTEL_GPU::write(IO_STREAM& out, bool include_request) const {
    out.printf(
        "<coproc_intel_gpu>\n"
        "   <count>%d</count>\n"
        "   <name>%s</name>\n"
        "   <available_ram>%f</available_ram>\n"
        "   <have_opencl>%d</have_opencl>\n",
        count, name, available_ram, have_opencl ? 1 : 0);
    if (include_request) write_request(out);
    out.printf("   <peak_flops>%f</peak_flops>\n   <version>%s</version>\n", peak_flops, version);
    write_opencl(out);
    out.printf("</coproc_intel_gpu>\n");
}

int COPROC_INTEL_GPU::parse(XML_SCANNER& xp) {
    clear();
    while (!xp.get_tag()) {
        if (!xp.is_tag) continue;
        if (xp.tag_is("/coproc_intel_gpu")) {
            if (!peak_flops) compute_peak_flops();
            // This kind has no memory field of its own, so the OpenCL block supplies the fallback.
            if (!available_ram) available_ram = (double)opencl_prop.global_mem_size;
            return 0;
        }
        int retval = 0;
        if (parse_common(xp, *this, retval)) {
            if (retval) return retval;
            continue;
        }
        if (parse_detailed_common(xp, *this)) continue;
        if (xp.parse_str("name", name, sizeof(name))) continue;
        if (xp.parse_str("version", version, sizeof(version))) continue;
        xp.skip_element(xp.tag, false, "COPROC_INTEL_GPU::parse");
    }
    return ERR_XML_SYNTAX;
}

void COPROC_INTEL_GPU::compute_peak_flops() {
    // OpenCL is the only source of speed here. 24 units at 1000 give 192000, or 1.92e11; with no
    // units the product is 0 and peak_or supplies 4.5e10.
    double x =
        (uint32_t)(opencl_prop.max_compute_units * opencl_prop.max_clock_frequency * 8u) * 1e6;
    peak_flops = peak_or(x, 4.5e10);
}

void COPROC_INTEL_GPU::make_fake(double ram, double avail_ram, int n) {
    strlcpy(type, resource_type_tag(PROC_TYPE_INTEL_GPU), sizeof(type));
    count = n;
    number_devices(device_nums, n);
    available_ram = avail_ram;
    strlcpy(version, "1.4.3", sizeof(version));
    strlcpy(name, "foobar", sizeof(name));
    have_opencl = true;
    // The speed does not depend on global_mem_size, so that may be set afterwards.
    compute_peak_flops();
    opencl_prop.global_mem_size = (uint64_t)ram;
}

// ---- the list

COPROCS::COPROCS() { clear(); }

void COPROCS::clear() {
    for (COPROC& c : coprocs) c.clear();
    nvidia.clear();
    ati.clear();
    intel_gpu.clear();
    // The count has to be 0 before add() runs, so that the CPU lands in slot 0. Loops over
    // coprocessors start at 1 on that basis.
    n_rsc = 0;
    COPROC cpu;
    strlcpy(cpu.type, resource_type_tag(PROC_TYPE_CPU), sizeof(cpu.type));
    add(cpu);
}

void COPROCS::add(const COPROC& c) {
    // A full list or a type already present drops the new entry without a message, so the first of
    // a kind wins. Only the generic entry is stored; nvidia, ati and intel_gpu are not filled from
    // it.
    if (n_rsc >= MAX_RSC) return;
    for (int i = 1; i < n_rsc; i++) {
        if (!strcmp(c.type, coprocs[i].type)) return;
    }
    coprocs[n_rsc++] = c;
}

void COPROCS::write(IO_STREAM& out, bool include_request) const {
    out.printf("    <coprocs>\n");
    for (int i = 1; i < n_rsc; i++) {
        // For the three GPU kinds the entry only decides which record is printed and in what
        // order; the values come from the fuller record. Other kinds, such as a miner ASIC, are
        // printed from the entry itself.
        switch (resource_type_of(coprocs[i].type)) {
            case PROC_TYPE_NVIDIA_GPU: nvidia.write(out, include_request); break;
            case PROC_TYPE_AMD_GPU: ati.write(out, include_request); break;
            case PROC_TYPE_INTEL_GPU: intel_gpu.write(out, include_request); break;
            default: coprocs[i].write(out, include_request); break;
        }
    }
    out.printf("    </coprocs>\n");
}

// A detailed record that fails to read is forgotten; one that reads becomes
// the next entry too.
template <class T>
static void parse_detailed(XML_SCANNER& xp, T& record, COPROCS& list) {
    // There is no room check here: the caller must already have made sure that n_rsc is below
    // MAX_RSC.
    if (record.parse(xp)) {
        record.clear();
        return;
    }
    // The list holds COPROC objects, so this copies only the generic part; fields such as
    // clockRate stay in the fuller record alone.
    list.coprocs[list.n_rsc++] = record;
}

int COPROCS::parse(XML_SCANNER& xp) {
    // Replaces the previous contents, and puts the CPU entry back even if the document lists
    // nothing.
    clear();
    while (!xp.get_tag()) {
        if (!xp.is_tag) continue;
        if (xp.tag_is("/coprocs")) return 0;
        // Sorting out unknown tags first means the message about a full list appears only for
        // elements that would have taken a slot.
        bool known = xp.tag_is("coproc_cuda") || xp.tag_is("coproc_ati") ||
                     xp.tag_is("coproc_intel_gpu") || xp.tag_is("coproc");
        if (!known) {
            xp.skip_element(xp.tag, false, "COPROCS::parse");
        } else if (n_rsc >= MAX_RSC) {
            // The list is full: pass over the whole element so the rest still reads.
            tamso_bare_message("too many coprocessors; skipping <%s>\n", xp.tag);
            xp.skip_element(xp.tag, false, "COPROCS::parse");
        } else if (xp.tag_is("coproc_cuda")) {
            parse_detailed(xp, nvidia, *this);
        } else if (xp.tag_is("coproc_ati")) {
            parse_detailed(xp, ati, *this);
        } else if (xp.tag_is("coproc_intel_gpu")) {
            parse_detailed(xp, intel_gpu, *this);
        } else {
            COPROC c;
            int retval = c.parse(xp);
            // A bad generic entry is reported and dropped without ending the loop, so its failure
            // code does not become the result for the list.
            if (retval) {
                tamso_bare_message("failed to parse <coproc>: %d\n", retval);
            } else {
                coprocs[n_rsc++] = c;
            }
        }
    }
    // Without the closing tag the result is an error, although entries read before that point
    // remain in the list.
    return ERR_XML_SYNTAX;
}

void COPROCS::summary(char* buf, int len) const {
    char piece[1024];
    // A buffer without room for the terminator is left untouched. Otherwise it has to start as an
    // empty string, because the pieces below are appended with strlcat, which cuts off what does
    // not fit.
    if (len <= 0) return;
    buf[0] = 0;
    // Works from the three fuller records, not the list, so generic entries do not appear. One
    // fake NVIDIA device with 2147483648 bytes and driver 53104 gives "[CUDA|Fake NVIDIA
    // GPU|1|2048MB|53104|317]".
    if (nvidia.count) {
        snprintf(piece, sizeof(piece), "[CUDA|%s|%d|%dMB|%d|%d]", nvidia.name, nvidia.count,
                 (int)(nvidia.totalGlobalMem / MEGA), nvidia.drvVersion,
                 nvidia.opencl_prop.opencl_device_version_int);
        strlcat(buf, piece, len);
    }
    if (ati.count) {
        snprintf(piece, sizeof(piece), "[CAL|%s|%d|%dMB|%s|%d]", ati.name, ati.count,
                 ati.localRAM, ati.CALVersion, ati.opencl_prop.opencl_device_version_int);
        strlcat(buf, piece, len);
    }
    if (intel_gpu.count) {
        snprintf(piece, sizeof(piece), "[INTEL|%s|%d|%dMB|%s|%d]", intel_gpu.name,
                 intel_gpu.count, (int)(intel_gpu.opencl_prop.global_mem_size / MEGA),
                 intel_gpu.version, intel_gpu.opencl_prop.opencl_device_version_int);
        strlcat(buf, piece, len);
    }
}
