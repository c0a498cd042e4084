#pragma once
// Content identifiers. CIDv0 is a bare sha2-256 multihash of a dag-pb node, written in base58btc
// ("Qm..."); CIDv1 is <version 1><codec><multihash>, written in multibase (base32 by default).

#include "p2p/multiformats/multibase.hpp"
#include "p2p/multiformats/multihash.hpp"

#include <functional>

namespace p2p::multiformats {

enum class Codec : std::uint64_t {
    raw = 0x55,
    dag_pb = 0x70,
    libp2p_key = 0x72,  // peer ids written as CIDs
};

// Longer identity digests are refused, as other implementations do; this bounds every CID.
inline constexpr std::size_t max_identity_digest = 128;
// CIDv1 bytes: version, codec and hash code of one byte each, a digest length of at most two.
inline constexpr std::size_t max_cid_bytes = 5 + max_identity_digest;
// Base16 is the widest text form: its prefix, then two characters a byte.
inline constexpr std::size_t max_cid_text = 1 + 2 * max_cid_bytes;

class Cid {
public:
    // Version 0 requires dag-pb and sha2-256.
    static Result<Cid> create(int version, Codec codec, Multihash hash);
    static Cid v1(Codec codec, Multihash hash) { return Cid(1, codec, std::move(hash)); }
    // Text: a base58btc CIDv0 ("Qm..." of 46 characters) or a multibase CIDv1.
    static Result<Cid> parse(std::string_view text);
    // Binary: a CIDv0 multihash or a CIDv1.
    static Result<Cid> from_bytes(ByteView bytes);

    int version() const { return version_; }
    Codec codec() const { return codec_; }
    const Multihash& hash() const { return hash_; }

    Bytes to_bytes() const;
    // CIDv0 in base58btc, CIDv1 in base32.
    std::string to_string() const;
    // CIDv1 in the given base; a CIDv0 is always base58btc without a prefix.
    std::string to_string(Base base) const;

    friend bool operator==(const Cid&, const Cid&) = default;
    friend auto operator<=>(const Cid& a, const Cid& b) {
        if (auto c = a.version_ <=> b.version_; c != 0) return c;
        if (auto c = a.codec_ <=> b.codec_; c != 0) return c;
        return a.hash_ <=> b.hash_;
    }

private:
    Cid(int version, Codec codec, Multihash hash) : version_(version), codec_(codec), hash_(std::move(hash)) {}

    int version_;
    Codec codec_;
    Multihash hash_;
};

}  // namespace p2p::multiformats

template <>
struct std::hash<p2p::multiformats::Cid> {
    std::size_t operator()(const p2p::multiformats::Cid& c) const noexcept;
};
