#pragma once
// The errors of the node itself: its dials, its connection ladder and its requests to peers. The
// node's API (node.hpp) gives them, and those of the layers below, as display texts.

#include "p2p/error.hpp"

namespace p2p::node {

enum class node_error {
    stopped = 1,
    unsupported_multiaddr,  // address
    invalid_address,        // host
    not_connected,          // peer
    no_identify,            // peer
    ping_failed,            // cause
    block_timeout,          // CID
    connection_limit,       // hard limit
    dial_cancelled,
    timed_out,              // step, limit
    security_negotiation,   // cause
    muxer_negotiation,      // cause
    noise_handshake,        // cause
    tls_handshake,          // cause
    peer_id_mismatch,       // expected, got
    quic,                   // cause
    no_quic_address,
};

}  // namespace p2p::node

P2P_ERROR_ENUM(p2p::node, node_error)
