#pragma once
// The parts of a WebSocket URL that a connection needs.

#include <expected>
#include <string>
#include <string_view>

namespace client_core::net {

struct WsUrl {
    bool tls = false;          // "wss"
    std::string host;          // for resolving and certificate checks: IPv6 literals without brackets
    bool host_is_ip = false;   // an IPv4 or IPv6 literal: no SNI
    std::string port;          // explicit, or 80 / 443
    std::string host_header;   // as written in the URL (brackets kept), with ":port" when one was given
    std::string target;        // path and query; "/" when the URL has no path
};

// Accepts "ws" and "wss" (any letter case), an optional user-info part (ignored), a reg-name,
// IPv4 or bracketed IPv6 host, an optional port 0-65535, and drops any fragment.
std::expected<WsUrl, std::string> parse_ws_url(std::string_view url);

}  // namespace client_core::net
