#pragma once
// Bitswap 1.2.0 ("/ipfs/bitswap/1.2.0"), client and server.
//
// Client: want() asks every connected peer for a block (want-block of the first peer, want-have of
// the others, want-block of a peer once it says HAVE) and completes when a block whose data hashes
// to the CID arrives; one want per CID however many callers wait for it.
// Server: want-lists of connected peers are answered from the local store.
// Replies go out on a stream we open to the peer; its messages arrive on streams it opens to us.
// Everything runs on the node's strand.

#include "p2p/multiformats/cid.hpp"
#include "p2p/error.hpp"
#include "p2p/transport/stream.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace p2p::bitswap {

enum class bitswap_error { cancelled = 1, bad_message };

inline constexpr std::string_view protocol_id = "/ipfs/bitswap/1.2.0";
// The JS peers send messages of up to about 4 MB.
inline constexpr std::size_t max_message = 8 * 1024 * 1024;
inline constexpr std::chrono::seconds recent_provider{10};

using multiformats::Cid;

struct Entry {
    Cid cid;
    bool cancel = false;
    bool want_have = false;  // false: want-block
    bool send_dont_have = false;
    std::int32_t priority = 1;
};
struct Block {
    Cid cid;  // computed from the data and the prefix, never taken on trust
    Bytes data;
};
struct Presence {
    Cid cid;
    bool have = false;
};
struct Message {
    std::vector<Entry> wants;
    bool full = false;
    std::vector<Block> blocks;
    std::vector<Presence> presences;
};

Bytes encode(const Message& m);
// Blocks whose hash function is not supported are dropped; a malformed message is an error.
Result<Message> decode(ByteView bytes);
// Version, codec, hash code and digest length of a CID, as varints.
Bytes cid_prefix(const Cid& cid);

struct Store {
    std::function<std::optional<Bytes>(const Cid&)> get;
    std::function<bool(const Cid&)> has;
    std::function<void(const Cid&, ByteView)> put;
};

using PeerKey = std::uint64_t;
// Opens a stream to the peer already agreed on protocol_id.
using StreamOpener = std::function<Task<Result<StreamPtr>>()>;

class Engine {
public:
    static std::shared_ptr<Engine> create(asio::any_io_executor strand, Store store);
    virtual ~Engine() = default;

    virtual void add_peer(PeerKey peer, StreamOpener open) = 0;
    virtual void remove_peer(PeerKey peer) = 0;
    // Reads the messages a peer sends on a stream it opened, until it ends.
    virtual Task<void> serve(PeerKey peer, StreamPtr stream) = 0;
    // The block's data, from the store or from the peers; waits until it arrives or the caller's
    // coroutine is cancelled.
    virtual Task<Result<Bytes>> want(Cid cid) = 0;
    // Whether we are fetching from the peer: it was asked for a block we still want, or sent us one
    // within the last `recent_provider` (the next want of a download follows soon after).
    virtual bool fetching_from(PeerKey peer) const = 0;
    // Whether the peer has ever sent us a block we wanted.
    virtual bool gave_blocks(PeerKey peer) const = 0;
    // Stops every want and sender.
    virtual void stop() = 0;
};

}  // namespace p2p::bitswap

P2P_ERROR_ENUM(p2p::bitswap, bitswap_error)
