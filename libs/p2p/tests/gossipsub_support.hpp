/*
 * Fills in a message's fields, signs their encoding with the given key and returns the message
 * ready to be put in an RPC.
 */
#pragma once
// Test support: pubsub messages signed the way a publishing peer signs them.

#include "p2p/crypto/keys.hpp"
#include "p2p/crypto/peer_id.hpp"
#include "p2p/protocols/gossipsub/rpc.hpp"

#include <string>

namespace p2p::test {

inline gossipsub::Message signed_message(const crypto::KeyPair& key, std::string topic, std::string data,
                                         std::uint8_t seqno = 7, bool key_field = false) {
    gossipsub::Message m;
    m.from = crypto::PeerId::from_public_key(key.public_key()).bytes();
    m.data = Bytes(data.begin(), data.end());
    // Always eight bytes, the number in the last: 7 becomes seven zeros and 7.
    m.seqno = Bytes{0, 0, 0, 0, 0, 0, 0, seqno};
    m.topic = std::move(topic);
    // The prefix is signed but not sent.
    const std::string_view prefix = "libp2p-pubsub:";
    Bytes to_sign(prefix.begin(), prefix.end());
    const Bytes body = gossipsub::encode_unsigned(m);
    to_sign.insert(to_sign.end(), body.begin(), body.end());
    m.signature = key.sign(to_sign);
    // Can follow the signing, since the signature does not cover the key field.
    if (key_field) m.key = key.public_key().to_protobuf();
    return m;
}

}  // namespace p2p::test
