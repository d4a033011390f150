// The init data reader over a file whose content is the input, then the
// record written out again and copied.
#include "fuzz_input.h"
#include "runtime/init_data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FILE* f = input_file(data, size);
    if (!f) return 0;
    static APP_INIT_DATA a;
    a.clear();
    if (parse_init_data_file(f, a) == 0) write_init_data_file(sink(), a);
    fclose(f);
    APP_INIT_DATA copy(a);
    copy = a;
    return 0;
}
