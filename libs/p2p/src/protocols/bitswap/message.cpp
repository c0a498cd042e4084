/*
 * Translates between the Message struct and the protobuf bytes that cross a stream. Blocks travel
 * as a CID prefix plus data, so decode hashes the data and rebuilds each CID itself; the engine
 * then looks its wants up by that computed CID. A want or presence with an unreadable CID fails
 * the whole message, while a block whose CID cannot be computed is left out and the rest is kept.
 */
#include "p2p/multiformats/varint.hpp"
#include "p2p/protocols/bitswap/bitswap.hpp"

#include "src/protocols/bitswap/bitswap.pb.h"

namespace p2p::bitswap {

const boost::system::error_category& bitswap_error_category() {
    static const detail::TableCategory cat("bitswap", {"block request cancelled", "invalid bitswap message"});
    return cat;
}

namespace {
using multiformats::Codec;
using multiformats::HashCode;
using multiformats::Multihash;
using PbMessage = pb::bitswap::Message;

// Protobuf holds bytes fields in std::string, zero bytes included, hence the iterator range. The
// result of view() borrows from its string, which must outlive it.
std::string to_string(ByteView b) { return std::string(b.begin(), b.end()); }
ByteView view(const std::string& s) { return as_bytes(s); }

// The CID that data has under a prefix; nullopt for a hash we cannot compute or a bad prefix.
std::optional<Cid> cid_of(ByteView prefix, ByteView data) {
    // Version, codec, hash code and digest length, in the order cid_prefix writes them.
    std::uint64_t fields[4];
    for (auto& f : fields) {
        auto v = multiformats::decode_varint(prefix);
        if (!v) return std::nullopt;
        f = v->value;
        prefix = prefix.subspan(v->size);
    }
    // Bytes left over after the four varints make the prefix malformed.
    if (!prefix.empty()) return std::nullopt;
    const auto [version, codec, code, length] = fields;
    std::optional<Multihash> hash;
    // The length must be that of the full digest: a shortened SHA-256 is refused, and an identity
    // hash is as long as the data it carries.
    if (code == std::uint64_t(HashCode::sha2_256) && length == 32) hash = Multihash::sha2_256(data);
    else if (code == std::uint64_t(HashCode::identity) && length == data.size()) hash = Multihash::identity(data);
    // Checked on the 64-bit value, before the cast below: 2^32 + 1 could otherwise narrow to
    // version 1.
    if (!hash || version > 1) return std::nullopt;
    auto cid = Cid::create(int(version), Codec(codec), std::move(*hash));
    if (!cid) return std::nullopt;
    return std::move(*cid);
}
}  // namespace

// Everything in the CID but the digest, which the receiver recomputes from the data.
Bytes cid_prefix(const Cid& cid) {
    Bytes out;
    multiformats::append_varint(out, std::uint64_t(cid.version()));
    multiformats::append_varint(out, std::uint64_t(cid.codec()));
    multiformats::append_varint(out, std::uint64_t(cid.hash().code()));
    multiformats::append_varint(out, cid.hash().digest().size());
    return out;
}

Bytes encode(const Message& m) {
    PbMessage pm;
    // An empty list with full set must still be sent: it tells the receiver to forget our earlier
    // wants.
    if (!m.wants.empty() || m.full) {
        auto* wl = pm.mutable_wantlist();
        wl->set_full(m.full);
        for (const auto& e : m.wants) {
            auto* pe = wl->add_entries();
            pe->set_block(to_string(e.cid.to_bytes()));
            pe->set_priority(e.priority);
            pe->set_cancel(e.cancel);
            pe->set_wanttype(e.want_have ? PbMessage::Wantlist::Have : PbMessage::Wantlist::Block);
            pe->set_senddonthave(e.send_dont_have);
        }
    }
    for (const auto& b : m.blocks) {
        auto* pb = pm.add_payload();
        pb->set_prefix(to_string(cid_prefix(b.cid)));
        pb->set_data(to_string(b.data));
    }
    for (const auto& p : m.presences) {
        auto* pp = pm.add_blockpresences();
        pp->set_cid(to_string(p.cid.to_bytes()));
        pp->set_type(p.have ? PbMessage::Have : PbMessage::DontHave);
    }
    const auto s = pm.SerializeAsString();
    return Bytes(s.begin(), s.end());
}

Result<Message> decode(ByteView bytes) {
    PbMessage pm;
    if (!pm.ParseFromArray(bytes.data(), int(bytes.size()))) return std::unexpected(bitswap_error::bad_message);
    Message m;
    m.full = pm.wantlist().full();
    for (const auto& pe : pm.wantlist().entries()) {
        auto cid = Cid::from_bytes(view(pe.block()));
        // The engine ends the stream when decoding fails, so one bad CID here costs the peer that
        // stream.
        if (!cid) return std::unexpected(cid.error());
        m.wants.push_back({std::move(*cid), pe.cancel(), pe.wanttype() == PbMessage::Wantlist::Have,
                           pe.senddonthave(), pe.priority()});
    }
    // Bitswap 1.0.0 blocks carry no prefix: they are CIDv0.
    static const Bytes v0_prefix{0, 0x70, 0x12, 0x20};
    // The prefix's last byte, 0x20, is 32, the digest length cid_of demands for SHA-256.
    for (const auto& b : pm.blocks())
        if (auto cid = cid_of(v0_prefix, view(b))) m.blocks.push_back({std::move(*cid), Bytes(b.begin(), b.end())});
    for (const auto& b : pm.payload())
        if (auto cid = cid_of(view(b.prefix()), view(b.data())))
            m.blocks.push_back({std::move(*cid), Bytes(b.data().begin(), b.data().end())});
    for (const auto& p : pm.blockpresences()) {
        auto cid = Cid::from_bytes(view(p.cid()));
        if (!cid) return std::unexpected(cid.error());
        m.presences.push_back({std::move(*cid), p.type() == PbMessage::Have});
    }
    return m;
}

}  // namespace p2p::bitswap
