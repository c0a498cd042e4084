#pragma once
// Identity keys. Our own identity is a fresh Ed25519 key pair per start, kept in memory only.
// Remote peers may use Ed25519, secp256k1, ECDSA or RSA keys; we only verify with those.
//
// Public keys travel as the libp2p protobuf message PublicKey { KeyType Type = 1; bytes Data = 2; },
// encoded canonically by hand (field 1 then field 2, both present), because peer ids hash these bytes.

#include "p2p/crypto/error.hpp"
#include "p2p/multiformats/bytes.hpp"

#include <memory>

namespace p2p::crypto {

enum class KeyType : std::uint8_t {
    rsa = 0,        // Data: DER SubjectPublicKeyInfo
    ed25519 = 1,    // Data: 32 raw bytes
    secp256k1 = 2,  // Data: 33-byte compressed point
    ecdsa = 3,      // Data: DER SubjectPublicKeyInfo (P-256, P-384, P-521)
};

class PublicKey {
public:
    static Result<PublicKey> create(KeyType type, ByteView data);
    // Strict: exactly fields 1 and 2 in that order, a known type, well-formed key data.
    static Result<PublicKey> from_protobuf(ByteView encoded);

    KeyType type() const { return type_; }
    const Bytes& data() const { return data_; }
    Bytes to_protobuf() const;

    // True only for a valid signature of message by this key. Ed25519 signs the message itself;
    // secp256k1, ECDSA and RSA (PKCS#1 v1.5) sign its SHA-256 digest, signatures in DER for the EC keys.
    bool verify(ByteView message, ByteView signature) const;

    friend bool operator==(const PublicKey&, const PublicKey&) = default;

private:
    friend class KeyPair;
    PublicKey(KeyType type, Bytes data) : type_(type), data_(std::move(data)) {}
    KeyType type_;
    Bytes data_;
};

// An Ed25519 key pair. Move-only: it owns the private key.
class KeyPair {
public:
    static Result<KeyPair> generate_ed25519();

    KeyPair(KeyPair&&) noexcept;
    KeyPair& operator=(KeyPair&&) noexcept;
    ~KeyPair();

    const PublicKey& public_key() const { return public_; }
    // A 64-byte Ed25519 signature.
    Bytes sign(ByteView message) const;

private:
    struct Private;
    KeyPair(std::unique_ptr<Private> priv, PublicKey pub);
    std::unique_ptr<Private> private_;
    PublicKey public_;
};

}  // namespace p2p::crypto
