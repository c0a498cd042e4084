/*
 * Derives peer ids from public keys and converts them to and from multihash bytes and text. Both
 * text forms and the byte form pass through from_multihash, which holds the limit on inlined keys.
 */
#include "p2p/crypto/peer_id.hpp"

#include "p2p/multiformats/cid.hpp"

namespace p2p::crypto {

using multiformats::Base;
using multiformats::HashCode;
using multiformats::Multihash;

PeerId PeerId::from_public_key(const PublicKey& key) {
    const Bytes pb = key.to_protobuf();
    // A short key is stored whole, a long one only as its hash. An Ed25519 key serializes to 36
    // bytes (2 for the type field, 2 for tag and length, 32 of key), which is within 42 and so
    // inlined; a 2048-bit RSA key is far over and gets hashed.
    return PeerId(pb.size() <= max_inline_key_length ? Multihash::identity(pb) : Multihash::sha2_256(pb));
}

TextResult<PeerId> PeerId::from_multihash(Multihash hash) {
    if (hash.code() == HashCode::identity && hash.digest().size() > max_inline_key_length)
        return std::unexpected("invalid peer id: inlined key is longer than 42 bytes");
    return PeerId(std::move(hash));
}

TextResult<PeerId> PeerId::from_bytes(ByteView bytes) {
    auto mh = Multihash::parse(bytes);
    if (!mh) return std::unexpected("invalid peer id: " + mh.error());
    return from_multihash(std::move(*mh));
}

TextResult<PeerId> PeerId::parse(std::string_view text) {
    if (text.empty()) return std::unexpected("invalid peer id: empty text");
    if (text.size() > max_peer_id_text)
        return std::unexpected("invalid peer id: text is longer than " + std::to_string(max_peer_id_text) + " characters");
    // In base58btc a leading zero byte, the identity code, is written as '1', and a sha2-256
    // multihash starts with "Qm". Other texts are read as CIDs.
    if (text[0] == '1' || text[0] == 'Q') {
        auto bytes = multiformats::base_decode(Base::base58btc, text);
        if (!bytes) return std::unexpected("invalid peer id: " + bytes.error());
        return from_bytes(*bytes);
    }
    auto cid = multiformats::Cid::parse(text);
    if (!cid) return std::unexpected("invalid peer id: " + cid.error());
    if (cid->codec() != multiformats::Codec::libp2p_key) return std::unexpected("invalid peer id: CID is not a libp2p-key");
    return from_multihash(cid->hash());
}

std::string PeerId::to_string() const { return multiformats::base_encode(Base::base58btc, hash_.bytes()); }

TextResult<PublicKey> PeerId::public_key() const {
    if (hash_.code() != HashCode::identity) return std::unexpected("peer id does not inline its public key");
    return PublicKey::from_protobuf(hash_.digest());
}

// Deriving the id again works for hashed ids too, from which the key cannot be recovered.
bool PeerId::matches(const PublicKey& key) const { return from_public_key(key) == *this; }

}  // namespace p2p::crypto

std::size_t std::hash<p2p::crypto::PeerId>::operator()(const p2p::crypto::PeerId& p) const noexcept {
    std::size_t h = 0;
    for (auto b : p.bytes()) h = h * 131 + b;
    return h;
}
