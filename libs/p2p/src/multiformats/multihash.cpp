/*
 * Builds, parses and checks multihashes: a varint code, a varint digest length and the digest,
 * kept together as one byte string with the offset of the digest. Digests from outside pass
 * through create, which settles which codes and sizes are allowed; read takes a multihash from the
 * front of a buffer and hands it there, and parse also demands that nothing follows. The two
 * factories that start from data skip create, since their digests have the right size by
 * construction.
 */
#include "p2p/multiformats/multihash.hpp"

#include "p2p/multiformats/varint.hpp"
#include "multiformats/code_text.hpp"

#include <openssl/sha.h>

namespace p2p::multiformats {
namespace {

Bytes assemble(HashCode code, ByteView digest) {
    Bytes b;
    // Room for the two prefix varints; a longer prefix only makes the vector grow.
    b.reserve(digest.size() + 4);
    append_varint(b, static_cast<std::uint64_t>(code));
    append_varint(b, digest.size());
    b.insert(b.end(), digest.begin(), digest.end());
    return b;
}

}  // namespace

Result<Multihash> Multihash::create(HashCode code, ByteView digest) {
    switch (code) {
    // An identity digest is the data itself, so any length is valid, zero included.
    case HashCode::identity: break;
    case HashCode::sha2_256:
        if (digest.size() != SHA256_DIGEST_LENGTH)
            return std::unexpected(Error(multiformats_error::sha2_digest_size, {std::to_string(digest.size())}));
        break;
    default: return std::unexpected(Error(multiformats_error::multihash_code, {detail::code_text(static_cast<std::uint64_t>(code))}));
    }
    Bytes b = assemble(code, digest);
    // The prefix length is not fixed: a digest of 200 bytes needs two length bytes, one of 32
    // needs one. Subtracting gives the right offset for both.
    const std::size_t offset = b.size() - digest.size();
    return Multihash(code, std::move(b), offset);
}

Result<Multihash::Prefix> Multihash::read(ByteView in) {
    auto code = decode_varint(in);
    if (!code) return std::unexpected(Error(multiformats_error::multihash_bad_code, {}, code.error()));
    auto len = decode_varint(in.subspan(code->size));
    if (!len) return std::unexpected(Error(multiformats_error::multihash_bad_length, {}, len.error()));
    const std::size_t start = code->size + len->size;
    // Compared with what remains, not added to start: a huge length from the input could wrap the
    // sum, while start is at most in.size().
    if (len->value > in.size() - start) return std::unexpected(multiformats_error::multihash_truncated);
    // An unknown code is refused in create. The prefix is encoded anew there, which gives the same
    // bytes as the input because decode_varint refuses overlong forms.
    auto mh = create(static_cast<HashCode>(code->value), in.subspan(start, len->value));
    if (!mh) return std::unexpected(mh.error());
    // The size counts prefix and digest, so a caller can go on reading right behind the hash.
    return Prefix{std::move(*mh), start + static_cast<std::size_t>(len->value)};
}

Result<Multihash> Multihash::parse(ByteView bytes) {
    auto p = read(bytes);
    if (!p) return std::unexpected(p.error());
    if (p->size != bytes.size()) return std::unexpected(multiformats_error::multihash_trailing);
    return std::move(p->hash);
}

Multihash Multihash::sha2_256(ByteView data) {
    std::uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(data.data(), data.size(), digest);
    Bytes b = assemble(HashCode::sha2_256, digest);
    // Offset 2: the code and the length 32 take one varint byte each.
    return Multihash(HashCode::sha2_256, std::move(b), 2);
}

Multihash Multihash::identity(ByteView data) {
    Bytes b = assemble(HashCode::identity, data);
    const std::size_t offset = b.size() - data.size();
    return Multihash(HashCode::identity, std::move(b), offset);
}

bool Multihash::matches(ByteView data) const {
    const ByteView d = digest();
    switch (code_) {
    // With both ends given, equal also compares the lengths, so data that merely starts with the
    // digest does not match.
    case HashCode::identity: return std::equal(d.begin(), d.end(), data.begin(), data.end());
    case HashCode::sha2_256: {
        std::uint8_t digest[SHA256_DIGEST_LENGTH];
        SHA256(data.data(), data.size(), digest);
        return std::equal(d.begin(), d.end(), digest, digest + SHA256_DIGEST_LENGTH);
    }
    }
    return false;
}

}  // namespace p2p::multiformats
