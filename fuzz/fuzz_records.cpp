// The host and preference records: the document's root tag picks the
// record, which is parsed from just past it and then written out.
#include "fuzz_input.h"
#include "records/coproc.h"
#include "records/host.h"
#include "records/opencl.h"
#include "records/prefs.h"
#include "records/proxy.h"
#include "support/xml.h"

// Expects the scanner to stand just past an opening tag; an unknown root does nothing. Records are
// written only after parse returns 0, but the describe and summary calls run after a failed parse
// too, so they also meet partly filled records.
static void parse_record(XML_SCANNER& xp, IO_STREAM& out) {
    char text[1024];
    if (xp.tag_is("coprocs")) {
        static COPROCS c;
        // The static record outlives the call. Clearing it keeps values of an earlier input from
        // leaking into this one, so that a failure can be repeated from its input alone.
        c.clear();
        if (c.parse(xp) == 0) c.write(out, true);
        c.summary(text, sizeof text);
    } else if (xp.tag_is("coproc_cuda")) {
        COPROC_CUDA c;
        if (c.parse(xp) == 0) c.write(out, true);
        c.describe(text, sizeof text);
    } else if (xp.tag_is("coproc_ati")) {
        COPROC_ATI c;
        if (c.parse(xp) == 0) c.write(out, true);
        c.describe(text, sizeof text);
    } else if (xp.tag_is("coproc_intel_gpu")) {
        COPROC_INTEL_GPU c;
        if (c.parse(xp) == 0) c.write(out, true);
    } else if (xp.tag_is("coproc")) {
        COPROC c;
        if (c.parse(xp) == 0) c.write(out, true);
    } else if (xp.tag_is("coproc_opencl")) {
        OPENCL_DEVICE_PROP p;
        p.clear();
        // The parser is given the closing tag, slash included, while the writer takes the bare
        // name.
        if (p.parse(xp, "/coproc_opencl") == 0) p.write(out, "coproc_opencl", true);
        p.get_device_version_int();
        p.get_opencl_driver_revision();
        p.describe(text, sizeof text, "GPU");
    } else if (xp.tag_is("opencl_cpu_prop")) {
        OPENCL_CPU_PROP p;
        p.clear();
        if (p.parse(xp) == 0) p.write(out);
        p.describe(text, sizeof text);
    } else if (xp.tag_is("host_info")) {
        static HOST_INFO h;
        h.clear();
        if (h.parse(xp, false) == 0) h.write(out, true, true);
    } else if (xp.tag_is("global_preferences")) {
        static GLOBAL_PREFS p;
        GLOBAL_PREFS_MASK mask;
        mask.clear();
        bool found_venue = false;
        // The mask handed to parse is the one write_subset uses afterwards, so the document's
        // content can steer which preferences are written the second time.
        if (p.parse(xp, "home", found_venue, mask) == 0) {
            p.write(out);
            p.write_subset(out, mask);
        }
    } else if (xp.tag_is("proxy_info")) {
        PROXY_INFO p;
        if (p.parse_config(xp) == 0) p.write(out);
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FILE* f = input_file(data, size);
    // An empty input has no stream and ends here.
    if (!f) return 0;
    IO_STREAM in, out;
    in.attach_file(f);
    // The sink is shared by all inputs and stays open; only the input stream is closed below.
    out.attach_file(sink());
    XML_SCANNER xp(&in);
    // The scanner can also stop at something that is not a tag, hence the is_tag test before a
    // record is chosen.
    if (!xp.get_tag() && xp.is_tag) parse_record(xp, out);
    // The benchmark file is read line by line, not with the scanner.
    rewind(f);
    static HOST_INFO h;
    // Runs for every non-empty input, whatever its root tag. The rewind above lets it see the
    // bytes that the scanner has already consumed.
    h.parse_cpu_benchmarks(f);
    fclose(f);
    return 0;
}
