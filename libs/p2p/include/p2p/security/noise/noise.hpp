#pragma once
// Noise XX (Noise_XX_25519_ChaChaPoly_SHA256) with the libp2p handshake payload: each side proves
// that its identity key owns its Noise static key by signing "noise-libp2p-static-key:" || static key.

#include "p2p/error.hpp"
#include "p2p/transport/stream.hpp"

#include <functional>
#include <string_view>

namespace p2p::noise {

enum class noise_error {
    handshake_failed = 1,  // malformed handshake message or failed decryption
    bad_payload,
    bad_signature,
    decrypt_failed,
    frame_too_large,
};

inline constexpr std::string_view protocol_id = "/noise";
inline constexpr std::string_view signature_prefix = "noise-libp2p-static-key:";

struct Identity {
    Bytes public_key;                           // protobuf-encoded PublicKey
    std::function<Bytes(ByteView)> sign;        // signature with the matching private key
};
// Checks a signature by a protobuf-encoded public key.
using Verifier = std::function<bool(ByteView public_key, ByteView message, ByteView signature)>;

struct Secured {
    StreamPtr stream;
    Bytes remote_public_key;  // protobuf-encoded; its signature over the Noise static key was checked
};

Task<Result<Secured>> secure_outbound(StreamPtr raw, const Identity& id, const Verifier& verify);
Task<Result<Secured>> secure_inbound(StreamPtr raw, const Identity& id, const Verifier& verify);

}  // namespace p2p::noise

P2P_ERROR_ENUM(p2p::noise, noise_error)
