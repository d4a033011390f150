// Archive extraction: the input is an archive beside a scratch slot, which
// is the working directory. Inputs of even length are unpacked as the
// wrapper unpacks them: the members checked first, then extracted into the
// slot within a bound; inputs of odd length are extracted into a directory
// below the slot named as the only target. After each run nothing may have
// appeared beside the slot or at the fixed absolute name the seed archives
// aim at, and the slot may hold only files, directories and links that stay
// inside it. A failed extraction must have left nothing but the target's
// directories; an unpacking that found nothing to refuse and succeeded must
// have written none of the slot's own names, no link, no soft-link file, and
// no more data than the bound.
#include <algorithm>
#include <filesystem>
#include <string>

#include "archive/zip.h"
#include "fuzz_input.h"
#include "runtime/filenames.h"
#include "runtime/slot_files.h"
#include "wrapper/archives.h"

namespace fs = std::filesystem;

static const char* const ESCAPE_NAME = "/tmp/tamso_fuzz_escape";
static const double ROOM = 1 << 20;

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

[[noreturn]] static void fault(const char* what, const fs::path& path) {
    fprintf(stderr, "%s: %s\n", what, path.c_str());
    abort();
}

// After a failed extraction: the slot holds at most the directories on the
// way to the target, which were made before the extraction began.
static void check_nothing_left(const std::vector<std::string>& made_before) {
    std::error_code ec;
    fs::path root = slot();
    for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        std::string rel = it->path().lexically_relative(root).string();
        bool kept = fs::is_directory(it->symlink_status(ec)) &&
                    std::find(made_before.begin(), made_before.end(), rel) != made_before.end();
        if (!kept) fault("left by a failed extraction", it->path());
    }
}

// After an unpacking with nothing refused: what the checks let through.
static void check_let_through() {
    std::error_code ec;
    double bytes = 0;
    for (auto it = fs::recursive_directory_iterator(slot(), ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        fs::file_status st = it->symlink_status(ec);
        if (it.depth() == 0 && is_slot_file(it->path().filename().c_str())) fault("a slot file unpacked", it->path());
        if (fs::is_symlink(st)) fault("a link unpacked", it->path());
        if (!fs::is_regular_file(st)) continue;
        bytes += double(fs::file_size(it->path(), ec));
        std::string head = read_head(it->path(), SOFT_LINK_LINE_LEN);
        if (is_soft_link_text(head)) fault("a soft-link file unpacked", it->path());
    }
    if (bytes > ROOM) fault("more data than the bound", slot());
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string archive = scratch_dir() + "/in.zip";
    write_file(archive, data, size);
    if (size % 2) {
        if (tamso_zip(ZIP_EXTRACT, archive, std::string("sub/dir")) != ZIP_OK) check_nothing_left({"sub", "sub/dir"});
    } else {
        std::vector<MEMBER_REFUSAL> refusals;
        double room = ROOM;
        std::string why;
        bool unpacked = refused_members("in.zip", archive, refusals) == ZIP_OK && refusals.empty() &&
                        tamso_unzip(archive, room, why) == ZIP_OK;
        if (unpacked) {
            check_let_through();
        } else {
            check_nothing_left({});
        }
    }
    check_slot();
    empty_dir(slot());
    return 0;
}
