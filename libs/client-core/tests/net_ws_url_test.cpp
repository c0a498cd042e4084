/*
 * Checks parse_ws_url with two tables: URLs that it must split into the parts of a connection, and
 * texts that it must refuse with an exact error message. Both tests run row by row and name the
 * current URL in a failure, so a new case needs only a new row.
 */
#include "client_core/net/ws_url.hpp"

#include <gtest/gtest.h>

using client_core::net::parse_ws_url;

TEST(WsUrl, SplitsWhatAConnectionNeeds) {
    struct Row {
        const char* url;
        bool tls;
        const char* host;
        bool ip;
        const char* port;
        // Keeps the IPv6 brackets that host drops, and a port only if the URL gives one:
        // "[::1]:9000" against "::1".
        const char* host_header;
        // Starts with a slash even without a path and loses the fragment: "?x=y" becomes "/?x=y".
        const char* target;
    };
    const Row rows[] = {
        {"ws://127.0.0.1:8080/ws", false, "127.0.0.1", true, "8080", "127.0.0.1:8080", "/ws"},
        {"ws://localhost/ws", false, "localhost", false, "80", "localhost", "/ws"},
        {"wss://space.example.org/ws?room=1#top", true, "space.example.org", false, "443", "space.example.org",
         "/ws?room=1"},
        {"WSS://Space.Example.org:8443", true, "Space.Example.org", false, "8443", "Space.Example.org:8443", "/"},
        {"ws://[::1]:9000/ws", false, "::1", true, "9000", "[::1]:9000", "/ws"},
        {"wss://[2001:db8::2]/", true, "2001:db8::2", true, "443", "[2001:db8::2]", "/"},
        {"ws://user:secret@host:81?x=y", false, "host", false, "81", "host:81", "/?x=y"},
        {"ws://host:/p", false, "host", false, "80", "host", "/p"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.url);
        auto url = parse_ws_url(row.url);
        // Must stop the test on failure, since the lines below dereference the result.
        ASSERT_TRUE(url) << url.error();
        EXPECT_EQ(url->tls, row.tls);
        EXPECT_EQ(url->host, row.host);
        EXPECT_EQ(url->host_is_ip, row.ip);
        EXPECT_EQ(url->port, row.port);
        EXPECT_EQ(url->host_header, row.host_header);
        EXPECT_EQ(url->target, row.target);
    }
}

TEST(WsUrl, RefusesWhatCannotBeConnected) {
    const std::pair<const char*, const char*> rows[] = {
        {"http://127.0.0.1:8080/ws", "unsupported scheme `http`"},
        {"127.0.0.1:8080", "no scheme"},
        {"ws:///ws", "empty host"},
        {"ws://[::1/ws", "unclosed IPv6 address"},
        {"ws://[::1]x/ws", "bad character after IPv6 address"},
        {"ws://[zz::1]/ws", "bad IPv6 address"},
        {"ws://host:65536/", "bad port"},
        {"ws://host:12a/", "bad port"},
        {"ws://ho st/", "bad host"},
    };
    for (const auto& [text, error] : rows) {
        SCOPED_TRACE(text);
        auto url = parse_ws_url(text);
        ASSERT_FALSE(url);
        EXPECT_EQ(url.error(), error);
    }
}
