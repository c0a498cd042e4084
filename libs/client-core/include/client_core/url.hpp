#pragma once
// URLs of the space server: its origin, and the target that a connection to it opens.
//
//   auto target = client_core::url::parse_target("wss://space.example/ws");  // host, port, Host header, path
//   std::optional<std::string> media = client_core::url::http_origin("wss://space.example/ws");  // "https://space.example"
//
// `parse`, `set_scheme` and `origin` follow the WHATWG URL standard for an absolute URL (no base
// URL) as far as deriving an origin needs: the scheme, host and port; paths, queries, fragments and
// credentials are skipped over. Domains are ASCII only: a host that is not ASCII after
// percent-decoding fails to parse, because its IDNA mapping is not implemented here.
//
// `parse_target` is stricter and keeps the text as written: it is what a socket, a TLS server name
// check and a Host header are made from.

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace client_core::url {

struct Url {
    std::string scheme;               // lower case
    std::optional<std::string> host;  // serialised: IPv4 dotted, IPv6 in brackets, domain lower case
    std::optional<std::uint16_t> port;  // absent when omitted or equal to the scheme's default
};

std::optional<Url> parse(std::string_view input);

// The standard's scheme setter for a special scheme such as "http": false when the standard refuses
// the change (from a scheme that is not special, or from "file" with an empty host).
bool set_scheme(Url& url, std::string_view scheme);

// The ASCII serialisation of the URL's origin; "null" when the origin is opaque.
std::string origin(const Url& url);

// The HTTP origin of a server URL: the origin after the scheme setter to "https" for "wss" and
// "https", to "http" otherwise; none when the text is no URL.
std::optional<std::string> http_origin(std::string_view server);

// What opening a connection to a "ws", "wss", "http" or "https" URL needs.
struct Target {
    bool tls = false;          // "wss" or "https"
    std::string host;          // for resolving and certificate checks: IPv6 literals without brackets
    bool host_is_ip = false;   // an IPv4 or IPv6 literal: no SNI
    std::string port;          // explicit, or 80 / 443
    std::string host_header;   // as written in the URL (brackets kept), with ":port" when one was given
    std::string target;        // path and query; "/" when the URL has no path
};

// Accepts one of `schemes` (lower case; the URL's in any letter case), an optional user-info part
// (ignored), a reg-name, IPv4 or bracketed IPv6 host, an optional port 0-65535, and drops any
// fragment. The error names what is wrong ("no scheme", "unsupported scheme `ftp`", "empty host",
// "bad port", ...).
std::expected<Target, std::string> parse_target(std::string_view url,
                                                std::initializer_list<std::string_view> schemes = {"ws", "wss", "http",
                                                                                                   "https"});

}  // namespace client_core::url
