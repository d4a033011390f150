// The small services an application gets besides status and control:
// trickle messages both ways, upload requests and their outcomes, network
// access, traffic figures, a once-a-second callback on the timer thread and
// the graphics addresses handed to the client. The application leaves a
// file or sets a flag; the timer thread tells the client.
#pragma once

#include <string>

// Writes "trickle_up.xml" (replacing an uncollected one) for the client to
// collect: 0, ERR_FOPEN, or ERR_WRITE when the file could not be written
// whole, in which case the client is not told.
int tamso_send_trickle_up(const char* variety, const char* text);
// True with the name of a waiting trickle-down file in buf (at most len - 1
// characters). The file stays until the application removes it.
bool tamso_receive_trickle_down(char* buf, int len);

// Leaves the marker "tamso_ufr_" + name for the client: 0, ERR_FOPEN, the
// error of resolving the name, or ERR_INVALID_PARAM for a name too long
// for the marker.
int tamso_upload_file(const std::string& name);
// The status the client reported for name, or ERR_NOT_FOUND.
int tamso_upload_status(const std::string& name);

void tamso_request_network();
// 1 while network access is not granted, 0 once it is.
int tamso_network_pending();
void tamso_release_network();
// Bytes sent and received, reported in the timer's status message.
void tamso_set_network_usage(double sent, double received);

// Runs on the timer thread once a second; null removes it.
void tamso_register_timer_callback(void (*callback)());

// Standalone: 1 and nothing stored. Otherwise the text (cut to 255
// characters) goes to the client a second later, and the result is the
// length of the given text.
int tamso_set_web_graphics_url(const char* url);
int tamso_set_remote_desktop_addr(const char* addr);
