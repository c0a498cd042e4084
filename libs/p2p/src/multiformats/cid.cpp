/*
 * Builds, parses and writes CIDs of versions 0 and 1. Version 0 is a bare SHA-256 multihash with
 * dag-pb implied, while version 1 puts varints for version and codec in front of the multihash.
 * Text is decoded to bytes and passed to from_bytes, except for texts starting with 'Q', which
 * parse handles itself. The writing methods rely on the checks made before construction and repeat
 * none of them.
 */
#include "p2p/multiformats/cid.hpp"

#include "p2p/multiformats/varint.hpp"
#include "multiformats/code_text.hpp"

namespace p2p::multiformats {
namespace {

bool known_codec(std::uint64_t c) {
    return c == std::uint64_t(Codec::raw) || c == std::uint64_t(Codec::dag_pb) || c == std::uint64_t(Codec::libp2p_key);
}

// Limits identity hashes alone, since their digest is the data itself and has no fixed length.
Result<void> check_digest(const Multihash& hash) {
    if (hash.code() == HashCode::identity && hash.digest().size() > max_identity_digest)
        return std::unexpected(Error(multiformats_error::identity_digest_too_long, {std::to_string(max_identity_digest)}));
    return {};
}

}  // namespace

Result<Cid> Cid::create(int version, Codec codec, Multihash hash) {
    // Version 0 has no field for a codec, so any other combination would be lost when written.
    if (version == 0) {
        if (codec != Codec::dag_pb) return std::unexpected(multiformats_error::cidv0_codec);
        if (hash.code() != HashCode::sha2_256) return std::unexpected(multiformats_error::cidv0_hash);
    } else if (version != 1) {
        return std::unexpected(Error(multiformats_error::cid_version, {std::to_string(version)}));
    }
    if (!known_codec(std::uint64_t(codec))) return std::unexpected(Error(multiformats_error::cid_codec, {detail::code_text(std::uint64_t(codec))}));
    if (auto ok = check_digest(hash); !ok) return std::unexpected(ok.error());
    return Cid(version, codec, std::move(hash));
}

Result<Cid> Cid::from_bytes(ByteView bytes) {
    if (bytes.empty()) return std::unexpected(multiformats_error::cid_empty);
    // A CIDv0 is a bare sha2-256 multihash: 0x12 0x20 and 32 bytes.
    if (bytes.size() == 34 && bytes[0] == 0x12 && bytes[1] == 0x20) {
        // A 0x12 input of another shape falls through, is read as version 18 and refused below.
        auto mh = Multihash::parse(bytes);
        if (!mh) return std::unexpected(mh.error());
        return Cid(0, Codec::dag_pb, std::move(*mh));
    }
    auto version = decode_varint(bytes);
    if (!version) return std::unexpected(Error(multiformats_error::cid_bad_version, {}, version.error()));
    // This also refuses an explicit version 0, which has no prefixed form.
    if (version->value != 1) return std::unexpected(Error(multiformats_error::cid_version, {std::to_string(version->value)}));
    auto rest = bytes.subspan(version->size);
    auto codec = decode_varint(rest);
    if (!codec) return std::unexpected(Error(multiformats_error::cid_bad_codec, {}, codec.error()));
    // Tested before the cast at the end, so a Cid never carries a codec from outside the known
    // set.
    if (!known_codec(codec->value)) return std::unexpected(Error(multiformats_error::cid_codec, {detail::code_text(codec->value)}));
    auto mh = Multihash::parse(rest.subspan(codec->size));
    if (!mh) return std::unexpected(mh.error());
    if (auto ok = check_digest(*mh); !ok) return std::unexpected(ok.error());
    return Cid(1, static_cast<Codec>(codec->value), std::move(*mh));
}

Result<Cid> Cid::parse(std::string_view text) {
    if (text.empty()) return std::unexpected(multiformats_error::cid_empty);
    if (text.size() > max_cid_text)
        return std::unexpected(Error(multiformats_error::cid_text_too_long, {std::to_string(max_cid_text)}));
    // CIDv0 texts are bare base58btc; no multibase prefix starts with 'Q'.
    if (text.front() == 'Q') {
        auto bytes = base_decode(Base::base58btc, text);
        if (!bytes) return std::unexpected(bytes.error());
        // Parsed directly, not through from_bytes, so that a malformed text is reported as a bad
        // CIDv0 and not as a strange version number.
        auto mh = Multihash::parse(*bytes);
        if (!mh) return std::unexpected(Error(multiformats_error::cidv0_invalid, {}, mh.error()));
        if (mh->code() != HashCode::sha2_256) return std::unexpected(multiformats_error::cidv0_hash);
        return Cid(0, Codec::dag_pb, std::move(*mh));
    }
    auto bytes = multibase_decode(text);
    if (!bytes) return std::unexpected(bytes.error());
    // A version 0 CID has no multibase form. Without this test from_bytes would accept a prefixed
    // text that holds a bare 34 byte multihash, giving one CID several spellings.
    if (!bytes->empty() && (*bytes)[0] == 0x12) return std::unexpected(multiformats_error::cidv0_base);
    return from_bytes(*bytes);
}

Bytes Cid::to_bytes() const {
    if (version_ == 0) return hash_.bytes();
    Bytes b;
    // The version and each known codec take one byte, so 4 spare bytes avoid a second allocation.
    b.reserve(hash_.bytes().size() + 4);
    append_varint(b, 1);
    append_varint(b, static_cast<std::uint64_t>(codec_));
    b.insert(b.end(), hash_.bytes().begin(), hash_.bytes().end());
    return b;
}

std::string Cid::to_string() const { return to_string(Base::base32); }

std::string Cid::to_string(Base base) const {
    // The requested base is ignored for version 0, whose text is always plain base58btc.
    if (version_ == 0) return base_encode(Base::base58btc, hash_.bytes());
    return multibase_encode(base, to_bytes());
}

}  // namespace p2p::multiformats

std::size_t std::hash<p2p::multiformats::Cid>::operator()(const p2p::multiformats::Cid& c) const noexcept {
    // The tail of the multihash is digest bytes, already well mixed for real hashes.
    const auto& b = c.hash().bytes();
    // Seeding with codec and version separates CIDs that share a multihash.
    std::size_t h = static_cast<std::size_t>(c.codec()) * 31 + static_cast<std::size_t>(c.version());
    // Starts 16 bytes before the end, or at 0 for shorter input: a 34 byte multihash contributes
    // bytes 18 to 33. Overflow of h simply wraps.
    for (std::size_t i = b.size() > 16 ? b.size() - 16 : 0; i < b.size(); ++i) h = h * 131 + b[i];
    return h;
}
