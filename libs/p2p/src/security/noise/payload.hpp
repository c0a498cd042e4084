#pragma once
// The libp2p payload of the Noise handshake: an identity key and its signature over the sender's
// Noise static key. Declared apart from the handshake so that its parser can be driven on its own.

#include "p2p/security/noise/noise.hpp"

#include <array>

namespace p2p::noise {

using StaticKey = std::array<std::uint8_t, 32>;

Bytes make_handshake_payload(const Identity& id, const StaticKey& static_pub);
// The remote identity key, once its signature over the remote static key holds.
Result<Bytes> check_handshake_payload(ByteView payload, const StaticKey& remote_static, const Verifier& verify);

}  // namespace p2p::noise
