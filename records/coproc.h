// Coprocessor records: one generic entry per resource type, and the full
// records of the three GPU families the client knows. They travel as the
// coprocs element of host_info; we read them, keep them and write them back.
#pragma once

#include "records/opencl.h"
#include "support/xml.h"

constexpr int MAX_COPROC_INSTANCES = 64;
constexpr int MAX_RSC = 8;  // entries of COPROCS, the processor's included

constexpr int PROC_TYPE_CPU = 0;
constexpr int PROC_TYPE_NVIDIA_GPU = 1;
constexpr int PROC_TYPE_AMD_GPU = 2;
constexpr int PROC_TYPE_INTEL_GPU = 3;
constexpr int PROC_TYPE_MINER_ASIC = 4;

// Type string and label by index; "unknown" for any other index.
const char* resource_type_tag(int index);
const char* resource_type_label(int index);
// 1..4 for the GPU and ASIC type strings ("CUDA" counts as "NVIDIA"), else -1.
int resource_type_of(const char* type);

struct PCI_INFO {
    int bus_id;
    int device_id;
    int domain_id;
};

struct COPROC {
    char type[256];
    int count;
    double peak_flops;
    bool have_cuda;
    bool have_cal;
    bool have_opencl;
    double available_ram;
    double req_secs;
    double req_instances;
    double estimated_delay;
    int device_nums[MAX_COPROC_INSTANCES];
    PCI_INFO pci_infos[MAX_COPROC_INSTANCES];
    OPENCL_DEVICE_PROP opencl_prop;

    COPROC() { clear(); }
    void clear();
    void write(IO_STREAM& out, bool include_request) const;
    // Just past <coproc>; 0, or ERR_XML_SYNTAX (also when type is missing).
    int parse(XML_SCANNER& xp);
    void write_request(IO_STREAM& out) const;
    void write_opencl(IO_STREAM& out) const;
};

struct COPROC_CUDA : COPROC {
    int cudaVersion;
    int drvVersion;
    char name[256];
    double totalGlobalMem;
    double sharedMemPerBlock;
    int regsPerBlock;
    int warpSize;
    double memPitch;
    int maxThreadsPerBlock;
    int maxThreadsDim[3];
    int maxGridSize[3];
    int clockRate;  // kHz
    double totalConstMem;
    int major;
    int minor;
    double textureAlignment;
    int deviceOverlap;
    int multiProcessorCount;

    COPROC_CUDA() { clear(); }
    void clear();
    void write(IO_STREAM& out, bool include_request) const;
    int parse(XML_SCANNER& xp);
    void compute_peak_flops();
    void describe(char* buf, int len) const;
    void make_fake(int driver_version, double ram, double avail_ram, int n);
};

struct COPROC_ATI : COPROC {
    char name[256];
    char CALVersion[50];
    int version_num;  // from CALVersion "a.b.c", not in XML
    bool atirt_detected;
    bool amdrt_detected;
    int target;
    int localRAM;  // MB
    int uncachedRemoteRAM;
    int cachedRemoteRAM;
    unsigned engineClock;  // MHz
    int memoryClock;
    int wavefrontSize;
    int numberOfSIMD;
    int doublePrecision;  // 0 or 1
    int pitch_alignment;
    int surface_alignment;
    int maxResource1DWidth;
    int maxResource2DWidth;
    int maxResource2DHeight;

    COPROC_ATI() { clear(); }
    void clear();
    void write(IO_STREAM& out, bool include_request) const;
    int parse(XML_SCANNER& xp);
    void compute_peak_flops();
    void describe(char* buf, int len) const;
    void make_fake(double ram, double avail_ram, int n);
};

struct COPROC_INTEL_GPU : COPROC {
    char name[256];
    char version[50];

    COPROC_INTEL_GPU() { clear(); }
    void clear();
    void write(IO_STREAM& out, bool include_request) const;
    int parse(XML_SCANNER& xp);
    void compute_peak_flops();
    void make_fake(double ram, double avail_ram, int n);
};

struct COPROCS {
    int n_rsc;
    COPROC coprocs[MAX_RSC];  // entry 0 is always the processor
    COPROC_CUDA nvidia;
    COPROC_ATI ati;
    COPROC_INTEL_GPU intel_gpu;

    COPROCS();
    // Empties the list down to the processor entry and clears the GPU records.
    void clear();
    void write(IO_STREAM& out, bool include_request) const;
    // Just past <coprocs>; 0, or ERR_XML_SYNTAX when the element never ends.
    int parse(XML_SCANNER& xp);
    void add(const COPROC& c);
    void summary(char* buf, int len) const;
};
