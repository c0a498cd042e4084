/*
 * Derives peer ids from public keys and converts them to and from bytes and text. A peer id is a
 * multihash of the key's protobuf encoding: a short encoding is embedded whole under the identity
 * code, so public_key can get it back, and a longer one is hashed with SHA-256. from_bytes and
 * parse both finish in from_multihash, which enforces the limit on embedded keys.
 */
#include "p2p/crypto/peer_id.hpp"

#include "p2p/multiformats/cid.hpp"

namespace p2p::crypto {

using multiformats::Base;
using multiformats::HashCode;
using multiformats::Multihash;

PeerId PeerId::from_public_key(const PublicKey& key) {
    const Bytes pb = key.to_protobuf();
    // An Ed25519 key encodes to 36 bytes, 2 for the type, 2 for the data header and 32 of key, and
    // is embedded; an RSA key of 2048 bits is far longer and gets hashed.
    return PeerId(pb.size() <= max_inline_key_length ? Multihash::identity(pb) : Multihash::sha2_256(pb));
}

Result<PeerId> PeerId::from_multihash(Multihash hash) {
    if (hash.code() == HashCode::identity && hash.digest().size() > max_inline_key_length)
        return std::unexpected(crypto_error::peer_inline_too_long);
    return PeerId(std::move(hash));
}

Result<PeerId> PeerId::from_bytes(ByteView bytes) {
    auto mh = Multihash::parse(bytes);
    if (!mh) return std::unexpected(Error(crypto_error::peer_id, {}, mh.error()));
    return from_multihash(std::move(*mh));
}

Result<PeerId> PeerId::parse(std::string_view text) {
    if (text.empty()) return std::unexpected(crypto_error::peer_id_empty);
    if (text.size() > max_peer_id_text)
        return std::unexpected(Error(crypto_error::peer_id_too_long, {std::to_string(max_peer_id_text)}));
    // An identity multihash begins with a zero byte, which base58btc writes as '1', and a SHA-256
    // one begins with "Qm". Other texts are read as a CID.
    if (text[0] == '1' || text[0] == 'Q') {
        auto bytes = multiformats::base_decode(Base::base58btc, text);
        if (!bytes) return std::unexpected(Error(crypto_error::peer_id, {}, bytes.error()));
        return from_bytes(*bytes);
    }
    auto cid = multiformats::Cid::parse(text);
    if (!cid) return std::unexpected(Error(crypto_error::peer_id, {}, cid.error()));
    if (cid->codec() != multiformats::Codec::libp2p_key) return std::unexpected(crypto_error::peer_not_libp2p_key);
    return from_multihash(cid->hash());
}

std::string PeerId::to_string() const { return multiformats::base_encode(Base::base58btc, hash_.bytes()); }

Result<PublicKey> PeerId::public_key() const {
    if (hash_.code() != HashCode::identity) return std::unexpected(crypto_error::peer_no_inline_key);
    return PublicKey::from_protobuf(hash_.digest());
}

// Derives the id afresh from the key, so it also works for hashed ids, where public_key fails.
bool PeerId::matches(const PublicKey& key) const { return from_public_key(key) == *this; }

}  // namespace p2p::crypto

std::size_t std::hash<p2p::crypto::PeerId>::operator()(const p2p::crypto::PeerId& p) const noexcept {
    std::size_t h = 0;
    for (auto b : p.bytes()) h = h * 131 + b;
    return h;
}
