/*
 * Turns the key bytes of peers into OpenSSL keys in order to validate them, verify signatures and
 * sign with Ed25519. A PublicKey holds just its type and bytes: create runs load as the validity
 * test and drops the result, and verify runs load again, so both accept the same keys.
 * from_protobuf reads the encoded form strictly and hands over to create. A KeyPair keeps its
 * OpenSSL key behind a private struct, which sign uses directly.
 */
#include "p2p/crypto/keys.hpp"

#include "multiformats/protobuf.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

namespace p2p::crypto {
namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Both bounds are inclusive. The lower one refuses weak RSA keys, the upper one limits how much
// work a single verification can take.
constexpr int min_rsa_bits = 2048;
constexpr int max_rsa_bits = 8192;

Pkey from_spki(ByteView der) {
    // d2i_PUBKEY moves p past the bytes it consumed, so p stopping short of the end of der means
    // that extra data followed the key.
    const unsigned char* p = der.data();
    Pkey key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
    if (key && p != der.data() + der.size()) key.reset();  // trailing bytes
    return key;
}

// Builds a public key from an encoded curve point, or returns null if OpenSSL refuses it. The
// length 0 given with the group name makes OpenSSL measure the string itself.
Pkey secp256k1_from_point(ByteView point) {
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>("secp256k1"), 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<std::uint8_t*>(point.data()), point.size()),
        OSSL_PARAM_construct_end(),
    };
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr),
                                                                   EVP_PKEY_CTX_free);
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params) <= 0)
        return nullptr;
    Pkey k(key);
    // fromdata does not check that the point is on the curve.
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> check(EVP_PKEY_CTX_new_from_pkey(nullptr, k.get(), nullptr),
                                                                     EVP_PKEY_CTX_free);
    if (!check || EVP_PKEY_public_check(check.get()) != 1) return nullptr;
    return k;
}

// Builds the OpenSSL key for one of the peer key types; null if the data is not a valid key.
Pkey load(KeyType type, ByteView data) {
    switch (type) {
    case KeyType::ed25519:
        if (data.size() != 32) return nullptr;
        return Pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, data.data(), data.size()));
    case KeyType::secp256k1:
        // A compressed point is one prefix byte plus a 32 byte coordinate, so the 65 byte
        // uncompressed form is refused here.
        if (data.size() != 33) return nullptr;
        return secp256k1_from_point(data);
    case KeyType::ecdsa: {
        Pkey k = from_spki(data);
        // The DER data names its own algorithm, which has to agree with the declared type: an RSA
        // key labelled as ECDSA parses well but is refused here.
        if (!k || EVP_PKEY_get_base_id(k.get()) != EVP_PKEY_EC) return nullptr;
        return k;
    }
    case KeyType::rsa: {
        Pkey k = from_spki(data);
        if (!k || EVP_PKEY_get_base_id(k.get()) != EVP_PKEY_RSA) return nullptr;
        const int bits = EVP_PKEY_get_bits(k.get());
        if (bits < min_rsa_bits || bits > max_rsa_bits) return nullptr;
        return k;
    }
    }
    return nullptr;
}

std::string_view type_name(KeyType t) {
    switch (t) {
    case KeyType::rsa: return "RSA";
    case KeyType::ed25519: return "Ed25519";
    case KeyType::secp256k1: return "secp256k1";
    case KeyType::ecdsa: return "ECDSA";
    }
    return "unknown";
}

}  // namespace

Result<PublicKey> PublicKey::create(KeyType type, ByteView data) {
    if (static_cast<unsigned>(type) > 3) return std::unexpected(Error(crypto_error::key_type, {std::to_string(unsigned(type))}));
    // The loaded key serves as a test and is freed at once; the object stores a copy of the input
    // bytes.
    if (!load(type, data)) return std::unexpected(Error(crypto_error::invalid_key, {std::string(type_name(type))}));
    return PublicKey(type, Bytes(data.begin(), data.end()));
}

Result<PublicKey> PublicKey::from_protobuf(ByteView in) {
    // Canonical only: a type varint, then the key bytes, nothing else.
    detail::PbReader r(in, detail::PbReader::Varints::minimal);
    using multiformats::multiformats_error;
    // Separates a varint with needless bytes, such as 0x88 0x00 for 0x08, from a field that is
    // absent, so that the error says which of the two happened.
    auto overlong = [](const Error& e) { return e == multiformats_error::pb_varint_overlong; };
    auto tag = r.varint();
    if (!tag && overlong(tag.error())) return std::unexpected(Error(crypto_error::key_encoding, {}, tag.error()));
    // 0x08 is field 1 with wire type 0, that is 1 << 3 | 0. The type therefore has to come first,
    // and empty input also ends here as a missing type.
    if (!tag || *tag != 0x08) return std::unexpected(crypto_error::key_missing_type);
    auto type = r.varint();
    if (!type && overlong(type.error())) return std::unexpected(Error(crypto_error::key_encoding, {}, type.error()));
    if (!type) return std::unexpected(crypto_error::key_missing_type);
    // Tested on the decoded number, before the cast to KeyType below could hide an out-of-range
    // value.
    if (*type > 3) return std::unexpected(Error(crypto_error::key_type, {std::to_string(*type)}));
    if (r.done()) return std::unexpected(crypto_error::key_missing_data);
    auto data = r.next();
    if (!data && overlong(data.error())) return std::unexpected(Error(crypto_error::key_encoding, {}, data.error()));
    if (!data) {
        return std::unexpected(data.error() == multiformats_error::pb_field_truncated ? crypto_error::key_data_truncated
                                                                                      : crypto_error::key_missing_data);
    }
    if (data->number != 2 || data->wire != detail::Wire::bytes) return std::unexpected(crypto_error::key_missing_data);
    // Together with the fixed field order and minimal varints, this leaves one accepted encoding
    // for a given type and data.
    if (!r.done()) return std::unexpected(crypto_error::key_trailing_bytes);
    return create(static_cast<KeyType>(*type), data->bytes);
}

Bytes PublicKey::to_protobuf() const {
    Bytes out;
    // Type first, then data: from_protobuf accepts no other order.
    detail::pb_uint(out, 1, static_cast<std::uint8_t>(type_));
    detail::pb_bytes(out, 2, data_);
    return out;
}

// False covers a wrong signature as well as a failure inside OpenSSL; the caller cannot tell them
// apart.
bool PublicKey::verify(ByteView message, ByteView signature) const {
    Pkey key = load(type_, data_);
    MdCtx ctx(EVP_MD_CTX_new());
    if (!key || !ctx) return false;
    // Ed25519 does its own hashing and OpenSSL wants a null digest for it; the other types sign a
    // SHA-256 hash of the message.
    const EVP_MD* md = type_ == KeyType::ed25519 ? nullptr : EVP_sha256();
    EVP_PKEY_CTX* pctx = nullptr;
    // pctx is owned by ctx and must not be freed separately.
    if (EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, key.get()) != 1) return false;
    if (type_ == KeyType::rsa && EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) return false;
    // Compared with 1 because OpenSSL returns 0 for a mismatch and may return a negative number
    // for other errors, which would count as true.
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

struct KeyPair::Private {
    Pkey key;
};

KeyPair::KeyPair(std::unique_ptr<Private> priv, PublicKey pub) : private_(std::move(priv)), public_(std::move(pub)) {}
// The move operations and the destructor are defaulted here because unique_ptr needs the complete
// Private type to delete it. A pair that has been moved from no longer holds a key, so sign must
// not be called on it.
KeyPair::KeyPair(KeyPair&&) noexcept = default;
KeyPair& KeyPair::operator=(KeyPair&&) noexcept = default;
KeyPair::~KeyPair() = default;

Result<KeyPair> KeyPair::generate_ed25519() {
    Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    if (!key) return std::unexpected(crypto_error::keygen_failed);
    std::uint8_t raw[32];
    std::size_t len = sizeof raw;
    // len goes in as the size of the buffer and comes back as the number of bytes written.
    if (EVP_PKEY_get_raw_public_key(key.get(), raw, &len) != 1 || len != 32)
        return std::unexpected(crypto_error::key_unreadable);
    auto priv = std::make_unique<Private>();
    priv->key = std::move(key);
    return KeyPair(std::move(priv), PublicKey(KeyType::ed25519, Bytes(raw, raw + 32)));
}

// Returns the 64 byte Ed25519 signature, or an empty result if OpenSSL fails, so callers have to
// check for empty.
Bytes KeyPair::sign(ByteView message) const {
    MdCtx ctx(EVP_MD_CTX_new());
    Bytes sig(64);
    std::size_t len = sig.size();
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, private_->key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1)
        return {};
    sig.resize(len);
    return sig;
}

}  // namespace p2p::crypto
