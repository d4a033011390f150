// Archive extraction: the input is an archive beside a scratch slot, which
// is the working directory; it is extracted into the slot (or, for inputs of
// odd length, into a directory below it named as the only target). After
// each run nothing may have appeared beside the slot or at the fixed
// absolute name the seed archives aim at, and the slot may hold only files,
// directories and links that stay inside it.
#include <filesystem>
#include <string>

#include "archive/zip.h"
#include "fuzz_input.h"

namespace fs = std::filesystem;

static const char* const ESCAPE_NAME = "/tmp/tamso_fuzz_escape";

static std::string slot() { return scratch_dir() + "/slot"; }

// A link's target stays inside the slot when the lexical path from the
// slot through the link's directory never climbs above it.
static bool stays_inside(const fs::path& link, const fs::path& root) {
    fs::path target = fs::read_symlink(link);
    if (target.is_absolute()) return false;
    fs::path rel = (link.parent_path() / target).lexically_normal().lexically_relative(root);
    return !rel.empty() && *rel.begin() != "..";
}

static void check_slot() {
    std::error_code ec;
    fs::path root = slot();
    for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        fs::file_status st = it->symlink_status(ec);
        if (fs::is_symlink(st)) {
            if (!stays_inside(it->path(), root)) {
                fprintf(stderr, "link leads out of the slot: %s\n", it->path().c_str());
                abort();
            }
        } else if (!fs::is_regular_file(st) && !fs::is_directory(st)) {
            fprintf(stderr, "extracted a special file: %s\n", it->path().c_str());
            abort();
        }
    }
    for (const auto& e : fs::directory_iterator(scratch_dir())) {
        std::string name = e.path().filename();
        if (name != "slot" && name != "in.zip") {
            fprintf(stderr, "written outside the slot: %s\n", e.path().c_str());
            abort();
        }
    }
    if (fs::exists(fs::symlink_status(ESCAPE_NAME))) {
        fprintf(stderr, "written outside the slot: %s\n", ESCAPE_NAME);
        abort();
    }
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fs::create_directory(slot());
    if (chdir(slot().c_str()) != 0) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string archive = scratch_dir() + "/in.zip";
    write_file(archive, data, size);
    if (size % 2) {
        tamso_zip(ZIP_EXTRACT, archive, std::string("sub/dir"));
    } else {
        tamso_zip(ZIP_EXTRACT, archive, nullptr);
    }
    check_slot();
    empty_dir(slot());
    return 0;
}
