/*
 * Holds the message templates for this module's error codes, with `{}` where an error's details
 * go.
 */
#include "p2p/node/error.hpp"

namespace p2p::node {

const boost::system::error_category& node_error_category() {
    // The list carries no codes, so a text belongs to its node_error value by position alone, and
    // both must keep the same order. The placeholders have to fit the arguments given where the
    // error is made: a peer id mismatch passes two, the expected id and the actual one. As a
    // function-local static the category is built once, on first use, and callers share that one
    // object.
    static const detail::TableCategory cat("node", {"the IPFS node has stopped",
                                                    "unsupported multiaddr: {}",
                                                    "invalid address {}",
                                                    "not connected to {}",
                                                    "no identify answer from {}",
                                                    "ping: {}",
                                                    "timed out waiting for block {}",
                                                    "connection limit reached: {} connections open or being opened",
                                                    "dial cancelled",
                                                    "{}: timed out after {}",
                                                    "security negotiation: {}",
                                                    "muxer negotiation: {}",
                                                    "noise handshake: {}",
                                                    "tls handshake: {}",
                                                    "peer id mismatch: expected {}, got {}",
                                                    "quic: {}",
                                                    "quic: no address to dial"});
    return cat;
}

}  // namespace p2p::node
