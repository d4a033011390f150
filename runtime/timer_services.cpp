// The services' share of the timer thread's work: the client's trickle-down
// and upload-status announcements, the notices for new trickle-up files and
// upload requests, the application's callback and the graphics addresses.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/runtime_state.h"
#include "runtime/slot_files.h"
#include "support/basics.h"
#include "support/files.h"
#include "support/str.h"

static RUNTIME_STATE& rs = runtime_state;

// The text after "<status>": a whole 32-bit number in decimal, 0x-hex or
// 0-octal. Text without digits is no status, not a success.
static bool parse_status(const char* text, int& status) {
    char* end;
    errno = 0;
    long value = strtol(text, &end, 0);
    if (errno || end == text || value < INT_MIN || value > INT_MAX) return false;
    status = (int)value;
    return true;
}

// One directory entry; only "tamso_ufs_" files concern us.
static void read_upload_status(const std::string& entry) {
    char name[256];
    strlcpy(name, entry.c_str(), sizeof name);
    if (strncmp(name, UPLOAD_STATUS_PREFIX, strlen(UPLOAD_STATUS_PREFIX)) != 0) return;
    FILE* f = tamso_fopen(name, "r");
    if (!f) {
        tamso_message("handle_file_upload_status: can't open %s\n", name);
        return;
    }
    char line[256];
    bool got_line = fgets(line, sizeof line, f) != nullptr;
    fclose(f);
    const char* tag = got_line ? strstr(line, "<status>") : nullptr;
    int status;
    if (tag && parse_status(tag + strlen("<status>"), status)) {
        std::lock_guard<std::mutex> lock(rs.services_lock);
        rs.upload_status.push_back({name + strlen(UPLOAD_STATUS_PREFIX), status});
        return;
    }
    tamso_message("handle_upload_file_status: can't parse %s\n", got_line ? line : name);
}

// The client leaves the files in place, so each announcement appends the
// outcomes again; a search finds the first.
static void handle_upload_file_status() {
    char path[4096];
    make_absolute_path("", path);
    DIR_HANDLE dir = open_dir(path);
    std::string entry;
    while (next_visible_dir_entry(dir, entry)) read_upload_status(entry);
    close_dir(dir);
}

void timer_services_tick(CLIENT_SHM& shm) {
    if (!rs.watch_trickle_down) return;
    char msg[SHM_CHANNEL_SIZE];
    if (!shm.trickle_down.take(msg)) return;
    if (strstr(msg, "<have_trickle_down/>")) rs.have_trickle_down = true;
    if (strstr(msg, "<upload_file_status/>")) handle_upload_file_status();
}

// Standalone, the flags simply stay set. They are cleared before the post,
// so one the application sets meanwhile is never lost, and restored when
// the channel is still full.
static void post_trickle_up_notice() {
    if (!rs.shm) return;
    bool trickle = rs.have_new_trickle_up.exchange(false);
    bool upload = rs.have_new_upload_file.exchange(false);
    if (!trickle && !upload) return;
    char msg[SHM_CHANNEL_SIZE] = "";
    if (trickle) strlcat(msg, "<have_new_trickle_up/>\n", sizeof msg);
    if (upload) strlcat(msg, "<have_new_upload_file/>\n", sizeof msg);
    if (rs.shm->trickle_up.post(msg)) return;
    if (trickle) rs.have_new_trickle_up = true;
    if (upload) rs.have_new_upload_file = true;
}

// Caller holds services_lock. The channel carries one text at a time, so a
// second one waits until the client has taken the first.
static void post_graphics_text(bool& pending, const char* format, const char* text) {
    if (!pending) return;
    char msg[SHM_CHANNEL_SIZE];
    snprintf(msg, sizeof msg, format, text);
    if (rs.shm->graphics_info.post(msg)) pending = false;
}

static void post_graphics_info() {
    if (!rs.shm) return;
    std::lock_guard<std::mutex> lock(rs.services_lock);
    post_graphics_text(rs.web_graphics_url_pending, "<web_graphics_url>%s</web_graphics_url>",
                       rs.web_graphics_url);
    post_graphics_text(rs.remote_desktop_addr_pending,
                       "<remote_desktop_addr>%s</remote_desktop_addr>", rs.remote_desktop_addr);
}

void timer_services_second() {
    post_trickle_up_notice();
    if (void (*callback)() = rs.timer_callback) callback();
    post_graphics_info();
}
