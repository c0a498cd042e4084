#pragma once
// The pubsub RPC that gossipsub peers exchange, one varint-length-prefixed message at a time:
// subscriptions, published messages and the gossipsub control messages (IHAVE, IWANT, GRAFT,
// PRUNE with its backoff and peer exchange).
//
// Read by hand rather than through generated code: a message's signature covers its own encoded
// bytes without the signature and key fields, unknown fields included, so the reader keeps those
// bytes as they came; and every count is checked against its limit while reading, before anything
// is kept.

#include "p2p/error.hpp"
#include "p2p/multiformats/bytes.hpp"

#include <optional>
#include <string>
#include <vector>

namespace p2p::gossipsub {

// Why an RPC is refused beyond its protobuf (see DecodeLimits).
enum class gossipsub_error {
    too_many_control = 1,
    too_many_ids,
    id_too_long,
    topic_not_string,
    topic_too_long,
    too_many_prune_peers,
    too_many_subscriptions,
    too_many_messages,
};

struct SubOpts {
    bool subscribe = false;
    std::string topic;
    friend bool operator==(const SubOpts&, const SubOpts&) = default;
};

struct Message {
    std::optional<Bytes> from;  // binary peer id of the author
    Bytes data;
    std::optional<Bytes> seqno;
    std::string topic;
    std::optional<Bytes> signature;
    std::optional<Bytes> key;  // protobuf public key, when the peer id does not inline it
    // The message as it came, without its signature and key fields: what the author signed.
    Bytes signed_bytes;
};

struct IHave {
    std::string topic;
    std::vector<Bytes> message_ids;
};
struct PeerInfo {
    std::optional<Bytes> peer_id;
    std::optional<Bytes> signed_peer_record;
};
struct Prune {
    std::string topic;
    std::vector<PeerInfo> peers;
    std::optional<std::uint64_t> backoff;  // seconds
};

struct Control {
    std::vector<IHave> ihave;
    std::vector<std::vector<Bytes>> iwant;  // message ids of each IWANT
    std::vector<std::string> graft;         // topic of each GRAFT
    std::vector<Prune> prune;
    bool empty() const { return ihave.empty() && iwant.empty() && graft.empty() && prune.empty(); }
};

struct Rpc {
    std::vector<SubOpts> subscriptions;
    std::vector<Message> publish;
    Control control;
};

// What one RPC may hold. An RPC past any of them is refused whole.
struct DecodeLimits {
    std::size_t subscriptions = 1024;
    std::size_t messages = 256;
    std::size_t control = 1024;      // IHAVE, IWANT, GRAFT and PRUNE entries together
    std::size_t message_ids = 5000;  // in all IHAVEs and IWANTs together
    std::size_t prune_peers = 16;    // peer exchange entries in one PRUNE
    std::size_t topic_length = 1024;
    std::size_t id_length = 256;     // one message id
};

Result<Rpc> decode(ByteView rpc, const DecodeLimits& limits = {});
// Messages are written from their fields, signature and key last.
Bytes encode(const Rpc& rpc);
// A message's fields without signature and key, as the author signs them.
Bytes encode_unsigned(const Message& m);

}  // namespace p2p::gossipsub

P2P_ERROR_ENUM(p2p::gossipsub, gossipsub_error)
