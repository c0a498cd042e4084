#pragma once
// Kademlia DHT messages ("/ipfs/kad/1.0.0"): one varint-length-prefixed protobuf request on a
// fresh stream, one answer back. Only what a client sends and reads is kept: the type, the key,
// and the closer and provider peers of an answer.

#include "p2p/crypto/peer_id.hpp"
#include "p2p/multiformats/multiaddr.hpp"
#include "p2p/transport/stream.hpp"

#include <string_view>
#include <vector>

namespace p2p::kad {

enum class kad_error {
    invalid_message = 1,
    text_not_utf8,
    request_failed,  // cause
    answer_failed,   // cause
    answer_of_another_type,
    no_address,      // peer
    timed_out,       // limit
    lookup_ended,
};

inline constexpr std::string_view protocol_id = "/ipfs/kad/1.0.0";
// The replication parameter k: bucket size, and how many closest peers a lookup settles on.
inline constexpr std::size_t bucket_size = 20;
// Requests one lookup has in flight at once (alpha).
inline constexpr std::size_t concurrency = 3;
// An answer of k peers with a dozen addresses each is some 20 KiB; anything much larger is no
// honest answer and is not read.
inline constexpr std::size_t max_message = 256 * 1024;
// What is kept of one answer: a peer that sends thousands of peers gets the first k read, and
// a peer with more addresses than this is known by its first ones.
inline constexpr std::size_t max_peers_per_answer = bucket_size;
inline constexpr std::size_t max_addrs_per_peer = 8;

enum class MessageType { put_value = 0, get_value = 1, add_provider = 2, get_providers = 3, find_node = 4, ping = 5 };

struct PeerRecord {
    crypto::PeerId id;
    std::vector<multiformats::Multiaddr> addrs;
};

struct Message {
    MessageType type = MessageType::ping;
    Bytes key;
    std::vector<PeerRecord> closer_peers;
    std::vector<PeerRecord> provider_peers;
};

Bytes encode(const Message& m);
// A message that is no protobuf is an error. Peers whose id is no peer id and addresses that are
// no multiaddress are dropped; past the limits above the rest of a list is ignored.
Result<Message> decode(ByteView bytes);

// Sends `request` on a stream already agreed on protocol_id and reads the answer; the stream
// is ended either way.
Task<Result<Message>> exchange(Stream& s, const Message& request);

}  // namespace p2p::kad

P2P_ERROR_ENUM(p2p::kad, kad_error)
