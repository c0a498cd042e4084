#pragma once
// Multihash: varint hash code, varint digest length, digest. Made only by the checked factories.

#include "p2p/multiformats/bytes.hpp"
#include "p2p/multiformats/error.hpp"

#include <compare>

namespace p2p::multiformats {

enum class HashCode : std::uint64_t {
    identity = 0x00,
    sha2_256 = 0x12,
};

class Multihash {
public:
    // Checks that the code is supported and that the digest length fits it.
    static Result<Multihash> create(HashCode code, ByteView digest);
    // The whole input must be one multihash.
    static Result<Multihash> parse(ByteView bytes);
    // A multihash at the front of in; size tells how many bytes it took.
    struct Prefix;
    static Result<Prefix> read(ByteView in);

    static Multihash sha2_256(ByteView data);
    static Multihash identity(ByteView data);

    HashCode code() const { return code_; }
    ByteView digest() const { return ByteView(bytes_).subspan(digest_offset_); }
    const Bytes& bytes() const { return bytes_; }

    // Whether data hashes to this multihash.
    bool matches(ByteView data) const;

    friend bool operator==(const Multihash& a, const Multihash& b) { return a.bytes_ == b.bytes_; }
    friend auto operator<=>(const Multihash& a, const Multihash& b) { return a.bytes_ <=> b.bytes_; }

private:
    Multihash(HashCode code, Bytes bytes, std::size_t digest_offset)
        : code_(code), bytes_(std::move(bytes)), digest_offset_(digest_offset) {}

    HashCode code_;
    Bytes bytes_;
    std::size_t digest_offset_;
};

struct Multihash::Prefix {
    Multihash hash;
    std::size_t size;
};

}  // namespace p2p::multiformats
