/*
 * Feeds short XML bodies to the OpenCL device and CPU records, then compares parsed fields,
 * written text and one-line descriptions with literals. Helpers put the start tag in front and
 * leave the end tag to the test, so that a missing or wrong end tag can be tried. Version and
 * revision are not elements of their own: parsing derives them from the device version string. One
 * test fills a record by hand and calls describe without a parse.
 */
#include "records/opencl.h"

#include <gtest/gtest.h>

#include <cstring>

#include "support/errors.h"
#include "tests/records/record_io.h"

namespace {

// Clears the record first, because tests look at fields their bodies never name, such as the
// available RAM of 0 in the full write.
int parse_device(const std::string& body, OPENCL_DEVICE_PROP& p) {
    p.clear();
    return parse_text("<coproc_opencl>\n" + body,
                      [&](XML_SCANNER& xp) { return p.parse(xp, "/coproc_opencl"); });
}

// Version is major * 100 + minor; revision is the number in the last parenthesis times 100.
struct VersionCase {
    const char* text;
    int version;
    int revision;
};

TEST(OpenclDevice, DerivesVersionAndRevisionFromTheDeviceVersion) {
    // In the first row 1.2 gives 1 * 100 + 2 = 102 and 1800.8 gives 180080. The two are found
    // separately: text before OpenCL costs the version but not the revision, so the Vendor row
    // yields 0 and 750.
    const VersionCase cases[] = {
        {"OpenCL 1.2 AMD-APP (1800.8)", 102, 180080},
        {"OpenCL 2.0", 200, 0},
        {"OpenCL 3.0 CUDA", 300, 0},
        {"OpenCL 1.1 (12.5) beta (3.25)", 101, 325},  // the last parenthesis counts
        {"OpenCL 1.2 (abc)", 102, 0},
        {"(1800.8) OpenCL", 0, 0},  // a parenthesis in the first byte is not searched
        {"Vendor OpenCL 1.2 (7.5)", 0, 750},
        {"", 0, 0},
    };
    for (const VersionCase& c : cases) {
        OPENCL_DEVICE_PROP p;
        ASSERT_EQ(0, parse_device(std::string("<opencl_device_version>") + c.text +
                                      "</opencl_device_version>\n</coproc_opencl>\n",
                                  p));
        EXPECT_EQ(c.version, p.opencl_device_version_int) << c.text;
        EXPECT_EQ(c.revision, p.opencl_driver_revision) << c.text;
    }
}

TEST(OpenclDevice, ReadsFieldsAndNormalisesOnWrite) {
    OPENCL_DEVICE_PROP p;
    // The vendor id is 2^32 + 2, one bit too wide for its field, while the memory size of 16 GiB
    // must survive whole. The unknown element has a child, so skipping it means passing over
    // nested tags too.
    ASSERT_EQ(0, parse_device("<name>dev</name><vendor_id>0x100000002</vendor_id>"
                              "<available>5</available><endian_little>0</endian_little>"
                              "<global_mem_size>17179869184</global_mem_size>"
                              "<max_compute_units>12</max_compute_units>"
                              "<is_used>2</is_used><device_num>3</device_num>"
                              "<peak_flops>1.5e12</peak_flops><opencl_device_index>1</opencl_device_index>"
                              "<future_field><x/></future_field>"
                              "</coproc_opencl>",
                              p));
    EXPECT_EQ(2u, p.vendor_id);  // low 32 bits
    EXPECT_EQ(17179869184ull, p.global_mem_size);
    EXPECT_EQ(12u, p.max_compute_units);
    EXPECT_EQ(3, p.device_num);
    EXPECT_EQ(1.5e12, p.peak_flops);

    // With false, the five fields listed below stay out, even though four of them were just read
    // with nonzero values.
    std::string plain = write_text([&](IO_STREAM& out) { p.write(out, "coproc_opencl", false); });
    EXPECT_NE(std::string::npos, plain.find("      <available>1</available>\n"));
    EXPECT_NE(std::string::npos, plain.find("      <vendor_id>2</vendor_id>\n"));
    for (const char* field : {"is_used", "device_num", "peak_flops", "opencl_available_ram",
                              "opencl_device_index"})
        EXPECT_EQ(std::string::npos, plain.find(field)) << field;
    EXPECT_EQ(0u, plain.find("   <coproc_opencl>\n      <name>dev</name>\n      <vendor></vendor>\n"));
    EXPECT_EQ(plain.size() - strlen("   </coproc_opencl>\n"), plain.rfind("   </coproc_opencl>\n"));

    // The element name is the caller's, hence x in the end tag. Doubles are written with six
    // decimals and no exponent.
    std::string full = write_text([&](IO_STREAM& out) { p.write(out, "x", true); });
    EXPECT_NE(std::string::npos,
              full.find("      <opencl_driver_version></opencl_driver_version>\n"
                        "      <is_used>2</is_used>\n"
                        "      <device_num>3</device_num>\n"
                        "      <peak_flops>1500000000000.000000</peak_flops>\n"
                        "      <opencl_available_ram>0.000000</opencl_available_ram>\n"
                        "      <opencl_device_index>1</opencl_device_index>\n"
                        "   </x>\n"));
}

// Neither input supplies the end tag that parse_device asks for: one runs out, the other closes a
// different element.
TEST(OpenclDevice, UnterminatedElementFails) {
    OPENCL_DEVICE_PROP p;
    EXPECT_EQ(ERR_XML_SYNTAX, parse_device("<name>dev</name>\n", p));
    EXPECT_EQ(ERR_XML_SYNTAX, parse_device("<name>dev</name></opencl_cpu_info>\n", p));
}

TEST(OpenclDevice, DescribesByUse) {
    OPENCL_DEVICE_PROP p;
    p.clear();
    strcpy(p.name, "Ellesmere");
    strcpy(p.opencl_driver_version, "3380.4");
    strcpy(p.opencl_device_version, "OpenCL 1.2 AMD-APP (1800.8) ");
    // Sizes are shown in units of 1048576 bytes, so this is 4096MB and the RAM below is 2048MB.
    // Peak speed is divided by 1e9: 5.8e12 reads 5800 GFLOPS. The blank ending the device version
    // above is dropped.
    p.global_mem_size = 4294967296ull;
    p.opencl_available_ram = 2147483648.0;
    p.peak_flops = 5.8e12;
    p.device_num = 1;
    const char* detail =
        "Ellesmere (driver version 3380.4, device version OpenCL 1.2 AMD-APP (1800.8), "
        "4096MB, 2048MB available, 5800 GFLOPS peak)";
    char buf[512];
    // The value picks the note after the device number: 2 gives none, 0 the ignored note, 1 the
    // not used note.
    p.is_used = 2;
    p.describe(buf, sizeof(buf), "AMD/ATI GPU");
    EXPECT_EQ(std::string("OpenCL: AMD/ATI GPU 1: ") + detail, buf);
    p.is_used = 0;
    p.describe(buf, sizeof(buf), "AMD/ATI GPU");
    EXPECT_EQ(std::string("OpenCL: AMD/ATI GPU 1 (ignored by config): ") + detail, buf);
    p.is_used = 1;
    // Twenty bytes hold 19 characters and the NUL. The result is the length of the uncut text, as
    // with snprintf, so a caller can detect the cut.
    int n = p.describe(buf, 20, "AMD/ATI GPU");
    EXPECT_EQ(strlen("OpenCL: AMD/ATI GPU 1 (not used): ") + strlen(detail), (size_t)n);
    EXPECT_STREQ("OpenCL: AMD/ATI GPU", buf) << "cut to the buffer";
}

int parse_cpu(const std::string& body, OPENCL_CPU_PROP& c) {
    return parse_text("<opencl_cpu_prop>\n" + body, [&](XML_SCANNER& xp) { return c.parse(xp); });
}

TEST(OpenclCpu, ReadsWritesAndDescribes) {
    OPENCL_CPU_PROP c;
    ASSERT_EQ(0, parse_cpu("<platform_vendor>Intel(R) Corporation</platform_vendor>\n"
                           "<opencl_cpu_info><name>Core i7</name>"
                           "<opencl_device_version>OpenCL 2.1 (Build 0) </opencl_device_version>"
                           "<opencl_driver_version>18.1</opencl_driver_version>"
                           "</opencl_cpu_info>\n</opencl_cpu_prop>\n",
                           c));
    EXPECT_EQ(201, c.opencl_prop.opencl_device_version_int);
    std::string text = write_text([&](IO_STREAM& out) { c.write(out); });
    EXPECT_EQ(0u, text.find("<opencl_cpu_prop>\n   <platform_vendor>Intel(R) Corporation"
                            "</platform_vendor>\n   <opencl_cpu_info>\n      <name>Core i7</name>\n"));
    EXPECT_NE(std::string::npos, text.find("   </opencl_cpu_info>\n</opencl_cpu_prop>\n"));
    char buf[256];
    c.describe(buf, sizeof(buf));
    EXPECT_STREQ("OpenCL CPU: Core i7 (OpenCL driver vendor: Intel(R) Corporation, driver version "
                 "18.1, device version OpenCL 2.1 (Build 0))",
                 buf);
}

// A platform needs a vendor with text in it, a device that parses and its own end tag. An element
// without text counts as a missing vendor, and a good device does not make up for it.
TEST(OpenclCpu, RefusesMissingVendorBrokenDeviceAndTruncation) {
    OPENCL_CPU_PROP c;
    EXPECT_EQ(ERR_XML_SYNTAX, parse_cpu("<platform_vendor></platform_vendor></opencl_cpu_prop>", c));
    EXPECT_EQ(ERR_XML_SYNTAX, parse_cpu("<opencl_cpu_info><name>x</name></opencl_cpu_info>"
                                        "</opencl_cpu_prop>", c));
    EXPECT_EQ(ERR_XML_SYNTAX, parse_cpu("<platform_vendor>v</platform_vendor>", c));
    // The device never ends: its failure is the platform's, even with the
    // platform's end tag in sight.
    EXPECT_EQ(ERR_XML_SYNTAX, parse_cpu("<platform_vendor>v</platform_vendor>"
                                        "<opencl_cpu_info></opencl_cpu_prop>", c));
}

}  // namespace
