// The soft-link resolver over a logical file whose content is the input.
#include <string>

#include "fuzz_input.h"
#include "runtime/filenames.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string path = scratch_dir() + "/logical";
    write_file(path, data, size);
    char physical[256];
    tamso_resolve_filename(path.c_str(), physical, sizeof physical);
    char tiny[8];
    tamso_resolve_filename(path.c_str(), tiny, sizeof tiny);
    std::string resolved;
    tamso_resolve_filename(path.c_str(), resolved);
    return 0;
}
