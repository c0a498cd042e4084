/*
 * Converts network addresses between slash-separated text, a compact byte form and a list of
 * components. A table gives each protocol a name and a kind, and the kind decides how a value is
 * read, checked, sized and written. parse, from_bytes and create each validate the components and
 * then pass through bounded, which applies the limit on text length. Component values are held in
 * their byte form, so to_bytes copies them and to_string formats them.
 */
#include "p2p/multiformats/multiaddr.hpp"

#include "p2p/crypto/peer_id.hpp"
#include "p2p/multiformats/cid.hpp"
#include "p2p/multiformats/varint.hpp"

#include <arpa/inet.h>

#include <charconv>

namespace p2p::multiformats {
namespace {

// The shape of a protocol's value. none means that no value follows the name; name and peer have
// variable length and carry a length prefix in bytes, the others have a fixed size.
enum class Kind { none, ip4, ip6, port, name, peer };

struct ProtocolInfo {
    Protocol protocol;
    std::string_view name;
    Kind kind;
};

// The lookups by name and by code both scan this table, so a protocol without a row here is
// refused in text and in bytes.
constexpr ProtocolInfo protocols[] = {
    {Protocol::ip4, "ip4", Kind::ip4},         {Protocol::tcp, "tcp", Kind::port},
    {Protocol::dns, "dns", Kind::name},        {Protocol::dns4, "dns4", Kind::name},
    {Protocol::dns6, "dns6", Kind::name},      {Protocol::dnsaddr, "dnsaddr", Kind::name},
    {Protocol::ip6, "ip6", Kind::ip6},         {Protocol::udp, "udp", Kind::port},
    {Protocol::p2p, "p2p", Kind::peer},        {Protocol::tls, "tls", Kind::none},
    {Protocol::sni, "sni", Kind::name},        {Protocol::quic_v1, "quic-v1", Kind::none},
    {Protocol::ws, "ws", Kind::none},          {Protocol::wss, "wss", Kind::none},
};

const ProtocolInfo* by_code(std::uint64_t code) {
    for (const auto& p : protocols)
        if (std::uint64_t(p.protocol) == code) return &p;
    return nullptr;
}

const ProtocolInfo* by_name(std::string_view name) {
    // An alias for reading only: "/ipfs/Qm..." is stored as p2p and written back as "/p2p/Qm...".
    if (name == "ipfs") name = "p2p";
    for (const auto& p : protocols)
        if (p.name == name) return &p;
    return nullptr;
}

// Dereferences the lookup unchecked, so the protocol must be in the table. Components inside a
// Multiaddr meet this because they were looked up before being stored; a Component filled in by
// hand has to meet it too.
const ProtocolInfo& info(Protocol p) { return *by_code(std::uint64_t(p)); }

std::string quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

// Names end up between slashes in the text form, so a slash or an empty name cannot round-trip.
bool valid_name(ByteView v) {
    if (v.empty()) return false;
    for (auto c : v)
        if (c == '/' || c == 0) return false;
    return true;
}

// A peer id's multihash, held to the rules of peer ids in both forms, so that a value read from
// bytes writes as text that reads back.
Result<void> check_peer(ByteView value) {
    auto mh = Multihash::parse(value);
    if (!mh) return std::unexpected(mh.error());
    // from_multihash fails for one reason, an embedded key over the limit, so its error can be
    // replaced by this one.
    if (!crypto::PeerId::from_multihash(std::move(*mh)))
        return std::unexpected(Error(multiformats_error::inline_key_too_long, {std::to_string(crypto::max_inline_key_length)}));
    return {};
}

Result<Bytes> value_from_text(const ProtocolInfo& p, std::string_view text) {
    // inet_pton needs a terminated string, while text is a slice of the whole address.
    const std::string s(text);
    switch (p.kind) {
    case Kind::none: return Bytes{};
    case Kind::ip4: {
        Bytes b(4);
        if (inet_pton(AF_INET, s.c_str(), b.data()) != 1)
            return std::unexpected(Error(multiformats_error::ip4_address, {quoted(text)}));
        return b;
    }
    case Kind::ip6: {
        Bytes b(16);
        if (inet_pton(AF_INET6, s.c_str(), b.data()) != 1)
            return std::unexpected(Error(multiformats_error::ip6_address, {quoted(text)}));
        return b;
    }
    case Kind::port: {
        unsigned port = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
        // from_chars takes no sign or leading space. "80x" fails because it stops before the end,
        // and "65536" parses but is out of range.
        if (text.empty() || ec != std::errc() || end != text.data() + text.size() || port > 65535)
            return std::unexpected(Error(multiformats_error::port, {std::string(p.name), quoted(text)}));
        // High byte first: port 4001 is 0x0fa1 and is stored as 0f a1.
        return Bytes{std::uint8_t(port >> 8), std::uint8_t(port & 0xff)};
    }
    case Kind::name: {
        Bytes b(text.begin(), text.end());
        if (!valid_name(b)) return std::unexpected(Error(multiformats_error::name, {std::string(p.name), quoted(text)}));
        return b;
    }
    case Kind::peer: {
        // base58btc multihash ("12D3KooW...", "Qm...") or a libp2p-key CIDv1.
        Result<Bytes> mh = std::unexpected(Error());
        // Comes before any decoding, and unlike the error below it does not repeat the overlong
        // text.
        if (text.size() > crypto::max_peer_id_text)
            return std::unexpected(Error(multiformats_error::peer_id_too_long, {std::to_string(crypto::max_peer_id_text)}));
        // The same choice by first character as in PeerId::parse.
        if (!text.empty() && (text[0] == '1' || text[0] == 'Q')) {
            mh = base_decode(Base::base58btc, text);
        } else {
            auto cid = Cid::parse(text);
            if (!cid) mh = std::unexpected(cid.error());
            else if (cid->codec() != Codec::libp2p_key) mh = std::unexpected(multiformats_error::not_libp2p_key);
            else mh = cid->hash().bytes();
        }
        // Either branch leaves multihash bytes or an error in mh, so the peer id rules are applied
        // in one place and any failure is wrapped once with the quoted text.
        if (mh) {
            if (auto ok = check_peer(*mh); !ok) mh = std::unexpected(ok.error());
        }
        if (!mh) return std::unexpected(Error(multiformats_error::peer_id, {quoted(text)}, mh.error()));
        return mh;
    }
    }
    return std::unexpected(multiformats_error::protocol_unsupported);
}

// Checks a value that arrived as bytes. Fixed sizes are settled by from_bytes and create
// beforehand, which leaves the content of names and peer ids.
Result<void> check_value(const ProtocolInfo& p, ByteView v) {
    switch (p.kind) {
    case Kind::none: return {};
    case Kind::ip4:
    case Kind::ip6:
    case Kind::port: return {};  // sizes are fixed by the reader
    case Kind::name:
        if (!valid_name(v)) return std::unexpected(Error(multiformats_error::name_in_bytes, {std::string(p.name)}));
        return {};
    case Kind::peer: {
        if (auto ok = check_peer(v); !ok) return std::unexpected(Error(multiformats_error::peer_id_in_bytes, {}, ok.error()));
        return {};
    }
    }
    return {};
}

Error too_long() { return Error(multiformats_error::multiaddr_too_long, {std::to_string(max_multiaddr_text)}); }

// The text bound holds for every form: an address read from bytes, built, or read from a text that
// writes longer (an IPv4-mapped IPv6 address), is refused when its text would pass it.
Result<Multiaddr> bounded(Multiaddr m) {
    if (m.to_string().size() > max_multiaddr_text) return std::unexpected(too_long());
    return m;
}

// SIZE_MAX marks a variable length. from_bytes, create and to_bytes all test for it, so a new kind
// of fixed size needs its own case here.
std::size_t fixed_size(Kind k) {
    switch (k) {
    case Kind::none: return 0;
    case Kind::ip4: return 4;
    case Kind::ip6: return 16;
    case Kind::port: return 2;
    default: return SIZE_MAX;  // varint length prefix
    }
}

}  // namespace

std::string_view protocol_name(Protocol p) { return info(p).name; }

std::string Component::value_text() const {
    switch (info(protocol).kind) {
    case Kind::none: return {};
    case Kind::ip4:
    case Kind::ip6: {
        char buf[INET6_ADDRSTRLEN];
        // The family follows from the length of the value, so the value must have the 4 or 16
        // bytes its protocol requires.
        const int af = value.size() == 4 ? AF_INET : AF_INET6;
        return inet_ntop(af, value.data(), buf, sizeof buf) ? std::string(buf) : std::string();
    }
    case Kind::port: return std::to_string(port());
    case Kind::name: return std::string(name());
    case Kind::peer: return base_encode(Base::base58btc, value);
    }
    return {};
}

// Gives 0 when the value is not two bytes long, so 0 can mean port zero or no port at all.
std::uint16_t Component::port() const {
    return value.size() == 2 ? std::uint16_t((value[0] << 8) | value[1]) : 0;
}

// The view points into value and is valid only while this component lives unchanged.
std::string_view Component::name() const {
    return {reinterpret_cast<const char*>(value.data()), value.size()};
}

Result<Multihash> Component::peer_hash() const {
    if (protocol != Protocol::p2p) return std::unexpected(multiformats_error::not_p2p);
    return Multihash::parse(value);
}

Result<Multiaddr> Multiaddr::parse(std::string_view text) {
    if (text.empty()) return std::unexpected(multiformats_error::multiaddr_empty);
    if (text.size() > max_multiaddr_text) return std::unexpected(too_long());
    if (text.front() != '/') return std::unexpected(multiformats_error::multiaddr_no_slash);
    std::vector<std::string_view> parts;
    for (std::string_view rest = text.substr(1);;) {
        const std::size_t slash = rest.find('/');
        parts.push_back(rest.substr(0, slash));
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    // The size test keeps the single empty part of "/", which then fails as an empty protocol
    // name. A second trailing slash fails the same way, since one empty part remains.
    if (parts.size() > 1 && parts.back().empty()) parts.pop_back();  // one trailing slash
    std::vector<Component> components;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (parts[i].empty()) return std::unexpected(multiformats_error::protocol_name_empty);
        const ProtocolInfo* p = by_name(parts[i]);
        if (!p) return std::unexpected(Error(multiformats_error::protocol_unknown, {quoted(parts[i])}));
        Bytes value;
        if (p->kind != Kind::none) {
            if (i + 1 >= parts.size()) return std::unexpected(Error(multiformats_error::protocol_needs_value, {quoted(parts[i])}));
            // Steps i onto the value, so the loop's own increment lands on the next protocol name.
            // A value is never looked up as a protocol: in "/dns/tcp" the host is called tcp.
            auto v = value_from_text(*p, parts[++i]);
            if (!v) return std::unexpected(v.error());
            value = std::move(*v);
        }
        components.push_back({p->protocol, std::move(value)});
    }
    return bounded(Multiaddr(std::move(components)));
}

Result<Multiaddr> Multiaddr::from_bytes(ByteView bytes) {
    if (bytes.empty()) return std::unexpected(multiformats_error::multiaddr_empty);
    std::vector<Component> components;
    while (!bytes.empty()) {
        auto code = decode_varint(bytes);
        if (!code) return std::unexpected(Error(multiformats_error::protocol_bad_code, {}, code.error()));
        bytes = bytes.subspan(code->size);
        const ProtocolInfo* p = by_code(code->value);
        if (!p) return std::unexpected(Error(multiformats_error::protocol_code_unknown, {std::to_string(code->value)}));
        std::size_t size = fixed_size(p->kind);
        if (size == SIZE_MAX) {
            auto len = decode_varint(bytes);
            if (!len) return std::unexpected(Error(multiformats_error::value_bad_length, {}, len.error()));
            bytes = bytes.subspan(len->size);
            // Compared before the cast to size_t, so a huge length cannot be cut down to one that
            // fits.
            if (len->value > bytes.size()) return std::unexpected(multiformats_error::value_truncated);
            size = static_cast<std::size_t>(len->value);
        } else if (size > bytes.size()) {
            return std::unexpected(multiformats_error::value_truncated);
        }
        Bytes value(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size));
        // Names with a slash or a zero byte are refused here, as they could not be read back from
        // text.
        if (auto ok = check_value(*p, value); !ok) return std::unexpected(ok.error());
        components.push_back({p->protocol, std::move(value)});
        bytes = bytes.subspan(size);
    }
    return bounded(Multiaddr(std::move(components)));
}

Result<Multiaddr> Multiaddr::create(std::vector<Component> components) {
    if (components.empty()) return std::unexpected(multiformats_error::multiaddr_empty);
    for (const auto& c : components) {
        const ProtocolInfo* p = by_code(std::uint64_t(c.protocol));
        if (!p) return std::unexpected(Error(multiformats_error::protocol_code_unknown, {std::to_string(std::uint64_t(c.protocol))}));
        const std::size_t size = fixed_size(p->kind);
        // The caller supplies these values ready made, so their size has to be checked here: a tcp
        // component with one byte is refused.
        if (size != SIZE_MAX && c.value.size() != size)
            return std::unexpected(Error(multiformats_error::value_size, {std::string(p->name), std::to_string(c.value.size())}));
        if (auto ok = check_value(*p, c.value); !ok) return std::unexpected(ok.error());
    }
    return bounded(Multiaddr(std::move(components)));
}

std::string Multiaddr::to_string() const {
    std::string s;
    for (const auto& c : components_) {
        s += "/";
        s += protocol_name(c.protocol);
        // Protocols without a value write just their name, as in "/udp/4001/quic-v1".
        if (info(c.protocol).kind != Kind::none) s += "/" + c.value_text();
    }
    return s;
}

Bytes Multiaddr::to_bytes() const {
    Bytes b;
    for (const auto& c : components_) {
        append_varint(b, std::uint64_t(c.protocol));
        // Must mirror from_bytes, which reads a length for these kinds and takes the size of the
        // others from fixed_size.
        if (fixed_size(info(c.protocol).kind) == SIZE_MAX) append_varint(b, c.value.size());
        b.insert(b.end(), c.value.begin(), c.value.end());
    }
    return b;
}

std::optional<Multihash> Multiaddr::peer() const {
    // Looks at the last component alone; a p2p component earlier in the address is ignored.
    if (components_.empty() || components_.back().protocol != Protocol::p2p) return std::nullopt;
    auto mh = components_.back().peer_hash();
    if (!mh) return std::nullopt;
    return std::move(*mh);
}

Multiaddr Multiaddr::without_peer() const {
    auto c = components_;
    // Removes at most one component. An address made of a single p2p component becomes empty, a
    // state that parse, from_bytes and create refuse, and its text is then empty too.
    if (!c.empty() && c.back().protocol == Protocol::p2p) c.pop_back();
    return Multiaddr(std::move(c));
}

// Works on a copy and goes through create, so the new component and the longer text meet the same
// checks and this address stays unchanged on failure.
Result<Multiaddr> Multiaddr::with(Component c) const {
    auto all = components_;
    all.push_back(std::move(c));
    return create(std::move(all));
}

}  // namespace p2p::multiformats
