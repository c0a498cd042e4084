#pragma once
// The embedded IPFS node: dials out only (no listening socket), speaks identify, ping and Bitswap
// over Noise or libp2p TLS with yamux on TCP and WebSocket, and over QUIC v1 (keep-alive 100 ms,
// idle time 300 ms), keeps blocks in its repository.
//
//   auto node = co_await Node::start(ex, Options(dir));
//   co_await (*node)->dial(addr);
//   auto cid = co_await (*node)->add_file(path, on_progress);
//   auto reader = co_await (*node)->read(path, 10s);
//   while (auto piece = co_await (*reader)->next()) ...
//   co_await (*node)->stop();
//
// A Node is shared: its operations may be awaited from several coroutines on any executor at once;
// inside, everything runs on one strand. Errors are display texts.
//
// Connections: those the DHT opens to ask a peer are closed when the lookup is done with them; past
// the high watermark the least useful idle ones are trimmed; a dial past the hard limit is refused
// (see connection_manager.hpp).

#include "p2p/crypto/peer_id.hpp"
#include "p2p/multiformats/cid.hpp"
#include "p2p/multiformats/multiaddr.hpp"
#include "p2p/node/connection.hpp"
#include "p2p/node/connection_manager.hpp"
#include "p2p/protocols/identify/identify.hpp"
#include "p2p/transport/dns.hpp"
#include "p2p/transport/stream.hpp"
#include "p2p/unixfs/importer.hpp"
#include "p2p/multiformats/path.hpp"

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace p2p {
// What the node's API gives: a value, or the display text of why there is none. (Inside the
// library every module reports codes, see p2p/error.hpp.)
template <class T>
using TextResult = std::expected<T, std::string>;
}  // namespace p2p

namespace p2p::node {

inline constexpr std::string_view agent_version = "tevra-sns/0.1.0";
inline constexpr std::string_view protocol_version = "ipfs/0.1.0";

// Constructors rather than an aggregate, for the same g++ 12 fault as DnsConfig: a designated
// initializer inside co_await would free the options twice.
struct Options {
    Options() = default;
    explicit Options(std::filesystem::path r) : repo(std::move(r)) {}
    std::filesystem::path repo;
    transport::DnsConfig dns;
    // For each step of a dial after the name look-up: connecting (with the WebSocket handshake),
    // agreeing on security, the Noise handshake, agreeing on the muxer; and for agreeing on the
    // protocol of every stream the node opens.
    std::chrono::milliseconds upgrade_timeout = default_upgrade_timeout;
    // How many connections it keeps; by default limits_for(open_file_limit()).
    std::optional<ConnectionLimits> connections;
};

struct PeerInfo {
    crypto::PeerId id;
    multiformats::Multiaddr address;               // as we dialled it
    std::optional<identify::Info> identify;        // once the peer has answered identify
};

// UnixFS content in order, piece by piece; missing blocks are fetched as get_block does.
class ContentReader {
public:
    virtual ~ContentReader() = default;
    // The next piece, or an empty optional once the content is complete.
    virtual Task<TextResult<std::optional<Bytes>>> next() = 0;
    // The size the root records, if any.
    virtual std::optional<std::uint64_t> size() const = 0;
};

class Node {
public:
    // Opens (or creates) the repository, takes its lock and makes a fresh Ed25519 identity.
    static Task<TextResult<std::shared_ptr<Node>>> start(asio::any_io_executor ex, Options options);
    virtual ~Node() = default;

    virtual const crypto::PeerId& peer_id() const = 0;
    // Completes once connected, or with the failure's text. An open connection is used again: to
    // the peer a "/p2p/<id>" names, or else to the same transport address (as dialled, or among
    // the addresses the peer listed in identify). A connection dialled here is never trimmed.
    virtual Task<TextResult<void>> dial(multiformats::Multiaddr address) = 0;
    // The connections open now.
    virtual Task<std::vector<PeerInfo>> peers() = 0;
    // Waits (up to `timeout`) for the peer's identify answer.
    virtual Task<TextResult<identify::Info>> identify(crypto::PeerId peer, std::chrono::milliseconds timeout) = 0;
    virtual Task<TextResult<std::chrono::nanoseconds>> ping(crypto::PeerId peer) = 0;
    // A block from the repository, or from connected peers when it is missing there (after a
    // second without it, also from its providers in the DHT, which are dialled), checked
    // against its CID; fails when it has not arrived within `timeout`.
    virtual Task<TextResult<Bytes>> get_block(multiformats::Cid cid, std::chrono::milliseconds timeout) = 0;
    virtual Task<TextResult<bool>> has_block(multiformats::Cid cid) = 0;
    virtual Task<TextResult<void>> put_block(multiformats::Cid cid, Bytes data) = 0;
    // Imports the file as UnixFS (the common daemon's default add) into the repository and pins the
    // root. `progress` is called from a worker thread after every chunk.
    virtual Task<TextResult<unixfs::ImportResult>> add_file(std::filesystem::path path, unixfs::ProgressFn progress) = 0;
    // Opens UnixFS content; every block must arrive within `block_timeout`.
    virtual Task<TextResult<std::unique_ptr<ContentReader>>> read(multiformats::IpfsPath path,
                                                                   std::chrono::milliseconds block_timeout) = 0;
    // Closes every connection and releases the repository. The node is unusable afterwards.
    virtual Task<void> stop() = 0;
};

}  // namespace p2p::node
