/*
 * Checks the coprocessor records from both sides: XML text is parsed into a record and its fields
 * compared, then the record is written out and the text compared. The single-device records come
 * first, with the peak speed worked out from given numbers, followed by COPROCS, which holds a
 * table of entries beside one detailed record per GPU family. That split explains many expected
 * results, since a table entry for a GPU family is written through its detailed record. Later
 * tests press on the fixed table sizes and feed in truncated and randomly damaged documents.
 */
#include "records/coproc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "support/errors.h"
#include "tests/records/record_io.h"

namespace {

// Works for any record whose parse() takes an XML_SCANNER. The result is 0 on success and an error
// code otherwise. Passing the same record twice is deliberate in some tests, to see what a second
// parse leaves of the first.
template <class T>
int parse_record(const std::string& text, T& record) {
    return parse_text(text, [&](XML_SCANNER& xp) { return record.parse(xp); });
}

// With include_request set, the write carries the req_ fields and leaves out the PCI addresses, so
// the two forms are checked separately.
std::string write_coprocs(const COPROCS& c, bool include_request = false) {
    return write_text([&](IO_STREAM& out) { c.write(out, include_request); });
}

// Counts plain substrings, so the closing bracket matters in the searches below: "<coproc>" does
// not match "<coproc_cuda>". The search resumes one character after each hit.
size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// Index to tag and name to index are not exact inverses. "CUDA" and "NVIDIA" both give 1, though
// tag 1 is only "NVIDIA", and "CPU" gives -1 although index 0 carries that tag. Lookup is exact: a
// different case or a trailing space fails.
TEST(ResourceTypes, TagsLabelsAndLookup) {
    const char* tags[] = {"CPU", "NVIDIA", "ATI", "intel_gpu", "miner_asic", "unknown"};
    const char* labels[] = {"CPU", "NVIDIA GPU", "AMD/ATI GPU", "Intel GPU", "Miner ASIC",
                            "unknown"};
    // Index 5 is one past the last known type and must give "unknown", as -1 does below.
    for (int i = 0; i < 6; i++) {
        EXPECT_STREQ(tags[i], resource_type_tag(i));
        EXPECT_STREQ(labels[i], resource_type_label(i));
    }
    EXPECT_STREQ("unknown", resource_type_tag(-1));
    EXPECT_EQ(1, resource_type_of("CUDA"));
    EXPECT_EQ(1, resource_type_of("NVIDIA"));
    EXPECT_EQ(2, resource_type_of("ATI"));
    EXPECT_EQ(3, resource_type_of("intel_gpu"));
    EXPECT_EQ(4, resource_type_of("miner_asic"));
    for (const char* other : {"CPU", "nvidia", "Intel_gpu", "", "ATI "})
        EXPECT_EQ(-1, resource_type_of(other)) << other;
}

// Inputs and expected result of one peak speed calculation. The cl_ values count only when the
// clock rate or processor count gives no usable figure.
struct CudaCase {
    int clock_rate, processors, major, minor;
    uint32_t cl_units, cl_clock;
    double flops;
};

// The speed is clock * 1000 * processors * cores per processor * operations per clock. The version
// picks the last two: 1.x has 8 cores and 3 operations, the later ones here 2 operations with 32,
// 48, 128 or 192 cores. A product that is not above 0 falls back to the OpenCL figures, and if
// those give nothing either, to 5e10.
TEST(PeakFlops, Cuda) {
    const CudaCase cases[] = {
        {1000000, 10, 3, 0, 0, 0, 3.84e12},        // 1e6 kHz * 1000 * 10 * 192 * 2
        {1000000, 10, 1, 3, 0, 0, 2.4e11},         // 8 cores, 3 operations
        {1000000, 10, 2, 0, 0, 0, 6.4e11},         // 32 cores
        {1000000, 10, 2, 1, 0, 0, 9.6e11},         // 48 cores
        {1000000, 10, 7, 5, 0, 0, 2.56e12},        // 128 cores
        {0, 10, 3, 0, 4, 1000, 6.4e10},            // from OpenCL: 4 * 1000 * 16 * 1e6
        {0, 10, 3, 0, 0, 1000, 5e10},              // no compute units
        {-5, 10, 3, 0, 0, 0, 5e10},                // not above 0: fallback
        {1000000, 0, 3, 0, 0, 0, 5e10},
    };
    // A fresh record for each row, so no value from an earlier case can leak into the next.
    for (const CudaCase& c : cases) {
        COPROC_CUDA g;
        g.clockRate = c.clock_rate;
        g.multiProcessorCount = c.processors;
        g.major = c.major;
        g.minor = c.minor;
        g.opencl_prop.max_compute_units = c.cl_units;
        g.opencl_prop.max_clock_frequency = c.cl_clock;
        g.compute_peak_flops();
        EXPECT_DOUBLE_EQ(c.flops, g.peak_flops) << c.clock_rate << " " << c.major;
    }
}

// The signed fields take part in an unsigned product, which is why a negative simd is a case of
// its own.
struct AtiCase {
    int simd, wavefront;
    unsigned engine_clock;
    uint32_t cl_units, cl_clock;
    double flops;
};

// The first row is 20 * 64 * 5 * 850 = 5440000, times 1e6. In the wrapping row, 100000 * 100000 *
// 80 is 8e11, which leaves 1136082944 modulo 2^32. A simd of -1 becomes 0xffffffff, so the product
// is 2^32 - 272000: it is not zero, and the 5e10 fallback is not taken.
TEST(PeakFlops, AtiInUnsigned32BitArithmetic) {
    const AtiCase cases[] = {
        {20, 64, 850, 0, 0, 5.44e12},
        {0, 64, 850, 10, 500, 4e11},  // 10 * 500 * 80 * 1e6
        {0, 64, 850, 0, 500, 5e10},
        // The integer product wraps at 32 bits before it is scaled.
        {0, 0, 0, 100000, 100000, 1136082944e6},
        {-1, 64, 850, 0, 0, (double)(uint32_t)(0xffffffffu * 64u * 5u * 850u) * 1e6},
    };
    for (const AtiCase& c : cases) {
        COPROC_ATI g;
        g.numberOfSIMD = c.simd;
        g.wavefrontSize = c.wavefront;
        g.engineClock = c.engine_clock;
        g.opencl_prop.max_compute_units = c.cl_units;
        g.opencl_prop.max_clock_frequency = c.cl_clock;
        g.compute_peak_flops();
        EXPECT_DOUBLE_EQ(c.flops, g.peak_flops) << c.simd << " " << c.cl_units;
    }
}

// Without OpenCL figures the default is 4.5e10, lower than the 5e10 of the other two families.
// With them, it is 24 * 1100 * 8 * 1e6 = 2.112e11.
TEST(PeakFlops, IntelGpu) {
    COPROC_INTEL_GPU g;
    g.compute_peak_flops();
    EXPECT_DOUBLE_EQ(4.5e10, g.peak_flops);
    g.opencl_prop.max_compute_units = 24;
    g.opencl_prop.max_clock_frequency = 1100;
    g.compute_peak_flops();
    EXPECT_DOUBLE_EQ(2.112e11, g.peak_flops);
}

// Peak speed and available memory are worked out once the element ends, so they can use fields
// given in any order. Lists shorter than their array leave the rest at 0, as the third
// maxThreadsDim shows.
TEST(CoprocCuda, DerivesMissingValuesAtItsEnd) {
    COPROC_CUDA g;
    ASSERT_EQ(0, parse_record("<coproc_cuda><count>1</count><clockRate>1000000</clockRate>"
                              "<multiProcessorCount>10</multiProcessorCount><major>3</major>"
                              "<totalGlobalMem>2147483648</totalGlobalMem>"
                              "<maxThreadsDim>1024 512</maxThreadsDim>"
                              "<maxGridSize>7</maxGridSize>"
                              "<have_cuda/></coproc_cuda>",
                              g));
    EXPECT_DOUBLE_EQ(3.84e12, g.peak_flops);
    EXPECT_DOUBLE_EQ(2147483648.0, g.available_ram);
    EXPECT_TRUE(g.have_cuda);
    EXPECT_STREQ("NVIDIA", g.type);
    EXPECT_EQ(-1, g.estimated_delay);
    EXPECT_EQ(1024, g.maxThreadsDim[0]);
    EXPECT_EQ(512, g.maxThreadsDim[1]);
    EXPECT_EQ(0, g.maxThreadsDim[2]);
    EXPECT_EQ(7, g.maxGridSize[0]);

    // Values the element gives itself win over derived ones: neither the 5e10 fallback nor the
    // total memory replaces them.
    ASSERT_EQ(0, parse_record("<coproc_cuda><peak_flops>1e9</peak_flops>"
                              "<available_ram>5</available_ram></coproc_cuda>",
                              g));
    EXPECT_EQ(1e9, g.peak_flops);
    EXPECT_EQ(5, g.available_ram);
}

// The version packs as major * 10000000 + minor * 10000 + revision, so 1.4.1848 becomes 10041848.
// Local RAM is in MB: 512 * 1048576 = 536870912 bytes. Any nonzero doublePrecision is stored as 1,
// and an empty flag element means true while an explicit 0 means false.
TEST(CoprocAti, VersionNumberMemoryAndFlags) {
    COPROC_ATI g;
    ASSERT_EQ(0, parse_record("<coproc_ati><CALVersion>1.4.1848</CALVersion>"
                              "<localRAM>512</localRAM><doublePrecision>7</doublePrecision>"
                              "<atirt_detected/><amdrt_detected>0</amdrt_detected></coproc_ati>",
                              g));
    EXPECT_EQ(10041848, g.version_num);
    EXPECT_DOUBLE_EQ(536870912.0, g.available_ram);
    EXPECT_EQ(1, g.doublePrecision);
    EXPECT_TRUE(g.atirt_detected);
    EXPECT_FALSE(g.amdrt_detected);
    EXPECT_DOUBLE_EQ(5e10, g.peak_flops);

    // A version without all three parts gives 0, and the number left in g by the parse above does
    // not survive.
    ASSERT_EQ(0, parse_record("<coproc_ati><CALVersion>1.4</CALVersion></coproc_ati>", g));
    EXPECT_EQ(0, g.version_num);
    EXPECT_EQ(ERR_XML_SYNTAX, parse_record("<coproc_ati><CALVersion>1.4</CALVersion>", g));
}

// This record has no memory size of its own, so available_ram comes from global_mem_size in the
// nested device, already in bytes.
TEST(CoprocIntelGpu, MemoryFromItsOpenclDevice) {
    COPROC_INTEL_GPU g;
    ASSERT_EQ(0, parse_record("<coproc_intel_gpu><name>HD 630</name><version>21.1</version>"
                              "<coproc_opencl><global_mem_size>3221225472</global_mem_size>"
                              "<max_compute_units>24</max_compute_units>"
                              "<max_clock_frequency>1100</max_clock_frequency>"
                              "</coproc_opencl></coproc_intel_gpu>",
                              g));
    EXPECT_DOUBLE_EQ(3221225472.0, g.available_ram);
    EXPECT_DOUBLE_EQ(2.112e11, g.peak_flops);
    EXPECT_STREQ("intel_gpu", g.type);
    // A device that never ends ends the record with its failure.
    EXPECT_EQ(ERR_XML_SYNTAX,
              parse_record("<coproc_intel_gpu><coproc_opencl></coproc_intel_gpu>", g));
}

// Entry 0 is the processor. It counts in n_rsc but is not written, so a host without GPUs writes
// the bare element, before and after reading one back.
TEST(Coprocs, HostWithoutGpusWritesAnEmptyElement) {
    COPROCS c;
    EXPECT_EQ(1, c.n_rsc);
    EXPECT_STREQ("CPU", c.coprocs[0].type);
    EXPECT_EQ("    <coprocs>\n    </coprocs>\n", write_coprocs(c));
    ASSERT_EQ(0, parse_record("<coprocs>\n</coprocs>\n", c));
    EXPECT_EQ("    <coprocs>\n    </coprocs>\n", write_coprocs(c));
}

// An entry without a type is reported and dropped, and reading goes on with the next one.
TEST(Coprocs, GenericEntries) {
    COPROCS c;
    testing::internal::CaptureStderr();
    ASSERT_EQ(0, parse_record("<coprocs>\n"
                              "<coproc><count>3</count></coproc>\n"
                              "<coproc><type>miner_asic</type><count>2</count>"
                              "<req_secs>1.5</req_secs><device_nums>4 7</device_nums></coproc>\n"
                              "<coproc><type>NVIDIA</type><count>1</count></coproc>\n"
                              "</coprocs>\n",
                              c));
    EXPECT_EQ("failed to parse <coproc>: -112\n", testing::internal::GetCapturedStderr());
    // The processor, miner_asic and NVIDIA; the dropped entry took no place in the table.
    ASSERT_EQ(3, c.n_rsc);
    const COPROC& asic = c.coprocs[1];
    EXPECT_EQ(2, asic.count);
    EXPECT_EQ(4, asic.device_nums[0]);
    EXPECT_EQ(7, asic.device_nums[1]);
    EXPECT_EQ(2, asic.device_nums[2]);  // the rest stay numbered in order
    EXPECT_EQ(63, asic.device_nums[63]);

    std::string text = write_coprocs(c, true);
    EXPECT_NE(std::string::npos, text.find("<coproc>\n   <type>miner_asic</type>\n   <count>2</count>\n"
                                           "   <req_secs>1.500000</req_secs>\n"
                                           "   <req_instances>0.000000</req_instances>\n"
                                           "   <estimated_delay>0.000000</estimated_delay>\n"
                                           "</coproc>\n"));
    // device_nums is read but not written, even with the request fields.
    EXPECT_EQ(std::string::npos, text.find("device_nums"));
    // The NVIDIA entry is written through the CUDA record, not as a generic entry.
    EXPECT_EQ(1u, count_of(text, "<coproc>"));
    EXPECT_EQ(1u, count_of(text, "<coproc_cuda>"));
}

// Each element takes a table entry, but both are read into the one c.nvidia record. The second
// overwrites the first, and writing goes through that record once per entry, hence "second" twice.
TEST(Coprocs, SecondCudaElementWinsAndIsWrittenTwice) {
    COPROCS c;
    ASSERT_EQ(0, parse_record("<coprocs><coproc_cuda><name>first</name></coproc_cuda>"
                              "<coproc_cuda><name>second</name></coproc_cuda></coprocs>",
                              c));
    EXPECT_EQ(3, c.n_rsc);
    std::string text = write_coprocs(c);
    EXPECT_EQ(2u, count_of(text, "<name>second</name>"));
    EXPECT_EQ(0u, count_of(text, "first"));
}

// The name was already read when the nested device failed, so an empty name afterwards shows that
// the record is cleared, not just left out of the table.
TEST(Coprocs, FailedDetailedRecordIsDroppedAndCleared) {
    COPROCS c;
    // The CUDA record's device never ends; the whole document ends with it.
    EXPECT_EQ(ERR_XML_SYNTAX,
              parse_record("<coprocs><coproc_cuda><name>x</name><coproc_opencl>"
                           "</coproc_cuda></coprocs>",
                           c));
    EXPECT_EQ(1, c.n_rsc);
    EXPECT_STREQ("", c.nvidia.name);
}

// The second "CPU" is refused as a duplicate. type0 to type5 then fill entries 2 to 7, and type6
// to type9 find the table full.
TEST(Coprocs, AddKeepsOneEntryPerTypeAndEightAtMost) {
    COPROCS c;
    COPROC g;
    strcpy(g.type, "CPU");
    c.add(g);  // entry 0 is not compared while only it is there
    EXPECT_EQ(2, c.n_rsc);
    c.add(g);
    EXPECT_EQ(2, c.n_rsc);
    for (int i = 0; i < 10; i++) {
        snprintf(g.type, sizeof(g.type), "type%d", i);
        c.add(g);
    }
    EXPECT_EQ(MAX_RSC, c.n_rsc);
    EXPECT_STREQ("type5", c.coprocs[7].type);
}

// t0 to t6 take entries 1 to 7 behind the processor. The two elements after them each bring one
// message, and the parse still succeeds.
TEST(Coprocs, NeverStoresPastItsEightEntries) {
    std::string doc = "<coprocs>\n";
    for (int i = 0; i < 7; i++)
        doc += "<coproc><type>t" + std::to_string(i) + "</type><count>1</count></coproc>\n";
    // Extra elements are passed over whole, children and all.
    doc += "<coproc_cuda><name>late</name><coproc_opencl><name>x</name></coproc_opencl>"
           "<pci_info><bus_id>1</bus_id></pci_info></coproc_cuda>\n"
           "<coproc><type>t8</type></coproc>\n"
           "</coprocs>\n";
    COPROCS c;
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, parse_record(doc, c));
    std::string messages = testing::internal::GetCapturedStderr();
    EXPECT_EQ(MAX_RSC, c.n_rsc);
    EXPECT_STREQ("t6", c.coprocs[7].type);
    EXPECT_STREQ("", c.nvidia.name);
    EXPECT_EQ(2u, count_of(messages, "too many coprocessors; skipping"));
}

// The first 255 characters of nums hold exactly 64 three-digit numbers, 100 to 163, so the last
// one lands in the last place of device_nums.
TEST(Coprocs, NeverStoresPastSixtyFourInstances) {
    std::string nums, pci;
    for (int i = 0; i < 70; i++) {
        nums += (i ? " " : "") + std::to_string(100 + i);
        pci += "<pci_info><bus_id>" + std::to_string(i) + "</bus_id></pci_info>";
    }
    COPROC g;
    ASSERT_EQ(0, parse_record("<coproc><type>x</type><device_nums>" + nums.substr(0, 255) +
                                  "</device_nums></coproc>",
                              g));
    EXPECT_EQ(100, g.device_nums[0]);
    EXPECT_EQ(163, g.device_nums[63]);

    // Of 70 addresses the first 64 are kept. The name after them must still be read, and writing
    // must stop at 64 even though count says 70.
    COPROCS c;
    ASSERT_EQ(0, parse_record("<coprocs><coproc_cuda><count>70</count>" + pci +
                                  "<name>after</name></coproc_cuda></coprocs>",
                              c));
    EXPECT_STREQ("after", c.nvidia.name);
    EXPECT_EQ(63, c.nvidia.pci_infos[63].bus_id);
    std::string text = write_coprocs(c);
    EXPECT_EQ(64u, count_of(text, "<pci_info>"));
    EXPECT_NE(std::string::npos, text.find("<bus_id>63</bus_id>"));
    EXPECT_EQ(std::string::npos, text.find("<bus_id>64</bus_id>"));
    // With the request fields the addresses are left out.
    EXPECT_EQ(0u, count_of(write_coprocs(c, true), "<pci_info>"));
}

// Input and output are separate fixtures, since writing has its own layout. The summary shows the
// driver version as the raw number 47082, while describe splits it into 470.82.
TEST(Coprocs, RoundTripOfTwoGpuFamilies) {
    COPROCS c;
    ASSERT_EQ(0, parse_record(read_fixture("records/coprocs_in.xml"), c));
    EXPECT_EQ(3, c.n_rsc);
    EXPECT_EQ(20041848, c.ati.version_num);
    EXPECT_EQ(102, c.ati.opencl_prop.opencl_device_version_int);
    EXPECT_EQ(180080, c.ati.opencl_prop.opencl_driver_revision);
    EXPECT_EQ(read_fixture("records/coprocs_out.xml"), write_coprocs(c));

    char buf[512];
    c.summary(buf, sizeof(buf));
    EXPECT_STREQ("[CUDA|GeForce GTX 1080|2|8192MB|47082|300][CAL|Radeon RX 580|1|4096MB|2.4.1848|102]",
                 buf);
    // A buffer of 10 holds nine characters and the terminator: the text is cut, not overrun.
    c.summary(buf, 10);
    EXPECT_STREQ("[CUDA|GeF", buf);
    c.nvidia.describe(buf, sizeof(buf));
    EXPECT_STREQ("GeForce GTX 1080 (driver version 470.82, CUDA version 11.4, compute capability "
                 "6.1, 8192MB, 7629MB available, 8876 GFLOPS peak)",
                 buf);
    c.ati.describe(buf, sizeof(buf));
    EXPECT_STREQ("Radeon RX 580 (CAL version 2.4.1848, 4096MB, 4096MB available, 15437 GFLOPS peak)",
                 buf);
}

// Nothing is added to the table here, yet summary lists all three devices: it goes by the detailed
// records. 4e9 bytes are 3814.7 MB, which describe rounds to 3815 and summary cuts to 3814.
TEST(Coprocs, FakeDevices) {
    COPROCS c;
    c.nvidia.make_fake(47082, 4e9, 3e9, 2);
    EXPECT_DOUBLE_EQ(4.2e11, c.nvidia.peak_flops);  // 1250000 * 1000 * 14 * 8 * 3
    EXPECT_EQ(317, c.nvidia.opencl_prop.opencl_device_version_int);
    EXPECT_EQ(1, c.nvidia.device_nums[1]);
    char buf[256];
    c.nvidia.describe(buf, sizeof(buf));
    EXPECT_STREQ("Fake NVIDIA GPU (driver version 470.82, CUDA version 5.0, compute capability "
                 "1.2, 3815MB, 2861MB available, 420 GFLOPS peak)",
                 buf);
    c.ati.make_fake(2147483648.0, 1e9, 1);
    EXPECT_EQ(2048, c.ati.localRAM);
    EXPECT_DOUBLE_EQ(2.56e11, c.ati.peak_flops);  // 32 * 32 * 5 * 50 * 1e6
    c.intel_gpu.make_fake(1073741824.0, 1e9, 1);
    EXPECT_DOUBLE_EQ(4.5e10, c.intel_gpu.peak_flops);
    EXPECT_EQ(1073741824u, c.intel_gpu.opencl_prop.global_mem_size);
    c.summary(buf, sizeof(buf));
    EXPECT_STREQ("[CUDA|Fake NVIDIA GPU|2|3814MB|47082|317][CAL|foobar|1|2048MB|1.4.3|0]"
                 "[INTEL|foobar|1|1024MB|1.4.3|0]",
                 buf);
}

// Every prefix tried stops short of the closing tag and so must fail. In all cases n_rsc must stay
// within MAX_RSC, since other code indexes the table by it.
TEST(Coprocs, TruncatedAndRandomInputNeverCrashes) {
    const std::string doc = read_fixture("records/coprocs_in.xml");
    const size_t complete = doc.rfind("</coprocs>") + strlen("</coprocs>");
    for (size_t n = 0; n < complete; n += 7) {
        COPROCS c;
        EXPECT_NE(0, parse_record(doc.substr(0, n), c)) << n;
        EXPECT_LE(c.n_rsc, MAX_RSC);
    }
    testing::internal::CaptureStderr();  // broken entries are reported; not the point here
    // The fixed seed gives the same damage on each run, so a failure can be repeated.
    std::mt19937 rng(12345);
    const std::string alphabet = "<>/ \n0123456789.abc_coproc_cuda_atiopencl!-[]&;";
    for (int round = 0; round < 300; round++) {
        // Even rounds use characters common in the markup, so the damage tends to look like tags
        // and reaches further into the parser. Odd rounds use any byte, zero included.
        std::string text = doc;
        for (int k = 0; k < 40; k++)
            text[rng() % text.size()] = round % 2 ? (char)(rng() % 256)
                                                  : alphabet[rng() % alphabet.size()];
        COPROCS c;
        // The result is ignored, because damaged text may still parse. What counts is that the
        // record stays in bounds and can be written.
        parse_record(text, c);
        EXPECT_LE(c.n_rsc, MAX_RSC);
        write_coprocs(c);
    }
    // Ends the capture and drops the text. Only one stderr capture can be active at a time, so
    // leaving it open would break a later one.
    testing::internal::GetCapturedStderr();
}

}  // namespace
