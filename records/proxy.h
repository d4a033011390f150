// The client's HTTP and SOCKS proxy settings, carried in init_data.xml so
// that a job making its own connections can use them too. We use none of
// the values ourselves.
#pragma once

#include "support/xml.h"

struct PROXY_INFO {
    bool present = false;  // not in XML: a server name was given
    bool use_http_proxy = false;
    bool use_http_auth = false;
    char http_server_name[256] = {};
    int http_server_port = 0;
    char http_user_name[256] = {};
    char http_user_passwd[256] = {};
    bool use_socks_proxy = false;
    char socks_server_name[256] = {};
    int socks_server_port = 0;
    char socks5_user_name[256] = {};
    char socks5_user_passwd[256] = {};
    char no_proxy[256] = {};
    int autodetect_protocol = 0;  // never read from XML
    char autodetect_server_name[256] = {};
    int autodetect_port = 0;

    // Defaults: ports 80, everything else empty.
    void clear();
    // Just past <proxy_info>. Starts from a zeroed record (ports 0, not 80);
    // 0, or ERR_XML_SYNTAX when the element never ends.
    int parse(XML_SCANNER& xp);
    // parse, then turn on each proxy whose server (or user) is named.
    int parse_config(XML_SCANNER& xp);
    int write(IO_STREAM& out) const;
};
