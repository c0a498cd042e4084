#pragma once
// The gossipsub router on "/meshsub/1.1.0" and "/meshsub/1.0.0", for a node that subscribes to no
// topic: it keeps what each peer is subscribed to, checks the messages peers publish (strict
// signing: author, sequence number and a valid signature, or the message is rejected), remembers
// the ids it has seen, answers a GRAFT with a PRUNE (with a backoff on 1.1), and forwards nothing,
// since it is in no mesh. A peer that sends more than the limits allow has the excess dropped, and
// keeps its connection.
//
//   auto router = gossipsub::Router::create(strand, {});
//   router->start();                                        // the heartbeat
//   router->add_peer(key, peer_id, open_stream_to_peer);   // for each connection
//   co_await router->serve(key, protocol, std::move(s));    // a stream the peer opened to us
//   router->remove_peer(key);                               // when the connection ends
//   router->stop();
//
// Each peer sends on a stream it opens; we read RPCs there and send ours on a stream we open to it,
// with the protocol it chose. Everything runs on the one strand given at creation.

#include "p2p/crypto/peer_id.hpp"
#include "p2p/protocols/gossipsub/rpc.hpp"
#include "p2p/transport/stream.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

namespace p2p::gossipsub {

inline constexpr std::string_view protocol_v11 = "/meshsub/1.1.0";
inline constexpr std::string_view protocol_v10 = "/meshsub/1.0.0";

struct Config {
    std::size_t max_rpc = 1 << 20;  // bytes of one RPC; a longer one ends the peer's stream
    DecodeLimits decode;
    // RPCs and published messages one peer may send: a burst of `*_burst`, refilled at `*_per_second`.
    double rpcs_per_second = 50;
    double rpc_burst = 200;
    double messages_per_second = 100;
    double message_burst = 400;
    std::size_t topics_per_peer = 1024;  // subscriptions kept for one peer
    std::size_t outbound_queue = 64;           // RPCs waiting to be written to one peer
    std::size_t outbound_bytes = 1 << 20;      // and their bytes together; past either, RPCs are dropped
    std::chrono::milliseconds heartbeat = std::chrono::seconds(1);
    std::chrono::seconds prune_backoff{60};
    std::chrono::seconds seen_ttl{120};
    std::size_t seen_max = 16384;
};

// Opens a stream to the peer and agrees on `protocol` there, within a time limit of its own.
using OpenFn = std::function<Task<Result<StreamPtr>>(std::string_view protocol)>;
using Clock = std::function<std::chrono::steady_clock::time_point()>;

// What the router has done, for tests and diagnostics.
struct Stats {
    std::size_t rpcs = 0;                 // read and handled
    std::size_t rpcs_refused = 0;         // undecodable or past a decode limit
    std::size_t rpcs_dropped = 0;         // over the peer's rate
    std::size_t messages_valid = 0;       // correctly signed, first seen
    std::size_t messages_invalid = 0;     // unsigned, badly signed or malformed
    std::size_t messages_duplicate = 0;   // already seen
    std::size_t messages_dropped = 0;     // over the peer's rate
    std::size_t prunes_sent = 0;
    std::size_t rpcs_sent = 0;
    std::size_t rpcs_unsent = 0;          // dropped: the peer's queue was full
    std::size_t seen = 0;                 // ids in the seen cache now
    std::size_t topics = 0;               // subscriptions kept, all peers together
};

class Router {
public:
    static std::shared_ptr<Router> create(asio::any_io_executor strand, Config config = {},
                                          Clock clock = std::chrono::steady_clock::now);
    virtual ~Router() = default;
    // Starts the heartbeat.
    virtual void start() = 0;
    // Ends the heartbeat and every stream.
    virtual void stop() = 0;
    virtual void add_peer(std::uint64_t key, crypto::PeerId peer, OpenFn open) = 0;
    virtual void remove_peer(std::uint64_t key) = 0;
    // Reads the peer's RPCs from a stream it opened with `protocol`, until the stream ends. A new
    // stream from the same peer replaces the one before.
    virtual Task<void> serve(std::uint64_t key, std::string_view protocol, StreamPtr s) = 0;
    // One heartbeat now: expires seen ids and backoffs.
    virtual void heartbeat() = 0;
    virtual Stats stats() const = 0;
    // The topics the peer is subscribed to, in order.
    virtual std::vector<std::string> topics(std::uint64_t key) const = 0;
};

// The id of a message under the default rule: its author followed by its sequence number.
Bytes message_id(const Message& m);
// Whether a message meets the strict signing rule: author, 8-byte sequence number and a
// signature by the author's key (inlined in the peer id, or in the key field and matching it).
bool strictly_signed(const Message& m);

}  // namespace p2p::gossipsub
