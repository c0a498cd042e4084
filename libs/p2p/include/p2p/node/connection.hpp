#pragma once
// The connection ladder: a raw stream becomes secure (Noise, the remote peer known and checked
// against the peer id we dialled) and then muxed (yamux). Each rung is one awaitable step.

#include "p2p/crypto/keys.hpp"
#include "p2p/crypto/peer_id.hpp"
#include "p2p/muxer/yamux/yamux.hpp"
#include "p2p/security/noise/noise.hpp"
#include "p2p/transport/stream.hpp"

#include <optional>

namespace p2p::node {

struct SecureConnection {
    StreamPtr stream;
    crypto::PeerId remote;
};

// Agrees on "/noise" and runs the handshake as initiator. With `expected`, a peer whose key is not
// the one that id names is refused with the text "peer id mismatch: expected <id>, got <id>".
Task<TextResult<SecureConnection>> secure_outbound(StreamPtr raw, const crypto::KeyPair& identity,
                                                   std::optional<crypto::PeerId> expected);
// Agrees on "/yamux/1.0.0" and starts a client session.
Task<TextResult<std::shared_ptr<yamux::Session>>> mux_outbound(StreamPtr secured);

// The Noise identity and verifier for a key pair.
noise::Identity noise_identity(const crypto::KeyPair& identity);
noise::Verifier noise_verifier();

}  // namespace p2p::node
