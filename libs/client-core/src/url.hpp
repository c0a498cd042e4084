#pragma once
// The part of the WHATWG URL standard that deriving an origin needs: the scheme, host and port of
// an absolute URL (no base URL). Paths, queries, fragments and credentials are skipped over.
//
// Domains are ASCII only: a host that is not ASCII after percent-decoding fails to parse, because
// its IDNA mapping is not implemented here.

#include <cstdint>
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

}  // namespace client_core::url
