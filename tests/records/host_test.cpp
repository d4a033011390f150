/*
 * Checks the host record by parsing XML text or fixtures into HOST_INFO and writing it back. Flags
 * on both calls narrow what is read or written, and the tests compare the narrowed result with the
 * full one. The last tests cover a second format, the benchmarks file, which goes through a FILE
 * and is read line by line instead of by the XML scanner.
 */
#include "records/host.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "support/errors.h"
#include "tests/records/record_io.h"

namespace {

// With benchmarks_only set, parse() takes only the benchmark fields and host_cpid and leaves the
// rest of the record as it was.
int parse_host(HOST_INFO& host, const std::string& text, bool benchmarks_only = false) {
    return parse_text(text, [&](XML_SCANNER& xp) { return host.parse(xp, benchmarks_only); });
}

// net_info controls the domain name and IP address, include_coprocs the coprocs element.
std::string write_host(const HOST_INFO& host, bool net_info, bool include_coprocs) {
    return write_text([&](IO_STREAM& out) { host.write(out, net_info, include_coprocs); });
}

// Builds one platform with one device. Giving each its own vendor and device name shows which
// platforms were stored and in which place.
std::string platform(const char* vendor, const char* device) {
    return std::string("<opencl_cpu_prop><platform_vendor>") + vendor +
           "</platform_vendor><opencl_cpu_info><name>" + device +
           "</name></opencl_cpu_info></opencl_cpu_prop>\n";
}

// The two fixtures differ in role: one is input as it may arrive, the other the exact text write()
// must give for it.
TEST(HostInfo, RoundTripMatchesFixture) {
    HOST_INFO host;
    ASSERT_EQ(0, parse_host(host, read_fixture("records/host_in.xml")));
    EXPECT_EQ(read_fixture("records/host_out.xml"), write_host(host, true, true));
}

TEST(HostInfo, ParseNormalisesBenchmarksAndFeatures) {
    HOST_INFO host;
    ASSERT_EQ(0, parse_host(host, read_fixture("records/host_in.xml")));
    EXPECT_EQ(3.5e9, host.p_fpops);
    EXPECT_EQ(1e9, host.p_membw);
    EXPECT_EQ(-12.5, host.p_calculated);  // not a benchmark result: keeps its sign
    EXPECT_STREQ("fpu sse2 avx", host.p_features);
    EXPECT_TRUE(host.p_vm_extensions_disabled);
    EXPECT_STREQ("Genuine & Sons", host.p_vendor);
    EXPECT_STREQ("", host.product_name);
    EXPECT_STREQ("", host.mac_address);
    EXPECT_EQ(1, host.num_opencl_cpu_platforms);
}

// Available memory is taken from the device's own size when the element
// gives none: local RAM in MB, global memory in bytes.
TEST(HostInfo, CoprocessorAvailableRamFallbacks) {
    // The ATI element comes twice. The first gives only local RAM, the second gives 1000 as well,
    // and that must win over both the earlier value and 256 MB from its own localRAM.
    HOST_INFO host;
    ASSERT_EQ(0, parse_host(host,
                            "<host_info><coprocs>"
                            "<coproc_ati><count>1</count><localRAM>512</localRAM></coproc_ati>"
                            "<coproc_cuda><count>1</count><totalGlobalMem>2147483648</totalGlobalMem></coproc_cuda>"
                            "<coproc_intel_gpu><count>1</count><coproc_opencl>"
                            "<global_mem_size>1073741824</global_mem_size></coproc_opencl>"
                            "</coproc_intel_gpu>"
                            "<coproc_ati><count>1</count><localRAM>256</localRAM>"
                            "<available_ram>1000</available_ram></coproc_ati>"
                            "</coprocs></host_info>"));
    EXPECT_EQ(2147483648.0, host.coprocs.nvidia.available_ram);
    EXPECT_EQ(1073741824.0, host.coprocs.intel_gpu.available_ram);
    EXPECT_EQ(1000.0, host.coprocs.ati.available_ram);  // given: kept

    // The same host is parsed again without available_ram. The 1000 from before must not count as
    // given, so the value is derived anew: 512 * 1048576 = 536870912.
    ASSERT_EQ(0, parse_host(host,
                            "<host_info><coprocs><coproc_ati><count>1</count>"
                            "<localRAM>512</localRAM></coproc_ati></coprocs></host_info>"));
    EXPECT_EQ(536870912.0, host.coprocs.ati.available_ram);
}

// Uses the same fixture as the full parse, so the zero and empty fields below were present in the
// text for the most part and were left out by the flag.
TEST(HostInfo, BenchmarksOnlyTakesBenchmarksAndCpid) {
    HOST_INFO host;
    ASSERT_EQ(0, parse_host(host, read_fixture("records/host_in.xml"), true));
    EXPECT_EQ(3.5e9, host.p_fpops);
    EXPECT_EQ(7e9, host.p_iops);
    EXPECT_EQ(-12.5, host.p_calculated);
    EXPECT_TRUE(host.p_vm_extensions_disabled);
    EXPECT_STREQ("0123456789abcdef0123456789abcdef", host.host_cpid);
    EXPECT_EQ(0, host.timezone);
    EXPECT_EQ(0, host.p_ncpus);
    EXPECT_STREQ("", host.p_features);
    EXPECT_EQ(1, host.coprocs.n_rsc);  // the processor entry only
    EXPECT_EQ(0, host.num_opencl_cpu_platforms);
}

// Nothing is parsed first: a new record must already be in its cleared state, with no field left
// unset.
TEST(HostInfo, ClearedRecordWritesZeroes) {
    HOST_INFO host;
    EXPECT_EQ(read_fixture("records/host_cleared.xml"), write_host(host, true, true));
}

// Only the network identity and the coprocessors depend on the flags; host_cpid stays even without
// net_info.
TEST(HostInfo, FlagsSelectNetworkIdentityAndCoprocessors) {
    HOST_INFO host;
    ASSERT_EQ(0, parse_host(host, read_fixture("records/host_in.xml")));
    std::string bare = write_host(host, false, false);
    EXPECT_EQ(std::string::npos, bare.find("<domain_name>"));
    EXPECT_EQ(std::string::npos, bare.find("<ip_addr>"));
    EXPECT_EQ(std::string::npos, bare.find("<coprocs>"));
    EXPECT_NE(std::string::npos, bare.find("<opencl_cpu_prop>"));  // written either way
    EXPECT_NE(std::string::npos, bare.find("<host_cpid>"));
}

// The platform with an empty vendor is refused and takes no place, so A to D fill the four. E is
// skipped with its nested device, and os_name behind it must still be read.
TEST(HostInfo, OpenclPlatformsBeyondFourArePassedOverWhole) {
    std::string text = "<host_info>\n" + platform("", "refused") + platform("A", "a") +
                       platform("B", "b") + platform("C", "c") + platform("D", "d") +
                       platform("E", "e") + "<os_name>after</os_name></host_info>";
    HOST_INFO host;
    ASSERT_EQ(0, parse_host(host, text));
    ASSERT_EQ(4, host.num_opencl_cpu_platforms);
    const char* vendors[] = {"A", "B", "C", "D"};
    for (int i = 0; i < 4; i++) EXPECT_STREQ(vendors[i], host.opencl_cpu_prop[i].platform_vendor);
    // Still "d": the fifth platform did not overwrite the last place.
    EXPECT_STREQ("d", host.opencl_cpu_prop[3].opencl_prop.name);
    EXPECT_STREQ("after", host.os_name);
}

// An overlong value does not fail the whole record; parse() still returns 0. A length below the
// field size means the terminator fits too.
TEST(HostInfo, OverlongTextNeverOverrunsItsField) {
    HOST_INFO host;
    std::string cpid(100, 'c'), vendor(300, 'v');
    ASSERT_EQ(0, parse_host(host, "<host_info><host_cpid>" + cpid + "</host_cpid><p_vendor>" +
                                      vendor + "</p_vendor></host_info>"));
    // A value longer than its field does not read at all, and never overruns it.
    EXPECT_LT(strlen(host.host_cpid), sizeof host.host_cpid);
    EXPECT_LT(strlen(host.p_vendor), sizeof host.p_vendor);
}

// Fields are stored as they are read, so a failed parse leaves a partly filled record. In the
// second case the error comes from inside a nested element and must reach the caller.
TEST(HostInfo, UnterminatedElementFails) {
    HOST_INFO host;
    EXPECT_EQ(ERR_XML_SYNTAX, parse_host(host, "<host_info><p_ncpus>4</p_ncpus>"));
    EXPECT_EQ(4, host.p_ncpus);  // what was read stays
    EXPECT_EQ(ERR_XML_SYNTAX, parse_host(host, "<host_info><coprocs><coproc_ati>"));
}

TEST(HostInfo, CpuBenchmarksRoundTrip) {
    HOST_INFO host;
    host.p_fpops = 1.5e9;
    host.p_iops = 2.5e9;
    host.p_membw = 3e8;
    host.p_calculated = 1700000000;
    host.m_cache = 65536;
    // The file is open for both writing and reading, and needs a rewind between the two.
    FILE* f = tmpfile();
    ASSERT_EQ(0, host.write_cpu_benchmarks(f));
    rewind(f);
    char first[64];
    ASSERT_TRUE(fgets(first, sizeof first, f));
    EXPECT_STREQ("<cpu_benchmarks>\n", first);
    // fgets has used up the first line. Without going back, the reader would skip the first
    // benchmark line instead of the opening tag.
    rewind(f);
    HOST_INFO back;
    // The reader passes over the first line, which is the opening tag here.
    ASSERT_EQ(0, back.parse_cpu_benchmarks(f));
    fclose(f);
    EXPECT_EQ(1.5e9, back.p_fpops);
    EXPECT_EQ(2.5e9, back.p_iops);
    EXPECT_EQ(3e8, back.p_membw);
    EXPECT_EQ(1700000000, back.p_calculated);
    EXPECT_EQ(65536, back.m_cache);
}

// At most one value is taken from a line: with m_cache and p_fpops on the same one, p_fpops is
// stored and m_cache stays 0. Reading stops at the closing tag, so p_calculated after it is not
// seen.
TEST(HostInfo, CpuBenchmarksReaderLineRules) {
    const char* text =
        "<p_fpops>111</p_fpops>\n"  // the first line is always passed over
        "<cpu_benchmarks>\n"
        "<p_iops>nan</p_iops>\n"
        "<p_membw>1e999</p_membw>\n"
        "  <m_cache>4096</m_cache> <p_fpops>5</p_fpops>\n"
        "</cpu_benchmarks>\n"
        "<p_calculated>9</p_calculated>\n";
    FILE* f = fmemopen(const_cast<char*>(text), strlen(text), "r");
    HOST_INFO host;
    // Preset to values other than 0, so that a refused number can be told from one stored as zero.
    host.p_iops = 7;
    host.p_membw = 8;
    ASSERT_EQ(0, host.parse_cpu_benchmarks(f));
    fclose(f);
    // 5 and not 111: the value on the first line was never looked at.
    EXPECT_EQ(5, host.p_fpops);  // p_fpops is looked for first on the line
    EXPECT_EQ(0, host.m_cache);
    EXPECT_EQ(7, host.p_iops);    // not finite: not stored
    EXPECT_EQ(8, host.p_membw);   // out of range: not stored
    EXPECT_EQ(0, host.p_calculated);  // after the closing line
}

}  // namespace
