// The application's side of the services: files left in the slot and flags
// that the timer thread turns into notices for the client.
#include "runtime/services.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "runtime/filenames.h"
#include "runtime/runtime_state.h"
#include "runtime/slot_files.h"
#include "support/basics.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/str.h"

static RUNTIME_STATE& rs = runtime_state;

// The upload marker's name is built in a buffer of this size.
constexpr int UPLOAD_MARKER_SIZE = 256;

// A trickle that cannot be written is lost: the log says so, and no cut
// file is left for the client to collect later.
static int trickle_failed(int rc) {
    tamso_message("can't write %s: %s\n", TRICKLE_UP_FILE, strerror(errno));
    if (rc == ERR_WRITE) unlink(TRICKLE_UP_FILE);
    return rc;
}

int tamso_send_trickle_up(const char* variety, const char* text) {
    FILE* f = tamso_fopen(TRICKLE_UP_FILE, "wb");
    if (!f) return trickle_failed(ERR_FOPEN);
    bool whole = fprintf(f, "<variety>%s</variety>\n", variety) >= 0;
    size_t n = strlen(text);
    if (n && fwrite(text, 1, n, f) != n) whole = false;
    // The data reaches the file only when it is flushed: a full disk shows
    // here, and the client must not be sent to collect a cut message.
    if (fclose(f) != 0) whole = false;
    if (!whole) return trickle_failed(ERR_WRITE);
    rs.have_new_trickle_up = true;
    return 0;
}

bool tamso_receive_trickle_down(char* buf, int len) {
    rs.watch_trickle_down = true;
    // Cleared before the listing, so an announcement that arrives while we
    // list is kept for the next call instead of being wiped out.
    if (!rs.have_trickle_down.exchange(false)) return false;
    char path[4096];
    make_absolute_path("", path);
    DIR_HANDLE dir = open_dir(path);
    std::string name;
    bool found = false;
    while (next_visible_dir_entry(dir, name)) {
        if (name.find("trickle_down") == std::string::npos) continue;
        strlcpy(buf, name.c_str(), len > 0 ? len : 0);
        found = true;
        break;
    }
    close_dir(dir);
    // The file stays until the application removes it, so look again next time.
    if (found) rs.have_trickle_down = true;
    return found;
}

int tamso_upload_file(const std::string& name) {
    std::string physical;
    int retval = tamso_resolve_filename(name.c_str(), physical);
    if (retval) return retval;
    char marker[UPLOAD_MARKER_SIZE];
    // A cut name would ask the client for a different file.
    if (snprintf(marker, sizeof marker, "tamso_ufr_%s", name.c_str()) >= (int)sizeof marker) {
        return ERR_INVALID_PARAM;
    }
    FILE* f = tamso_fopen(marker, "w");
    if (!f) return ERR_FOPEN;
    rs.have_new_upload_file = true;
    fclose(f);
    rs.watch_trickle_down = true;
    return 0;
}

int tamso_upload_status(const std::string& name) {
    std::lock_guard<std::mutex> lock(rs.services_lock);
    for (const UPLOAD_STATUS& entry : rs.upload_status) {
        if (entry.name == name) return entry.status;
    }
    return ERR_NOT_FOUND;
}

void tamso_request_network() {
    rs.want_network = true;
    rs.have_network = false;
}

int tamso_network_pending() {
    return rs.have_network ? 0 : 1;
}

void tamso_release_network() {
    rs.want_network = false;
}

void tamso_set_network_usage(double sent, double received) {
    rs.bytes_sent = sent;
    rs.bytes_received = received;
}

void tamso_register_timer_callback(void (*callback)()) {
    rs.timer_callback = callback;
}

static int set_graphics_text(char* field, bool& pending, const char* text) {
    if (rs.standalone) return 1;
    std::lock_guard<std::mutex> lock(rs.services_lock);
    strlcpy(field, text, GRAPHICS_TEXT_SIZE);
    pending = true;
    return (int)strlen(text);
}

int tamso_set_web_graphics_url(const char* url) {
    return set_graphics_text(rs.web_graphics_url, rs.web_graphics_url_pending, url);
}

int tamso_set_remote_desktop_addr(const char* addr) {
    return set_graphics_text(rs.remote_desktop_addr, rs.remote_desktop_addr_pending, addr);
}
