#pragma once
// A peer id is the multihash of the protobuf-encoded public key: the identity multihash when the
// encoding is at most 42 bytes (Ed25519, secp256k1), else its sha2-256. Written in base58btc
// ("12D3KooW..." for Ed25519 keys, "Qm..." for hashed keys); also read as a libp2p-key CIDv1.

#include "p2p/crypto/keys.hpp"
#include "p2p/multiformats/multihash.hpp"

namespace p2p::crypto {

// Keys whose encoding fits are inlined into the peer id rather than hashed.
inline constexpr std::size_t max_inline_key_length = 42;
// The widest text form: a libp2p-key CIDv1 of an inlined key in base16.
inline constexpr std::size_t max_peer_id_text = 1 + 2 * (4 + max_inline_key_length);

class PeerId {
public:
    static PeerId from_public_key(const PublicKey& key);
    static Result<PeerId> parse(std::string_view text);
    static Result<PeerId> from_multihash(multiformats::Multihash hash);
    static Result<PeerId> from_bytes(ByteView bytes);

    const multiformats::Multihash& hash() const { return hash_; }
    const Bytes& bytes() const { return hash_.bytes(); }
    std::string to_string() const;

    // The public key inlined in an identity peer id.
    Result<PublicKey> public_key() const;
    // Whether key is the key this peer id names.
    bool matches(const PublicKey& key) const;

    friend bool operator==(const PeerId&, const PeerId&) = default;
    friend auto operator<=>(const PeerId& a, const PeerId& b) { return a.hash_ <=> b.hash_; }

private:
    explicit PeerId(multiformats::Multihash h) : hash_(std::move(h)) {}
    multiformats::Multihash hash_;
};

}  // namespace p2p::crypto

template <>
struct std::hash<p2p::crypto::PeerId> {
    std::size_t operator()(const p2p::crypto::PeerId& p) const noexcept;
};
