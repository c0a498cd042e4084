#pragma once
// libp2p TLS: TLS 1.3 where each side shows a self-signed certificate of a throwaway key; the
// certificate's libp2p extension carries the host key and the host key's signature over
// "libp2p-tls-handshake:" || the certificate's SubjectPublicKeyInfo, which binds the two.
// ALPN "libp2p"; muxer ids offered before it let the handshake choose the muxer as well.

#include "p2p/crypto/keys.hpp"
#include "p2p/error.hpp"
#include "p2p/transport/stream.hpp"

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace p2p::tls {

enum class tls_error {
    record_failed = 1,     // a record that does not decrypt or parse, or an alert from the peer
    library,               // OpenSSL's own text
    making_certificate,    // OpenSSL's text
    our_certificate,       // OpenSSL's text
    closed_in_handshake,
    no_certificate,
    several_certificates,  // count
    not_yet_valid,
    expired,
    explicit_curve,
    weak_hash,
    bad_self_signature,
    two_extensions,
    unknown_critical,      // OID
    no_extension,
    malformed_extension,
    bad_host_key,          // cause
    bad_host_signature,
    unparsable,
};

inline constexpr std::string_view protocol_id = "/tls/1.0.0";
inline constexpr std::string_view alpn = "libp2p";
inline constexpr std::string_view signature_prefix = "libp2p-tls-handshake:";
inline constexpr std::string_view extension_oid = "1.3.6.1.4.1.53594.1.1";

// A certificate and its private key, both DER.
struct Certificate {
    Bytes der;
    Bytes private_key;
};

// A fresh ECDSA P-256 certificate key; `sign` signs with the host key whose protobuf-encoded
// public key is `host_public_key`.
Result<Certificate> make_certificate(ByteView host_public_key, const std::function<Bytes(ByteView)>& sign);
Result<Certificate> make_certificate(const crypto::KeyPair& host);

// Checks a peer's certificate chain (DER, as received) and gives the host key it proves.
Result<crypto::PublicKey> verify_chain(std::span<const Bytes> chain);

struct Secured {
    StreamPtr stream;
    crypto::PublicKey remote_key;
    std::optional<std::string> muxer;  // the muxer agreed through ALPN, if any
};

// `muxers` are the muxer protocol ids we speak, preferred first. Failures drop the raw stream.
Task<Result<Secured>> secure_outbound(StreamPtr raw, const Certificate& ours, std::vector<std::string> muxers);
Task<Result<Secured>> secure_inbound(StreamPtr raw, const Certificate& ours, std::vector<std::string> muxers);

}  // namespace p2p::tls

P2P_ERROR_ENUM(p2p::tls, tls_error)
