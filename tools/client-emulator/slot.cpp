/*
 * Builds the folder a job runs in and what the job finds there: the files, the shared memory block
 * and init_data.xml. The steps depend on each other through SLOT: prepare_slot settles the two
 * folder paths and the kind of block, create_block then sets the key, and write_init_data copies
 * that key into init_data.xml. check_job_dir comes before prepare_slot, because the copy relies on
 * a job folder that exists and has no loops. Steps that can fail return 0, or 1 with a message in
 * error. The checks on a slot given by path keep it apart from the job folder and from another
 * job's files.
 */
#include "tools/client-emulator/slot.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <variant>

#include "runtime/init_data.h"
#include "support/basics.h"
#include "support/files.h"
#include "support/str.h"
#include "support/xml.h"

// A file that can't be opened gives an empty string, just as an empty file does; present tells the
// two apart.
std::string read_file(const std::string& path, bool* present) {
    FILE* f = fopen(path.c_str(), "rb");
    if (present) *present = f != nullptr;
    std::string out;
    if (!f) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    fclose(f);
    return out;
}

// realpath resolves links and needs the path to exist, so an empty result means it could not be
// resolved.
static std::string absolute(const std::string& path) {
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

// A soft-link file naming a file in the job folder, as the client places them.
static int write_soft_link(const std::string& target, const std::string& path, std::string& error) {
    // Room for six bytes for each byte of the path, as &quot; takes for one quote.
    char escaped[PATH_MAX * 6 + 8];
    escape_xml_text(target.c_str(), escaped, sizeof escaped);
    FILE* f = fopen(path.c_str(), "w");
    bool ok = f && fprintf(f, "<soft_link>%s</soft_link>\n", escaped) > 0;
    // Buffered text may reach the disk only at fclose, so a full disk can show up here after
    // fprintf succeeded.
    if (f && fclose(f)) ok = false;
    return ok ? 0 : (error = "can't write " + path, 1);
}

// Fills the slot from the job folder: plain copies, or with link set a
// soft-link file for each top-level file. Folders are always copied, since a
// soft-link file can only stand for a file.
static int fill_slot(const std::string& from, const std::string& to, bool link, std::string& error) {
    DIR* d = opendir(from.c_str());
    if (!d) return error = "can't read " + from + ": " + strerror(errno), 1;
    int rc = 0;
    while (struct dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string src = from + "/" + name, dst = to + "/" + name;
        if (is_directory(src.c_str())) {
            // A folder already there is accepted, so a slot used before can be filled again over
            // its old content.
            if (mkdir(dst.c_str(), 0777) && errno != EEXIST) rc = (error = "can't make " + dst, 1);
            else rc = fill_slot(src, dst, false, error);
        } else if (link) {
            // src starts with the resolved job folder, so the link names an absolute path and
            // holds wherever it is read from.
            rc = write_soft_link(src, dst, error);
        } else if (tamso_copy_file(src.c_str(), dst.c_str())) {
            rc = (error = "can't copy " + src + " into the slot", 1);
        }
        // Stops at the first failure, so that a later entry can't reset rc and hide it.
        if (rc) break;
    }
    closedir(d);
    return rc;
}

// Every file under dir must open for reading, so the copy or the job can't
// stumble on one halfway; special files would hang a copy. A linked folder
// that leads back to one above it would make the copy endless.
static int check_readable(const std::string& dir, std::vector<ino_t>& above, std::string& error) {
    DIR* d = opendir(dir.c_str());
    if (!d) return error = "can't read the job folder " + dir + ": " + strerror(errno), 1;
    int rc = 0;
    while (struct dirent* e = readdir(d)) {
        std::string name = e->d_name, path = dir + "/" + name;
        if (name == "." || name == "..") continue;
        struct stat st;
        // stat follows links: a linked folder is walked like a real one, and a dangling link fails
        // here.
        if (stat(path.c_str(), &st)) {
            rc = 1, error = "can't read " + path + " in the job folder: " + strerror(errno);
        } else if (S_ISDIR(st.st_mode)) {
            // above holds only the folders on the way down to this one, not all those visited. Two
            // links to one folder side by side therefore pass, while a link to a parent is
            // refused.
            if (std::find(above.begin(), above.end(), st.st_ino) != above.end()) {
                rc = 1, error = path + " in the job folder leads back to a folder above it";
            } else {
                above.push_back(st.st_ino);
                rc = check_readable(path, above, error);
                above.pop_back();
            }
        } else if (!S_ISREG(st.st_mode)) {
            rc = 1, error = path + " in the job folder is not a regular file";
        } else {
            // Opening is the real test of permission. Only regular files get this far, since open
            // would block on a FIFO that has no writer.
            int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) rc = 1, error = "can't read " + path + " in the job folder: " + strerror(errno);
            else close(fd);
        }
        if (rc) break;
    }
    closedir(d);
    return rc;
}

int check_job_dir(const std::string& dir, std::string& error) {
    std::string abs = absolute(dir);
    struct stat st;
    if (abs.empty() || stat(abs.c_str(), &st) || !S_ISDIR(st.st_mode))
        return error = "job folder " + dir + " not found", 1;
    // lstat accepts a job.xml that is a dangling link; check_readable then reports it with the
    // reason from the system.
    if (lstat((abs + "/job.xml").c_str(), &st)) return error = "no job.xml in the job folder " + abs, 1;
    // st now describes job.xml, so the folder is read again. Its inode must start the list,
    // because check_readable adds only the folders below it.
    stat(abs.c_str(), &st);
    std::vector<ino_t> above = {st.st_ino};
    return check_readable(abs, above, error);
}

// a is b or lies inside it.
static bool within(const std::string& a, const std::string& b) {
    // The character after the prefix decides: /a/job/x is within /a/job, but /a/jobs is not. "/"
    // is its own case because it already ends in the slash. Both paths must be absolute, with no
    // slash at the end.
    return a.compare(0, b.size(), b) == 0 && (a.size() == b.size() || b == "/" || a[b.size()] == '/');
}

// The slot and the job folder must stay apart: a copy into itself never
// ends, and a slot over the job's own files would overwrite them.
static int check_apart(const std::string& slot, const std::string& job, std::string& error) {
    // Equal paths must be caught first, since within is true for them as well.
    if (slot == job) return error = "the slot " + slot + " is the job folder itself; give another --slot", 1;
    if (within(slot, job))
        return error = "the slot " + slot + " lies inside the job folder " + job +
                       ", which would be copied into itself; give a --slot outside it", 1;
    if (within(job, slot))
        return error = "the slot " + slot + " contains the job folder " + job +
                       ", whose files the job would overwrite; give a --slot outside it", 1;
    return 0;
}

// The job description a slot holds: its job.xml, or the file a soft-link
// file there names.
static std::string slot_job_xml(const std::string& slot) {
    std::string text = read_file(slot + "/job.xml");
    const char* open_tag = "<soft_link>";
    size_t a = text.find(open_tag), b = text.find("</soft_link>");
    // Only a tag at the very start makes it a link. For <soft_link>/j/job.xml</soft_link>, a is 0
    // and b is 21, so the 10 characters from 11 on are the path.
    if (a != 0 || b == std::string::npos) return text;
    return read_file(text.substr(strlen(open_tag), b - strlen(open_tag)));
}

static bool empty_folder(const std::string& dir) {
    std::error_code ec;
    // An error gives false, so a folder that can't be read counts as holding something.
    return std::filesystem::is_empty(dir, ec);
}

// A slot given again must not hold another job: its checkpoint and files
// would be taken for this one's. --fresh empties a slot first, but only one
// that a run filled (a job.xml or init_data.xml in it), never any other
// folder. A slot without a job.xml is one made ready by hand (with a
// checkpoint, say) and is used as it is.
static int check_reused(const std::string& slot, const std::string& job, bool fresh, std::string& error) {
    if (empty_folder(slot)) return 0;
    bool has_job = tamso_file_exists((slot + "/job.xml").c_str());
    if (fresh) {
        if (!has_job && !tamso_file_exists((slot + "/init_data.xml").c_str()))
            return error = "the slot " + slot + " holds files but no job; --fresh empties only a slot that a run filled", 1;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(slot, ec)) std::filesystem::remove_all(e.path(), ec);
        // Errors of single removals are passed over; what counts is whether the folder ended up
        // empty.
        return empty_folder(slot) ? 0 : (error = "can't empty the slot " + slot, 1);
    }
    // Contents are compared, not paths, so a slot filled with links and one filled with copies
    // both match their job.
    if (has_job && slot_job_xml(slot) != read_file(job + "/job.xml"))
        return error = "the slot " + slot + " holds another job: its job.xml differs from " + job +
                       "/job.xml; give a new --slot, or add --fresh to empty this one first", 1;
    return 0;
}

int prepare_slot(const EMULATOR_OPTIONS& opts, SLOT& slot, std::string& error) {
    slot.job_dir = absolute(opts.job_dir);
    if (opts.slot_dir.empty()) {
        char tmpl[] = "/tmp/client-emulator-XXXXXX";
        // mkdtemp writes the final name over the X's, so tmpl must be an array that can be
        // changed.
        if (!mkdtemp(tmpl)) return error = std::string("can't make a slot folder: ") + strerror(errno), 1;
        slot.dir = tmpl;
        slot.temporary = true;
    } else {
        // Checked before anything is made: the slot may not exist yet.
        std::error_code ec;
        // weakly_canonical resolves the part of the path that exists and keeps the rest, where
        // realpath would fail on a slot not made yet.
        std::string dir = std::filesystem::weakly_canonical(std::filesystem::absolute(opts.slot_dir, ec), ec);
        if (ec) return error = "can't use the slot " + opts.slot_dir + ": " + ec.message(), 1;
        if (check_apart(dir, slot.job_dir, error)) return 1;
        if (mkdir(opts.slot_dir.c_str(), 0777) && errno != EEXIST)
            return error = "can't make " + opts.slot_dir + ": " + strerror(errno), 1;
        slot.dir = absolute(opts.slot_dir);
        // Now that the folder exists its path resolves in full, so the check is repeated on the
        // path the job will use.
        if (check_apart(slot.dir, slot.job_dir, error) || check_reused(slot.dir, slot.job_dir, opts.fresh, error))
            return 1;
    }
    slot.shm_kind = opts.shm;
    return fill_slot(slot.job_dir, slot.dir, opts.link, error);
}

// Deletes the folder whatever slot.temporary says; the caller decides whether a slot is to be
// kept. Failures are not reported.
void remove_slot(const SLOT& slot) {
    std::error_code ec;
    std::filesystem::remove_all(slot.dir, ec);
}

int create_block(SLOT& slot, std::string& error) {
    void* p = nullptr;
    if (slot.shm_kind == SHM_KIND::MMAP) {
        std::string path = slot.dir + "/tamso_mmap_file";
        if (create_shmem_mmap(path.c_str(), CLIENT_SHM_SIZE, &p))
            return error = "can't create " + path, 1;
        // No key belongs to a mapped file; write_init_data passes this -1 on as shm_key.
        slot.key = -1;
    } else {
        // One key per emulator process, so emulators side by side never meet.
        slot.key = static_cast<key_t>(0x7a000000 | (getpid() & 0xffffff));
        if (create_shmem(slot.key, CLIENT_SHM_SIZE, 0, &p))
            return error = "can't create the shared block", 1;
    }
    slot.shm = static_cast<CLIENT_SHM*>(p);
    slot.shm->clear();
    return 0;
}

// Does nothing without a block, and clears the pointer at the end, so a second call is harmless.
void remove_block(SLOT& slot) {
    if (!slot.shm) return;
    if (slot.shm_kind == SHM_KIND::MMAP) {
        detach_shmem_mmap(slot.shm, CLIENT_SHM_SIZE);
    } else {
        detach_shmem(slot.shm);
        destroy_shmem(slot.key);
    }
    slot.shm = nullptr;
}

// The fields that --init may set, with where they live in the record.
using TEXT_FIELD = char (APP_INIT_DATA::*)[256];
using INIT_MEMBER = std::variant<int APP_INIT_DATA::*, double APP_INIT_DATA::*, TEXT_FIELD>;
// The alternative held by member records the field's type, which tells set_field how to read the
// value.
struct INIT_FIELD {
    const char* name;
    INIT_MEMBER member;
};

// Makes the --init key the member's own name, so the two can't drift apart.
#define FIELD(name) {#name, &APP_INIT_DATA::name}
static const INIT_FIELD init_fields[] = {
    FIELD(checkpoint_period),   FIELD(wu_cpu_time),          FIELD(gpu_device_num),
    FIELD(gpu_opencl_dev_index), FIELD(fraction_done_start), FIELD(fraction_done_end),
    FIELD(project_dir),         FIELD(app_name),             FIELD(wu_name),
    FIELD(result_name),         FIELD(user_name),            FIELD(team_name),
    FIELD(tamso_dir),           FIELD(ncpus),                FIELD(client_pid),
    FIELD(slot),                FIELD(hostid),               FIELD(userid),
    FIELD(teamid),              FIELD(starting_elapsed_time), FIELD(rsc_fpops_est),
    FIELD(rsc_fpops_bound),     FIELD(rsc_memory_bound),     FIELD(rsc_disk_bound),
    FIELD(computation_deadline), FIELD(gpu_usage),
};
#undef FIELD

static int set_field(APP_INIT_DATA& aid, const std::string& key, const std::string& value,
                     std::string& error) {
    for (const INIT_FIELD& f : init_fields) {
        if (key != f.name) continue;
        if (auto* text = std::get_if<TEXT_FIELD>(&f.member)) {
            // Longer text is cut to 255 characters and the terminator.
            strlcpy(aid.*(*text), value.c_str(), 256);
            return 0;
        }
        char* end = nullptr;
        double v = strtod(value.c_str(), &end);
        // The whole value must be a number: "12x" leaves end at the x. An empty value needs its
        // own test, as end then points at the terminator.
        if (value.empty() || *end) return error = "--init " + key + " takes a number", 1;
        // Numbers are read as double, so an int field drops the fraction: 2.9 becomes 2.
        if (auto* i = std::get_if<int APP_INIT_DATA::*>(&f.member)) aid.*(*i) = static_cast<int>(v);
        else aid.*std::get<double APP_INIT_DATA::*>(f.member) = v;
        return 0;
    }
    std::string known;
    for (const INIT_FIELD& f : init_fields) known += std::string(" ") + f.name;
    return error = "--init: unknown field " + key + " (known:" + known + ")", 1;
}

int write_init_data(const EMULATOR_OPTIONS& opts, const SLOT& slot, std::string& error) {
    APP_INIT_DATA aid;
    aid.clear();
    aid.major_version = 7;
    aid.minor_version = 5;
    strlcpy(aid.app_name, "wrapper", sizeof aid.app_name);
    // The last part of the path names the work: /jobs/demo gives "demo", and "demo_0" for the
    // result.
    std::string base = slot.job_dir.substr(slot.job_dir.rfind('/') + 1);
    strlcpy(aid.wu_name, base.c_str(), sizeof aid.wu_name);
    strlcpy(aid.result_name, (base + "_0").c_str(), sizeof aid.result_name);
    strlcpy(aid.project_dir, slot.job_dir.c_str(), sizeof aid.project_dir);
    aid.ncpus = std::thread::hardware_concurrency();
    aid.fraction_done_start = 0;
    aid.fraction_done_end = 1;
    aid.checkpoint_period = 60;
    aid.shm_key = slot.key;
    if (opts.client_pid) aid.client_pid = getpid();
    // Applied after the defaults, so --init wins over them. shm_key is not in init_fields and
    // can't be changed this way.
    for (auto& [key, value] : opts.init_fields)
        if (set_field(aid, key, value, error)) return 1;

    std::string path = slot.dir + "/init_data.xml";
    FILE* f = fopen(path.c_str(), "w");
    if (!f) return error = "can't write " + path, 1;
    write_init_data_file(f, aid);
    fclose(f);
    return 0;
}

static void list_into(const std::string& dir, const std::string& prefix, std::vector<std::string>& out) {
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    while (struct dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string path = dir + "/" + name;
        struct stat st;
        // lstat does not follow links, so a linked folder is listed like a file and never entered,
        // which keeps the walk finite.
        bool folder = lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        // Names are relative to the slot, with a slash after folders: "data/", then "data/x".
        out.push_back(prefix + name + (folder ? "/" : ""));
        if (folder) list_into(path, prefix + name + "/", out);
    }
    closedir(d);
}

std::vector<std::string> list_slot(const std::string& dir) {
    std::vector<std::string> out;
    list_into(dir, "", out);
    // readdir gives no fixed order; sorting makes two listings comparable.
    std::sort(out.begin(), out.end());
    return out;
}
