/*
 * Turns a proxy settings record into XML and back. Reading starts from a blank record and fills it
 * element by element until the closing tag, where the present flag is worked out from the server
 * names; the config variant then derives the use flags from the names it finds. Writing leaves out
 * present, since the next read computes it again.
 */
#include "records/proxy.h"

#include "support/errors.h"

void PROXY_INFO::clear() {
    *this = PROXY_INFO();
    // The reset leaves the ports at 0, so these must come after it.
    http_server_port = 80;
    socks_server_port = 80;
    autodetect_port = 80;
}

// Earlier contents are lost even when this fails; the record then keeps whatever was read before
// the input ended, with present still false.
int PROXY_INFO::parse(XML_SCANNER& xp) {
    *this = PROXY_INFO();
    while (!xp.get_tag()) {
        if (!xp.is_tag) continue;
        if (xp.tag_is("/proxy_info")) {
            // Settled at the closing tag because the names may come in any order; a port or user
            // name alone does not count.
            present = http_server_name[0] || socks_server_name[0];
            return 0;
        }
        // An element that none of these calls claims is passed over and the loop goes on.
        if (xp.parse_bool("use_http_proxy", use_http_proxy)) continue;
        if (xp.parse_bool("use_socks_proxy", use_socks_proxy)) continue;
        if (xp.parse_bool("use_http_auth", use_http_auth)) continue;
        if (xp.parse_str("socks_server_name", socks_server_name, sizeof socks_server_name)) continue;
        if (xp.parse_int("socks_server_port", socks_server_port)) continue;
        if (xp.parse_str("http_server_name", http_server_name, sizeof http_server_name)) continue;
        if (xp.parse_int("http_server_port", http_server_port)) continue;
        if (xp.parse_str("socks5_user_name", socks5_user_name, sizeof socks5_user_name)) continue;
        if (xp.parse_str("socks5_user_passwd", socks5_user_passwd, sizeof socks5_user_passwd)) continue;
        if (xp.parse_str("http_user_name", http_user_name, sizeof http_user_name)) continue;
        if (xp.parse_str("http_user_passwd", http_user_passwd, sizeof http_user_passwd)) continue;
        if (xp.parse_str("no_proxy", no_proxy, sizeof no_proxy)) continue;
    }
    return ERR_XML_SYNTAX;
}

int PROXY_INFO::parse_config(XML_SCANNER& xp) {
    int retval = parse(xp);
    if (retval) return retval;
    // Flags are only turned on here: one that parse set stays set without a name.
    if (http_server_name[0]) use_http_proxy = true;
    if (socks_server_name[0]) use_socks_proxy = true;
    if (http_user_name[0]) use_http_auth = true;
    return 0;
}

int PROXY_INFO::write(IO_STREAM& out) const {
    // Eight times the 256-byte fields, as escaping can lengthen the text.
    char s5un[2048], s5up[2048], hun[2048], hup[2048];
    escape_xml_text(socks5_user_name, s5un, sizeof s5un);
    escape_xml_text(socks5_user_passwd, s5up, sizeof s5up);
    escape_xml_text(http_user_name, hun, sizeof hun);
    escape_xml_text(http_user_passwd, hup, sizeof hup);
    // A flag that is off is left out altogether, which parse reads as false because it starts from
    // a blank record.
    out.printf(
        "<proxy_info>\n"
        "%s%s%s"
        "    <socks_server_name>%s</socks_server_name>\n"
        "    <socks_server_port>%d</socks_server_port>\n"
        "    <http_server_name>%s</http_server_name>\n"
        "    <http_server_port>%d</http_server_port>\n"
        "    <socks5_user_name>%s</socks5_user_name>\n"
        "    <socks5_user_passwd>%s</socks5_user_passwd>\n"
        "    <http_user_name>%s</http_user_name>\n"
        "    <http_user_passwd>%s</http_user_passwd>\n"
        "    <no_proxy>%s</no_proxy>\n",
        use_http_proxy ? "    <use_http_proxy/>\n" : "",
        use_socks_proxy ? "    <use_socks_proxy/>\n" : "",
        use_http_auth ? "    <use_http_auth/>\n" : "",
        socks_server_name, socks_server_port, http_server_name, http_server_port,
        s5un, s5up, hun, hup, no_proxy);
    if (autodetect_server_name[0]) {
        out.printf(
            "    <autodetect_protocol>%d</autodetect_protocol>\n"
            "    <autodetect_server_name>%s</autodetect_server_name>\n"
            "    <autodetect_port>%d</autodetect_port>\n",
            autodetect_protocol, autodetect_server_name, autodetect_port);
    }
    out.printf("</proxy_info>\n");
    return 0;
}
