#pragma once
// Host names inside multiaddresses are resolved by the node itself (c-ares), through the resolver
// it is configured with, never through the system's resolver configuration.

#include "p2p/error.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <string>
#include <vector>

namespace p2p::transport {

enum class AddressFamily { any, v4, v6 };

enum class dns_error {
    no_resolver = 1,
    bad_resolver_address,  // address
    cannot_resolve,        // name, c-ares's text
    no_address,            // name
};

// Not an aggregate (hence the declared constructor): g++ 12 frees an aggregate temporary with
// default member initializers twice when it is built inside a co_await expression.
struct DnsConfig {
    DnsConfig() = default;
    std::string server = "1.1.1.1";  // a public resolver by default
    std::uint16_t port = 53;
    std::chrono::milliseconds timeout{5000};
};

// Blocking: call it on a thread that may wait.
Result<std::vector<boost::asio::ip::tcp::endpoint>> resolve_blocking(const DnsConfig& config,
                                                                         const std::string& host,
                                                                         std::uint16_t port, AddressFamily family);

}  // namespace p2p::transport

P2P_ERROR_ENUM(p2p::transport, dns_error)
