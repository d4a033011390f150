// OpenCL device records: one device as the client found it, and one OpenCL
// platform that offers the processor as a device. Carried in init_data.xml
// unchanged; two numbers are derived from the device version text on reading.
#pragma once

#include <cstdint>

#include "support/xml.h"

struct OPENCL_DEVICE_PROP {
    char name[256];
    char vendor[256];
    uint32_t vendor_id;
    uint32_t available;  // true when not 0
    uint64_t half_fp_config;
    uint64_t single_fp_config;
    uint64_t double_fp_config;
    uint32_t endian_little;  // true when not 0
    uint64_t execution_capabilities;
    char extensions[1024];
    uint64_t global_mem_size;
    uint64_t local_mem_size;
    uint32_t max_clock_frequency;  // MHz
    uint32_t max_compute_units;
    char opencl_platform_version[64];
    char opencl_device_version[64];
    int opencl_device_version_int;  // major * 100 + minor, not in XML
    int opencl_driver_revision;     // last "(n.m)" of the device version * 100, not in XML
    char opencl_driver_version[32];
    int device_num;
    double peak_flops;
    int is_used;  // 0 ignored by configuration, 2 used, else not used
    double opencl_available_ram;
    int opencl_device_index;

    void clear();
    // With use_fields, also the client's per-device usage fields.
    void write(IO_STREAM& out, const char* tag, bool use_fields) const;
    // Reads up to end_tag (with its slash); 0 or ERR_XML_SYNTAX.
    int parse(XML_SCANNER& xp, const char* end_tag);
    // 0, or ERR_NOT_FOUND when the version text is not "OpenCL M.m...".
    int get_device_version_int();
    int get_opencl_driver_revision();
    int describe(char* buf, int len, const char* kind) const;
};

struct OPENCL_CPU_PROP {
    char platform_vendor[256];
    OPENCL_DEVICE_PROP opencl_prop;

    void clear();
    void write(IO_STREAM& out) const;
    int parse(XML_SCANNER& xp);
    int describe(char* buf, int len) const;
};
