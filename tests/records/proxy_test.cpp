/*
 * Parses proxy records from text and checks the fields, the derived flags and the text written
 * back. Two entry points read the same element: parse leaves the use flags to the document, while
 * parse_config also turns on what the named servers and users imply. Whether a proxy is present is
 * decided at the end of a successful parse, so a truncated document can leave names filled in on a
 * record that is not present.
 */
#include "records/proxy.h"

#include <gtest/gtest.h>

#include <string>

#include "support/errors.h"
#include "tests/records/record_io.h"

namespace {

// The config flag picks the entry point, so one document can be run through both and the flags
// compared.
int parse_proxy(PROXY_INFO& proxy, const std::string& text, bool config = false) {
    return parse_text(text, [&](XML_SCANNER& xp) {
        return config ? proxy.parse_config(xp) : proxy.parse(xp);
    });
}

std::string write_proxy(const PROXY_INFO& proxy) {
    return write_text([&](IO_STREAM& out) { proxy.write(out); });
}

const char* http_only =
    "<proxy_info><http_server_name>proxy.lan</http_server_name>"
    "<http_server_port>8080</http_server_port></proxy_info>";

TEST(ProxyInfo, RoundTripMatchesFixture) {
    PROXY_INFO proxy;
    ASSERT_EQ(0, parse_proxy(proxy, read_fixture("records/proxy_in.xml")));
    EXPECT_TRUE(proxy.present);
    EXPECT_STREQ("", proxy.autodetect_server_name);  // never read
    EXPECT_EQ(read_fixture("records/proxy_out.xml"), write_proxy(proxy));
}

TEST(ProxyInfo, ServerAloneDoesNotTurnTheProxyOn) {
    PROXY_INFO proxy;
    ASSERT_EQ(0, parse_proxy(proxy, http_only));
    EXPECT_TRUE(proxy.present);
    EXPECT_FALSE(proxy.use_http_proxy);
    EXPECT_EQ(8080, proxy.http_server_port);
    EXPECT_EQ(0, proxy.socks_server_port);  // the parse zeroes, it does not clear
    EXPECT_EQ(std::string::npos, write_proxy(proxy).find("use_http_proxy"));

    // The same text through parse_config turns on the HTTP proxy because its server is named.
    // SOCKS and authentication stay off, since no SOCKS server and no user name is given.
    PROXY_INFO config;
    ASSERT_EQ(0, parse_proxy(config, http_only, true));
    EXPECT_TRUE(config.use_http_proxy);
    EXPECT_FALSE(config.use_socks_proxy);
    EXPECT_FALSE(config.use_http_auth);
    EXPECT_NE(std::string::npos, write_proxy(config).find("    <use_http_proxy/>\n"));
}

// A user name alone is enough for http_auth, even with no HTTP server named; the proxy itself
// still needs the server name.
TEST(ProxyInfo, ParseConfigTurnsOnEveryNamedProxy) {
    PROXY_INFO proxy;
    ASSERT_EQ(0, parse_proxy(proxy,
                             "<proxy_info><socks_server_name>s</socks_server_name>"
                             "<http_user_name>u</http_user_name></proxy_info>",
                             true));
    EXPECT_TRUE(proxy.use_socks_proxy);
    EXPECT_TRUE(proxy.use_http_auth);
    EXPECT_FALSE(proxy.use_http_proxy);
}

// A no_proxy list does not count as a proxy. The port is 0 here because a parse starts ports at
// zero, while clear sets them to 80.
TEST(ProxyInfo, WithoutServerNameIsNotPresent) {
    PROXY_INFO proxy;
    ASSERT_EQ(0, parse_proxy(proxy, "<proxy_info><no_proxy>x</no_proxy></proxy_info>"));
    EXPECT_FALSE(proxy.present);
    EXPECT_EQ(0, proxy.http_server_port);
}

// No use flag and no autodetect element is written for a cleared record, but server names, user
// names and passwords appear even without text.
TEST(ProxyInfo, ClearedRecordWritesPorts80) {
    PROXY_INFO proxy;
    proxy.clear();
    EXPECT_EQ(
        "<proxy_info>\n"
        "    <socks_server_name></socks_server_name>\n"
        "    <socks_server_port>80</socks_server_port>\n"
        "    <http_server_name></http_server_name>\n"
        "    <http_server_port>80</http_server_port>\n"
        "    <socks5_user_name></socks5_user_name>\n"
        "    <socks5_user_passwd></socks5_user_passwd>\n"
        "    <http_user_name></http_user_name>\n"
        "    <http_user_passwd></http_user_passwd>\n"
        "    <no_proxy></no_proxy>\n"
        "</proxy_info>\n",
        write_proxy(proxy));
    EXPECT_EQ(80, proxy.autodetect_port);
}

// The server name is what brings in the three autodetect elements. The port is not set here, so
// its 80 comes from clear.
TEST(ProxyInfo, AutodetectWrittenOnlyWithServerName) {
    PROXY_INFO proxy;
    proxy.clear();
    strcpy(proxy.autodetect_server_name, "wpad.lan");
    proxy.autodetect_protocol = 2;
    std::string text = write_proxy(proxy);
    EXPECT_NE(std::string::npos,
              text.find("    <no_proxy></no_proxy>\n"
                        "    <autodetect_protocol>2</autodetect_protocol>\n"
                        "    <autodetect_server_name>wpad.lan</autodetect_server_name>\n"
                        "    <autodetect_port>80</autodetect_port>\n"
                        "</proxy_info>\n"));
}

// Fields are filled as they are read and are not rolled back on failure. A caller has to go by the
// status or present, not by a name being there.
TEST(ProxyInfo, TruncatedElementFailsAndIsNotPresent) {
    PROXY_INFO proxy;
    EXPECT_EQ(ERR_XML_SYNTAX, parse_proxy(proxy, "<proxy_info><http_server_name>p</http_server_name>"));
    EXPECT_STREQ("p", proxy.http_server_name);
    EXPECT_FALSE(proxy.present);
}

}  // namespace
