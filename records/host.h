// The description of the computer the job runs on, as the client measured
// it. We measure nothing: the values are carried from init_data.xml and
// written back, apart from positive benchmark results and a lower-case
// feature list.
#pragma once

#include <cstdio>

#include "records/coproc.h"
#include "records/opencl.h"
#include "support/xml.h"

constexpr int MAX_OPENCL_CPU_PLATFORMS = 4;

struct HOST_INFO {
    int timezone;
    char domain_name[256];
    char ip_addr[256];
    char host_cpid[64];
    int p_ncpus;
    char p_vendor[256];
    char p_model[256];
    char p_features[1024];  // lower case
    double p_fpops;         // the three benchmark results are never negative
    double p_iops;
    double p_membw;
    double p_calculated;
    bool p_vm_extensions_disabled;
    double m_nbytes;
    double m_cache;
    double m_swap;
    double d_total;
    double d_free;
    char os_name[256];
    char os_version[256];
    char product_name[256];  // written when set, never read
    char mac_address[256];   // written when set, never read
    char virtualbox_version[256];
    COPROCS coprocs;
    int num_opencl_cpu_platforms;
    OPENCL_CPU_PROP opencl_cpu_prop[MAX_OPENCL_CPU_PLATFORMS];

    HOST_INFO();
    // Leaves coprocs as it is.
    void clear();
    // net_info: also the domain name and address; include_coprocs: also the
    // coprocs element.
    int write(IO_STREAM& out, bool net_info, bool include_coprocs) const;
    // Just past <host_info>. With benchmarks_only, only the benchmark results
    // and host_cpid are taken. 0, or ERR_XML_SYNTAX when the element never ends.
    int parse(XML_SCANNER& xp, bool benchmarks_only);
    int parse_cpu_benchmarks(FILE* in);
    int write_cpu_benchmarks(FILE* out) const;
};
