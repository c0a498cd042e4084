/*
 * Derives dialable multiaddresses for the server's IPFS node from the server URL, the node's peer
 * id and its WebSocket port. bootstrap_list cuts the host out of the URL, has it resolved through
 * the Resolver it is given, and builds the addresses from the result; taking the resolver as a
 * parameter lets callers replace the blocking lookup. is_port decides whether a colon splits off a
 * port.
 */
#include "net/bootstrap.hpp"

#include <p2p/crypto/peer_id.hpp>

#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <set>

namespace net {

namespace {

// An optional single "+", then decimal digits, at most 65535.
bool is_port(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return false;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        // The limit is tested after every digit, so value stays far below overflow however long
        // the text: "99999" fails at its fifth digit.
        value = value * 10 + unsigned(c - '0');
        if (value > 65535) return false;
    }
    return true;
}

}  // namespace

Resolver system_resolver() {
    return [](const std::string& host) -> std::expected<std::vector<boost::asio::ip::address>, std::string> {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        // Without a socket type getaddrinfo may list an address once per type.
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (int rc = ::getaddrinfo(host.c_str(), "0", &hints, &found); rc != 0) return std::unexpected(gai_strerror(rc));
        std::vector<boost::asio::ip::address> out;
        for (addrinfo* ai = found; ai; ai = ai->ai_next) {
            if (ai->ai_family == AF_INET) {
                const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
                boost::asio::ip::address_v4::bytes_type b;
                std::memcpy(b.data(), &sin->sin_addr, 4);
                out.emplace_back(boost::asio::ip::address_v4(b));
            } else if (ai->ai_family == AF_INET6) {
                const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
                boost::asio::ip::address_v6::bytes_type b;
                std::memcpy(b.data(), &sin6->sin6_addr, 16);
                out.emplace_back(boost::asio::ip::address_v6(b, sin6->sin6_scope_id));
            }
        }
        ::freeaddrinfo(found);
        return out;
    };
}

std::expected<std::vector<std::string>, std::string> bootstrap_list(std::string_view url, std::string_view peer_id,
                                                                    std::uint16_t ws_port, const Resolver& resolve) {
    std::vector<std::string> list;
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return list;
    // The peer id goes into every address: one that does not parse would make them all garbage.
    if (auto parsed = p2p::crypto::PeerId::parse(peer_id); !parsed)
        return std::unexpected("IPFS ピア ID を解釈できません: " + std::string(peer_id));

    std::string_view rest = url.substr(scheme_end + 3);
    std::string_view host_port = rest.substr(0, rest.find('/'));
    std::string_view host = host_port;
    // For "host:8080" the tail after the last colon is a port and is cut. For "[::1]" the tail is
    // "1]", which is not, so the literal stays whole for the next step.
    if (auto colon = host_port.rfind(':'); colon != std::string_view::npos && is_port(host_port.substr(colon + 1)))
        host = host_port.substr(0, colon);
    // "[::1]" is how a URL writes an IPv6 literal; the resolver wants it bare.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

    const bool secure = url.starts_with("wss://");
    const std::string suffix = secure ? "/wss" : "/ws";
    const std::string peer(peer_id);
    const std::string port = std::to_string(ws_port);

    auto addresses = resolve(std::string(host));
    // A failed lookup is not an error for the caller: the name itself goes into one /dns4 address,
    // leaving the lookup to whoever dials.
    if (!addresses || addresses->empty()) {
        list.push_back("/dns4/" + std::string(host) + "/tcp/" + port + suffix + "/p2p/" + peer);
        return list;
    }
    std::set<boost::asio::ip::address> seen;
    for (const auto& address : *addresses) {
        // The set filters repeats while the list keeps the resolver's order.
        if (!seen.insert(address).second) continue;
        const std::string base = (address.is_v4() ? "/ip4/" : "/ip6/") + address.to_string();
        list.push_back(base + "/tcp/4001/p2p/" + peer);
        // Two resolved addresses give four entries with ws, a direct TCP one and a WebSocket one
        // each, and two entries with wss, where this line adds nothing.
        if (!secure) list.push_back(base + "/tcp/" + port + suffix + "/p2p/" + peer);
    }
    return list;
}

}  // namespace net
