#pragma once
// Multiaddresses in text ("/ip4/127.0.0.1/tcp/4001/p2p/12D3KooW...") and binary form
// (varint protocol code, then the value: fixed size or varint-length-prefixed).

#include "p2p/multiformats/multihash.hpp"

#include <optional>

namespace p2p::multiformats {

enum class Protocol : std::uint32_t {
    ip4 = 4,
    tcp = 6,
    dns = 53,
    dns4 = 54,
    dns6 = 55,
    dnsaddr = 56,
    ip6 = 41,
    udp = 273,
    p2p = 421,  // text name "p2p"; the old name "ipfs" is read as well
    tls = 448,
    sni = 449,
    quic_v1 = 461,
    ws = 477,
    wss = 478,
};

std::string_view protocol_name(Protocol p);

struct Component {
    Protocol protocol;
    Bytes value;  // binary value: 4 or 16 address bytes, 2 port bytes (big endian), UTF-8 name, multihash

    // The value in text form ("127.0.0.1", "4001", "example.com", base58btc peer id); empty if none.
    std::string value_text() const;
    std::uint16_t port() const;                 // tcp and udp
    std::string_view name() const;              // dns, dns4, dns6, dnsaddr, sni
    Result<Multihash> peer_hash() const;    // p2p

    friend bool operator==(const Component&, const Component&) = default;
};

// Room for two host names of 253 characters and every other component we know; longer texts
// are refused before they are read.
inline constexpr std::size_t max_multiaddr_text = 1024;

class Multiaddr {
public:
    static Result<Multiaddr> parse(std::string_view text);
    static Result<Multiaddr> from_bytes(ByteView bytes);
    static Result<Multiaddr> create(std::vector<Component> components);

    const std::vector<Component>& components() const { return components_; }
    std::string to_string() const;
    Bytes to_bytes() const;

    // The peer named by a final /p2p component, if there is one.
    std::optional<Multihash> peer() const;
    // A copy without a final /p2p component.
    Multiaddr without_peer() const;
    // A copy with c appended, checked like create.
    Result<Multiaddr> with(Component c) const;

    friend bool operator==(const Multiaddr&, const Multiaddr&) = default;

private:
    explicit Multiaddr(std::vector<Component> c) : components_(std::move(c)) {}
    std::vector<Component> components_;
};

}  // namespace p2p::multiformats
