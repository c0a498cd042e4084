#include "p2p/node/node.hpp"

#include "multiformats/protobuf.hpp"
#include "p2p/async/run_on.hpp"
#include "p2p/blockstore/blockstore.hpp"
#include "p2p/unixfs/exporter.hpp"
#include "p2p/multistream/multistream.hpp"
#include "p2p/node/connection.hpp"
#include "p2p/protocols/autonat/autonat.hpp"
#include "p2p/protocols/bitswap/bitswap.hpp"
#include "p2p/protocols/gossipsub/router.hpp"
#include "p2p/protocols/kad/dht.hpp"
#include "p2p/protocols/ping/ping.hpp"
#include "p2p/transport/signal.hpp"
#include "p2p/transport/tcp.hpp"
#include "p2p/transport/websocket.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <map>
#include <set>

namespace p2p::node {
namespace {
using namespace asio::experimental::awaitable_operators;
using multiformats::Cid;
using multiformats::Multiaddr;
using multiformats::Protocol;
using tcp = asio::ip::tcp;

// Used both to answer stream negotiation and to tell peers what is supported. A protocol added
// here also needs its own branch in serve_stream, whose last branch hands whatever is left to
// Bitswap.
const std::vector<std::string> served_protocols{
    std::string(identify::protocol_id), std::string(identify::push_protocol_id), std::string(ping::protocol_id),
    std::string(bitswap::protocol_id), std::string(autonat::protocol_id), std::string(gossipsub::protocol_v11),
    std::string(gossipsub::protocol_v10)};

// The IP a peer's connection comes from: the node only dials out, so the one it dialled; unknown
// when it dialled a name.
std::optional<asio::ip::address> remote_ip(const Multiaddr& dialled) {
    const auto& c = dialled.components();
    // Only the first component is looked at: an ip4 or ip6 address gives an IP, a dns name gives
    // nothing.
    if (c.empty() || (c[0].protocol != Protocol::ip4 && c[0].protocol != Protocol::ip6)) return std::nullopt;
    error_code ec;
    auto ip = asio::ip::make_address(c[0].value_text(), ec);
    if (ec) return std::nullopt;
    return ip;
}

using Clock = std::chrono::steady_clock;

struct Connection {
    Connection(asio::any_io_executor ex, std::uint64_t k, crypto::PeerId p, Multiaddr a)
        : key(k), peer(std::move(p)), address(std::move(a)), identified(ex) {}
    std::uint64_t key;
    crypto::PeerId peer;
    Multiaddr address;
    MuxedPtr session;  // yamux over TCP or WebSocket, or QUIC
    std::optional<identify::Info> info;
    bool identify_done = false;
    Signal identified;
    Clock::time_point opened = Clock::now();
    Clock::time_point last_active = opened;
    std::size_t streams = 0;  // request streams open (identify, ping, DHT, AutoNAT)
    std::size_t leases = 0;   // DHT requests it was dialled for that have not ended
    bool kept = false;        // dialled on the caller's request
    bool dht_only = false;    // dialled for DHT requests and used for nothing else since
    bool closing = false;
};

// Why the node dials.
enum class Origin { caller, dht_request, dht_provider };

// A dial under way, which other dials of the same transport address or peer wait for.
struct PendingDial {
    PendingDial(asio::any_io_executor ex, Multiaddr t, std::optional<crypto::PeerId> p)
        : transport(std::move(t)), peer(std::move(p)), done(ex) {}
    Multiaddr transport;
    std::optional<crypto::PeerId> peer;
    Signal done;
};

class NodeImpl;

// A request stream counted on its connection while this lives; the node looks at the connection
// again once it ends.
class StreamSlot {
public:
    StreamSlot(std::weak_ptr<NodeImpl> node, std::shared_ptr<Connection> conn)
        : node_(std::move(node)), conn_(std::move(conn)) {
        ++conn_->streams;
        conn_->last_active = Clock::now();
    }
    StreamSlot(StreamSlot&& o) noexcept : node_(std::move(o.node_)), conn_(std::move(o.conn_)) {}
    StreamSlot& operator=(StreamSlot&&) = delete;
    ~StreamSlot();

private:
    std::weak_ptr<NodeImpl> node_;
    std::shared_ptr<Connection> conn_;  // null once moved from
};

class CountedStream final : public ForwardingStream {
public:
    CountedStream(StreamPtr inner, StreamSlot slot) : ForwardingStream(std::move(inner)), slot_(std::move(slot)) {}

private:
    StreamSlot slot_;
};

// What a multiaddress asks of the transports.
struct DialPlan {
    std::string host;
    bool is_name = false;
    transport::AddressFamily family = transport::AddressFamily::any;
    std::uint16_t port = 0;
    enum class Kind { tcp, ws, wss, quic } kind = Kind::tcp;
    std::optional<crypto::PeerId> peer;
};

// The display text of a result, for the node's API.
template <class T>
TextResult<T> as_text(Result<T> r) {
    if (!r) return std::unexpected(r.error().message());
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*r);
    }
}

Result<DialPlan> plan(const Multiaddr& address) {
    DialPlan p;
    const auto& c = address.components();
    std::size_t i = 0;
    auto unsupported = [&] { return std::unexpected(Error(node_error::unsupported_multiaddr, {address.to_string()})); };
    if (c.size() < 2) return unsupported();
    switch (c[0].protocol) {
        case Protocol::ip4: p.family = transport::AddressFamily::v4; break;
        case Protocol::ip6: p.family = transport::AddressFamily::v6; break;
        case Protocol::dns: p.is_name = true; break;
        case Protocol::dns4: p.is_name = true; p.family = transport::AddressFamily::v4; break;
        case Protocol::dns6: p.is_name = true; p.family = transport::AddressFamily::v6; break;
        default: return unsupported();
    }
    p.host = c[0].value_text();
    if (c[1].protocol != Protocol::tcp && c[1].protocol != Protocol::udp) return unsupported();
    p.port = c[1].port();
    i = 2;
    if (c[1].protocol == Protocol::udp) {
        if (i == c.size() || c[i].protocol != Protocol::quic_v1) return unsupported();
        p.kind = DialPlan::Kind::quic;
        ++i;
    } else if (i < c.size() && c[i].protocol == Protocol::ws) {
        p.kind = DialPlan::Kind::ws;
        ++i;
    } else if (i < c.size() && c[i].protocol == Protocol::wss) {
        p.kind = DialPlan::Kind::wss;
        ++i;
    } else if (i + 1 < c.size() && c[i].protocol == Protocol::tls && c[i + 1].protocol == Protocol::ws) {
        p.kind = DialPlan::Kind::wss;
        i += 2;
    }
    if (i < c.size() && c[i].protocol == Protocol::p2p) {
        auto hash = c[i].peer_hash();
        if (!hash) return std::unexpected(hash.error());
        auto id = crypto::PeerId::from_multihash(std::move(*hash));
        if (!id) return std::unexpected(id.error());
        p.peer = std::move(*id);
        ++i;
    }
    if (i != c.size()) return unsupported();
    return p;
}

class NodeImpl final : public Node, public std::enable_shared_from_this<NodeImpl> {
public:
    NodeImpl(asio::any_io_executor ex, Options options, std::unique_ptr<blockstore::Blockstore> repo,
             crypto::KeyPair identity)
        : strand_(asio::make_strand(ex)),
          options_(std::move(options)),
          repo_(std::move(repo)),
          identity_(std::move(identity)),
          peer_id_(crypto::PeerId::from_public_key(identity_.public_key())),
          bitswap_(bitswap::Engine::create(strand_, bitswap_store())),
          gossip_(gossipsub::Router::create(strand_)),
          autonat_([this](Multiaddr a, crypto::PeerId p) { return dial_back(std::move(a), std::move(p)); }),
          limits_(options_.connections ? *options_.connections : limits_for(open_file_limit())) {
        gossip_->start();
    }

    // Needs no hop to the strand, since the id does not change after construction.
    const crypto::PeerId& peer_id() const override { return peer_id_; }

    Task<TextResult<void>> dial(Multiaddr address) override {
        co_return as_text(co_await on_strand(dial_as(std::move(address), Origin::caller)));
    }

    Task<std::vector<PeerInfo>> peers() override {
        co_return co_await on_strand(do_peers());
    }

    Task<TextResult<identify::Info>> identify(crypto::PeerId peer, std::chrono::milliseconds timeout) override {
        co_return as_text(co_await on_strand(do_identify(std::move(peer), timeout)));
    }

    Task<TextResult<std::chrono::nanoseconds>> ping(crypto::PeerId peer) override {
        co_return as_text(co_await on_strand(do_ping(std::move(peer))));
    }

    Task<TextResult<Bytes>> get_block(Cid cid, std::chrono::milliseconds timeout) override {
        co_return as_text(co_await fetch_block(std::move(cid), timeout));
    }

    // get_block, with the error as it is, for the readers of the node's content.
    Task<Result<Bytes>> fetch_block(Cid cid, std::chrono::milliseconds timeout) {
        co_return co_await on_strand(do_get_block(std::move(cid), timeout));
    }

    Task<TextResult<bool>> has_block(Cid cid) override {
        co_return as_text(co_await on_strand(do_has_block(std::move(cid))));
    }

    Task<TextResult<void>> put_block(Cid cid, Bytes data) override {
        co_return as_text(co_await on_strand(do_put_block(std::move(cid), std::move(data))));
    }

    Task<TextResult<unixfs::ImportResult>> add_file(std::filesystem::path path, unixfs::ProgressFn progress) override {
        auto repo = co_await on_strand(current_repo());
        if (!repo) co_return std::unexpected(Error(node_error::stopped).message());
        auto caller = co_await asio::this_coro::executor;
        auto result = co_await async::run_on(pool_.get_executor(), import(std::move(repo), std::move(path), std::move(progress)));
        co_await asio::post(caller, asio::use_awaitable);
        co_return as_text(std::move(*result));
    }

    Task<TextResult<std::unique_ptr<ContentReader>>> read(multiformats::IpfsPath path,
                                                          std::chrono::milliseconds block_timeout) override;

    // Runs on the pool: the import reads the file with blocking calls.
    // co_spawn wants a default-constructible result, hence the optional.
    static Task<std::optional<Result<unixfs::ImportResult>>> import(std::shared_ptr<blockstore::Blockstore> repo,
                                                                        std::filesystem::path path,
                                                                        unixfs::ProgressFn progress) {
        auto r = unixfs::import_file(path, *repo, {}, progress);
        if (!r) co_return std::unexpected(r.error());
        if (auto pinned = repo->pin(r->root); !pinned) co_return std::unexpected(pinned.error());
        co_return r;
    }

    static Task<Result<std::vector<tcp::endpoint>>> resolve(transport::DnsConfig config, DialPlan p) {
        co_return transport::resolve_blocking(config, p.host, p.port, p.family);
    }

    // Starts wants for blocks a reader will ask for soon, so that they travel while it works.
    void prefetch(std::vector<Cid> cids, std::chrono::milliseconds timeout) {
        // Returns at once: readers call this from outside the strand, and prefetch errors are
        // dropped, as a later get_block reports its own.
        asio::co_spawn(strand_, start_prefetch(self(), std::move(cids), timeout), asio::detached);
    }

    static Task<void> start_prefetch(std::shared_ptr<NodeImpl> self, std::vector<Cid> cids,
                                     std::chrono::milliseconds timeout) {
        for (auto& cid : cids) {
            // At the limit the rest of the list is dropped, not queued. With 510 under way and
            // five missing blocks, two are started and the third ends the loop, unless an earlier
            // one finishes meanwhile. stopped_ is tested first because repo_ is null after a stop.
            if (self->stopped_ || self->prefetching_ >= max_prefetch) break;
            if (self->repo_->has(cid)) continue;
            // Counted before the spawn, so that the next turn of the loop already sees it;
            // prefetch_one takes it off again, whether the block came or not.
            ++self->prefetching_;
            asio::co_spawn(self->strand_, prefetch_one(self, std::move(cid), timeout), asio::detached);
        }
        co_return;
    }

    static Task<void> prefetch_one(std::shared_ptr<NodeImpl> self, Cid cid, std::chrono::milliseconds timeout) {
        // Prefetched blocks are late while a large file streams in; only the block a reader waits
        // for is looked up in the DHT, so a download does not set off a look-up per block.
        (void)co_await self->do_get_block(std::move(cid), timeout, false);
        --self->prefetching_;
    }

    Task<void> stop() override {
        co_await on_strand(do_stop());
    }

private:

    // The do_ coroutines run on the strand. (Immediately invoked coroutine lambdas are avoided:
    // g++ 12 miscompiles them.)
    Task<std::vector<PeerInfo>> do_peers() {
        std::vector<PeerInfo> out;
        for (auto& [k, c] : connections_)
            if (usable(*c)) out.push_back({c->peer, c->address, c->info});
        co_return out;
    }

    Task<Result<bool>> do_has_block(Cid cid) {
        if (stopped_) co_return std::unexpected(node_error::stopped);
        co_return repo_->has(cid);
    }

    Task<Result<void>> do_put_block(Cid cid, Bytes data) {
        if (stopped_) co_return std::unexpected(node_error::stopped);
        co_return repo_->put(cid, data);
    }

    Task<std::shared_ptr<blockstore::Blockstore>> current_repo() { co_return repo_; }

    // The order matters. The flag goes up first, so coroutines that resume during the closes below
    // see it; the engines stop next, and the repository goes last. A second call returns at once,
    // without waiting for the first to finish.
    Task<void> do_stop() {
        if (stopped_) co_return;
        stopped_ = true;
        bitswap_->stop();
        gossip_->stop();
        if (dht_) dht_->stop();
        // Closing suspends, and the accept loops then erase their entries from connections_.
        // Moving the table out first keeps this iteration valid and makes those erasures harmless.
        auto conns = std::move(connections_);
        for (auto& [k, c] : conns) co_await c->session->close();
        repo_.reset();
    }

    std::shared_ptr<NodeImpl> self() { return shared_from_this(); }

    // Runs a coroutine on the node's strand and hands its result back to the caller's executor.
    // The explicit post keeps the caller's continuation off the strand: otherwise it may run inline
    // there, and a caller that then blocks would stall every connection.
    template <class T>
    Task<T> on_strand(Task<T> t) {
        auto caller = co_await asio::this_coro::executor;
        // A void task has no result to carry across the hop, hence the two branches.
        if constexpr (std::is_void_v<T>) {
            co_await async::run_on(strand_, std::move(t));
            co_await asio::post(caller, asio::use_awaitable);
        } else {
            auto r = co_await async::run_on(strand_, std::move(t));
            co_await asio::post(caller, asio::use_awaitable);
            co_return r;
        }
    }

    bitswap::Store bitswap_store() {
        // The engine lives no longer than the node; these run on the strand.
        return {[this](const Cid& c) -> std::optional<Bytes> {
                    // The repository is gone after a stop, so these callbacks test for it and then
                    // behave like an empty store. A read error also looks like a missing block to
                    // the engine.
                    if (!repo_) return std::nullopt;
                    auto b = repo_->get(c);
                    return b ? std::move(*b) : std::nullopt;
                },
                [this](const Cid& c) { return repo_ && repo_->has(c); },
                [this](const Cid& c, ByteView d) {
                    if (repo_) (void)repo_->put(c, d);
                }};
    }

    static bool usable(const Connection& c) { return !c.closing && !c.session->is_closed(); }

    std::shared_ptr<Connection> find(const crypto::PeerId& peer) {
        for (auto& [k, c] : connections_)
            if (c->peer == peer && usable(*c)) return c;
        return nullptr;
    }

    // An open connection a dial can take instead of a new one: to the peer it names, or else to the
    // same transport address, as dialled or as the peer listed it in identify.
    std::shared_ptr<Connection> reusable(const Multiaddr& transport, const std::optional<crypto::PeerId>& peer) {
        if (peer) return find(*peer);
        const Bytes bytes = transport.to_bytes();
        for (auto& [k, c] : connections_) {
            if (!usable(*c)) continue;
            if (c->address.without_peer() == transport) return c;
            if (c->info && std::ranges::find(c->info->listen_addrs, bytes) != c->info->listen_addrs.end()) return c;
        }
        return nullptr;
    }

    static void adopt(Connection& c, Origin origin) {
        switch (origin) {
            case Origin::caller:
                c.kept = true;
                c.dht_only = false;
                break;
            case Origin::dht_provider: c.dht_only = false; break;
            case Origin::dht_request: ++c.leases; break;
        }
    }

    // The text of a dial refused because the connections open or being opened reach the hard limit.
    std::optional<Error> at_limit() const {
        if (connections_.size() + dialling_ < limits_.hard_limit) return std::nullopt;
        return connection_limit_error(limits_);
    }

    void close_connection(const std::shared_ptr<Connection>& c) {
        if (c->closing) return;
        c->closing = true;
        asio::co_spawn(strand_, close_session(c->session), asio::detached);
    }

    static Task<void> close_session(MuxedPtr session) { co_await session->close(); }

    // A connection dialled for DHT requests alone goes once no lookup needs it.
    void let_go_if_unneeded(const std::shared_ptr<Connection>& c) {
        if (c->closing || !c->dht_only || c->leases > 0 || c->streams > 0 || bitswap_->fetching_from(c->key)) return;
        close_connection(c);
    }

    void dht_release(const crypto::PeerId& peer) {
        for (auto& [k, c] : connections_) {
            if (c->peer != peer || c->leases == 0) continue;
            --c->leases;
            let_go_if_unneeded(c);
            return;
        }
    }

    // Past the high watermark, the least useful idle connections go; while connections in their
    // grace period keep the count above it, it is looked at again a little later.
    void trim() {
        if (stopped_) return;
        std::vector<ConnectionUse> open;
        for (auto& [k, c] : connections_) {
            if (!usable(*c)) continue;
            open.push_back({k, c->opened, c->last_active, c->streams, c->kept, bitswap_->fetching_from(k), c->leases,
                            bitswap_->gave_blocks(k)});
        }
        if (open.size() <= limits_.high_water) return;
        const auto chosen = connections_to_trim(open, Clock::now(), limits_);
        for (auto k : chosen) close_connection(connections_.at(k));
        if (open.size() - chosen.size() > limits_.high_water && !trim_scheduled_) {
            trim_scheduled_ = true;
            asio::co_spawn(strand_, trim_later(self()), asio::detached);
        }
    }

    static Task<void> trim_later(std::shared_ptr<NodeImpl> self) {
        asio::steady_timer wait(self->strand_, std::min<std::chrono::milliseconds>(self->limits_.grace, std::chrono::seconds(1)));
        co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
        self->trim_scheduled_ = false;
        self->trim();
    }

public:
    // A counted stream has ended (called from its destructor, on the strand).
    void stream_ended(std::shared_ptr<Connection> conn) {
        asio::post(strand_, [self = self(), conn = std::move(conn)] {
            if (!self->connections_.contains(conn->key)) return;
            self->let_go_if_unneeded(conn);
            self->trim();
        });
    }

private:

    Task<Result<std::vector<tcp::endpoint>>> endpoints_of(const DialPlan& p) {
        std::vector<tcp::endpoint> endpoints;
        if (p.is_name) {
            auto resolved = co_await async::run_on(pool_.get_executor(), resolve(options_.dns, p));
            if (!resolved) co_return std::unexpected(resolved.error());
            endpoints = std::move(*resolved);
        } else {
            error_code ec;
            auto ip = asio::ip::make_address(p.host, ec);
            if (ec) co_return std::unexpected(Error(node_error::invalid_address, {p.host}));
            endpoints.emplace_back(ip, p.port);
        }
        co_return endpoints;
    }

    Task<Result<StreamPtr>> dial_raw(const DialPlan& p) {
        auto endpoints = co_await endpoints_of(p);
        if (!endpoints) co_return std::unexpected(endpoints.error());
        co_return co_await within(options_.upgrade_timeout, "connect", connect(strand_, p, std::move(*endpoints)));
    }

    // TCP or WebSocket, then security and yamux; or QUIC, which is all three.
    Task<Result<QuicConnection>> connect_muxed(const DialPlan& p) {
        if (p.kind == DialPlan::Kind::quic) {
            auto endpoints = co_await endpoints_of(p);
            if (!endpoints) co_return std::unexpected(endpoints.error());
            std::vector<asio::ip::udp::endpoint> udp;
            for (const auto& e : *endpoints) udp.emplace_back(e.address(), e.port());
            quic::Options q;
            q.handshake_timeout = options_.upgrade_timeout;
            co_return co_await quic_outbound(strand_, std::move(udp), identity_, p.peer, q);
        }
        auto raw = co_await dial_raw(p);
        if (!raw) co_return std::unexpected(raw.error());
        auto secured = co_await secure_outbound(std::move(*raw), identity_, p.peer, options_.upgrade_timeout);
        if (!secured) co_return std::unexpected(secured.error());
        const bool agreed = secured->muxer == yamux_protocol_id;
        auto session = co_await mux_outbound(std::move(secured->stream), options_.upgrade_timeout, agreed);
        if (!session) co_return std::unexpected(session.error());
        co_return QuicConnection{muxed(std::move(*session)), std::move(secured->remote)};
    }

    static Task<Result<StreamPtr>> connect(asio::any_io_executor ex, DialPlan p, std::vector<tcp::endpoint> endpoints) {
        // g++ 12 mishandles co_await inside a conditional expression and braced temporaries passed
        // to a coroutine: keep both out.
        Result<StreamPtr> raw;
        if (p.kind == DialPlan::Kind::tcp) {
            raw = co_await transport::dial_tcp(ex, endpoints);
        } else {
            transport::WsTarget target;
            target.host = p.host;
            target.secure = p.kind == DialPlan::Kind::wss;
            raw = co_await transport::dial_ws(ex, endpoints, std::move(target));
        }
        if (!raw) co_return std::unexpected(raw.error());
        co_return std::move(*raw);
    }

    Task<Result<void>> dial_as(Multiaddr address, Origin origin) {
        auto c = co_await do_dial(std::move(address), origin);
        if (!c) co_return std::unexpected(c.error());
        co_return Result<void>{};
    }

    Task<Result<std::shared_ptr<Connection>>> do_dial(Multiaddr address, Origin origin) {
        if (stopped_) co_return std::unexpected(node_error::stopped);
        auto p = plan(address);
        if (!p) co_return std::unexpected(p.error());
        const Multiaddr transport = address.without_peer();
        // A dial of the same address or peer under way ends first, and its connection may serve.
        for (;;) {
            if (auto c = reusable(transport, p->peer)) {
                adopt(*c, origin);
                co_return c;
            }
            auto under_way = std::ranges::find_if(pending_, [&](const std::shared_ptr<PendingDial>& d) {
                return d->transport == transport || (p->peer && d->peer == p->peer);
            });
            if (under_way == pending_.end()) break;
            auto other = *under_way;
            co_await other->done.wait();
            auto state = co_await asio::this_coro::cancellation_state;
            if (state.cancelled() != asio::cancellation_type::none) co_return std::unexpected(node_error::dial_cancelled);
            if (stopped_) co_return std::unexpected(node_error::stopped);
        }
        if (auto full = at_limit()) co_return std::unexpected(*full);
        auto mine = std::make_shared<PendingDial>(strand_, transport, p->peer);
        pending_.push_back(mine);
        ++dialling_;
        auto muxed = co_await connect_muxed(*p);
        --dialling_;
        std::erase(pending_, mine);
        mine->done.notify();
        if (!muxed) co_return std::unexpected(muxed.error());
        if (stopped_) {
            co_await muxed->connection->close();
            co_return std::unexpected(node_error::stopped);
        }
        auto conn = std::make_shared<Connection>(strand_, ++next_key_, std::move(muxed->remote), address);
        conn->session = std::move(muxed->connection);
        conn->dht_only = origin == Origin::dht_request;
        adopt(*conn, origin);
        connections_[conn->key] = conn;
        bitswap_->add_peer(conn->key,
                           [session = conn->session, limit = options_.upgrade_timeout]() -> Task<Result<StreamPtr>> {
                               co_return co_await open_protocol(*session, bitswap::protocol_id, limit);
                           });
        gossip_->add_peer(conn->key, conn->peer,
                          [session = conn->session, limit = options_.upgrade_timeout](std::string_view protocol) {
                              return open_protocol(*session, protocol, limit);
                          });
        asio::co_spawn(strand_, accept_loop(self(), conn), asio::detached);
        asio::co_spawn(strand_, request_identify(self(), conn), asio::detached);
        trim();
        co_return conn;
    }

    // AutoNAT's dial-back: a connection of its own, closed again at once, whichever the node has.
    // Runs within a served stream, which keeps the node alive.
    Task<Result<void>> dial_back(Multiaddr address, crypto::PeerId peer) {
        if (stopped_) co_return std::unexpected(node_error::stopped);
        auto p = plan(address);
        if (!p) co_return std::unexpected(p.error());
        p->peer = std::move(peer);
        if (auto full = at_limit()) co_return std::unexpected(*full);
        ++dialling_;
        auto muxed = co_await connect_muxed(*p);
        --dialling_;
        if (!muxed) co_return std::unexpected(muxed.error());
        co_await muxed->connection->close();
        co_return Result<void>{};
    }

    // A peer that never answers the proposal on a stream we open would hold the caller (a ping,
    // identify, our Bitswap sender to it) for ever: the agreement has the upgrade's time limit.
    static Task<Result<StreamPtr>> open_protocol(MuxedConnection& session, std::string_view protocol,
                                                 std::chrono::milliseconds limit) {
        auto s = co_await session.open_stream();
        if (!s) co_return std::unexpected(s.error());
        std::vector<std::string> wanted{std::string(protocol)};
        asio::steady_timer timer(session.get_executor(), limit);
        // Whichever finishes first cancels the other. A refused proposal also counts as finished,
        // so index 0 still has to be checked for an error, while index 1 means that the time ran
        // out. as_tuple turns a cancelled timer wait into a value instead of an exception.
        auto agreed = co_await (multistream::select(**s, std::move(wanted)) ||
                                timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (agreed.index() == 1) {
            (*s)->reset();
            co_return std::unexpected(make_error_code(asio::error::timed_out));
        }
        if (!std::get<0>(agreed)) {
            (*s)->reset();
            co_return std::unexpected(std::get<0>(agreed).error());
        }
        co_return std::move(*s);
    }

    // Lives as long as the connection: a failed accept is the sign that it has ended, and the
    // clean-up below runs only here.
    static Task<void> accept_loop(std::shared_ptr<NodeImpl> self, std::shared_ptr<Connection> conn) {
        for (;;) {
            auto s = co_await conn->session->accept_stream();
            if (!s) break;
            // Each stream gets its own coroutine, so a slow one does not hold up the next accept.
            asio::co_spawn(self->strand_, serve_stream(self, conn, std::move(*s)), asio::detached);
        }
        self->bitswap_->remove_peer(conn->key);
        self->gossip_->remove_peer(conn->key);
        self->connections_.erase(conn->key);
        // Releases callers waiting in do_identify for a peer that has gone. The flag is set before
        // the notification because the woken waiter tests it again.
        conn->identify_done = true;
        conn->identified.notify();
    }

    static Task<void> serve_stream(std::shared_ptr<NodeImpl> self, std::shared_ptr<Connection> conn, StreamPtr s) {
        // Bitswap and gossipsub keep their streams open for as long as the peer stays: they are
        // not counted as requests.
        std::optional<StreamSlot> request(std::in_place, self, conn);
        auto proto = co_await multistream::handle(*s, served_protocols);
        if (!proto) {
            s->reset();
            co_return;
        }
        if (*proto == identify::protocol_id) {
            const auto info = self->our_info(*conn);
            co_await identify::answer(*s, info);
        } else if (*proto == identify::push_protocol_id) {
            if (auto info = co_await identify::receive(*s)) self->on_identify(*conn, std::move(*info));
        } else if (*proto == ping::protocol_id) {
            co_await ping::answer(*s);
        } else if (*proto == autonat::protocol_id) {
            co_await self->autonat_.serve(*s, conn->peer, remote_ip(conn->address));
        } else if (*proto == gossipsub::protocol_v11 || *proto == gossipsub::protocol_v10) {
            request.reset();
            co_await self->gossip_->serve(conn->key, *proto, std::move(s));
        } else {
            request.reset();
            co_await self->bitswap_->serve(conn->key, std::move(s));
        }
    }

    identify::Info our_info(const Connection& conn) const {
        // The address sent back is the one this node dialled, without its peer id part.
        return {std::string(protocol_version), std::string(agent_version), identity_.public_key().to_protobuf(), {},
                served_protocols, conn.address.without_peer().to_bytes()};
    }

    // Reached both from the answer to our own request and from a push, so a later message replaces
    // the stored info.
    void on_identify(Connection& conn, identify::Info info) {
        // A peer may not claim another key than the one it proved in the handshake.
        auto key = crypto::PublicKey::from_protobuf(info.public_key);
        // A mismatch leaves earlier info untouched and does not mark the exchange as done;
        // request_identify does that itself.
        if (!key || !conn.peer.matches(*key)) return;
        // The DHT's routing table is fed by the peers that serve it, at the address we reach them on.
        if (std::ranges::find(info.protocols, kad::protocol_id) != info.protocols.end())
            dht().add_peer({conn.peer, {conn.address}});
        conn.info = std::move(info);
        conn.identify_done = true;
        conn.identified.notify();
    }

    static Task<void> request_identify(std::shared_ptr<NodeImpl> self, std::shared_ptr<Connection> conn) {
        StreamSlot slot(self, conn);
        if (auto s = co_await open_protocol(*conn->session, identify::protocol_id, self->options_.upgrade_timeout)) {
            if (auto info = co_await identify::receive(**s)) self->on_identify(*conn, std::move(*info));
            (*s)->reset();
        }
        conn->identify_done = true;
        conn->identified.notify();
    }

    Task<Result<identify::Info>> do_identify(crypto::PeerId peer, std::chrono::milliseconds timeout) {
        auto conn = find(peer);
        if (!conn) co_return std::unexpected(Error(node_error::not_connected, {peer.to_string()}));
        asio::steady_timer timer(strand_, timeout);
        while (!conn->identify_done) {
            auto r = co_await (conn->identified.wait() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
            if (r.index() == 1) break;
        }
        if (!conn->info) co_return std::unexpected(Error(node_error::no_identify, {peer.to_string()}));
        co_return *conn->info;
    }

    Task<Result<std::chrono::nanoseconds>> do_ping(crypto::PeerId peer) {
        auto conn = find(peer);
        if (!conn) co_return std::unexpected(Error(node_error::not_connected, {peer.to_string()}));
        StreamSlot slot(weak_from_this(), conn);
        auto s = co_await open_protocol(*conn->session, ping::protocol_id, options_.upgrade_timeout);
        if (!s) co_return std::unexpected(Error(node_error::ping_failed, {}, s.error()));
        auto rtt = co_await ping::send(**s);
        co_await (*s)->close();
        if (!rtt) co_return std::unexpected(Error(node_error::ping_failed, {}, rtt.error()));
        co_return *rtt;
    }

    Task<Result<Bytes>> do_get_block(Cid cid, std::chrono::milliseconds timeout, bool ask_dht = true) {
        if (stopped_) co_return std::unexpected(node_error::stopped);
        asio::steady_timer timer(strand_, timeout);
        if (ask_dht && !repo_->has(cid)) ask_dht_later(cid);
        auto r = co_await (bitswap_->want(cid) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (r.index() == 1) co_return std::unexpected(Error(node_error::block_timeout, {cid.to_string()}));
        auto& got = std::get<0>(r);
        if (!got) co_return std::unexpected(stopped_ ? Error(node_error::stopped) : got.error());
        co_return std::move(*got);
    }

    // Client mode: the node has no address to give, so it neither serves the DHT (it is not in
    // served_protocols) nor announces provider records. Made on first use, when the node is shared.
    kad::Dht& dht() {
        if (!dht_) dht_ = kad::Dht::create(strand_, peer_id_, dht_host());
        return *dht_;
    }

    kad::Host dht_host() {
        std::weak_ptr<NodeImpl> weak = weak_from_this();
        return {[weak](crypto::PeerId peer, std::string protocol) { return dht_open(weak, std::move(peer), std::move(protocol)); },
                [weak](Multiaddr address, kad::DialPurpose purpose) { return dht_dial(weak, std::move(address), purpose); },
                [weak](const crypto::PeerId& peer) {
                    if (auto self = weak.lock()) self->dht_release(peer);
                },
                [weak](const crypto::PeerId& peer) {
                    auto self = weak.lock();
                    return self && self->find(peer) != nullptr;
                }};
    }

    static Task<Result<StreamPtr>> dht_open(std::weak_ptr<NodeImpl> weak, crypto::PeerId peer, std::string protocol) {
        auto self = weak.lock();
        auto conn = self ? self->find(peer) : nullptr;
        if (!conn) co_return std::unexpected(Error(node_error::not_connected, {peer.to_string()}));
        StreamSlot slot(weak, conn);
        auto s = co_await open_protocol(*conn->session, protocol, self->options_.upgrade_timeout);
        if (!s) co_return std::unexpected(s.error());
        co_return std::make_unique<CountedStream>(std::move(*s), std::move(slot));
    }

    static Task<Result<void>> dht_dial(std::weak_ptr<NodeImpl> weak, Multiaddr address, kad::DialPurpose purpose) {
        auto self = weak.lock();
        if (!self) co_return std::unexpected(node_error::stopped);
        co_return co_await self->dial_as(std::move(address),
                                         purpose == kad::DialPurpose::request ? Origin::dht_request : Origin::dht_provider);
    }

    // Connected peers answer a want within a round trip or two; a block still missing after
    // dht_delay is looked up in the DHT and its providers are dialled, which Bitswap then asks
    // along with everyone else.
    static constexpr auto dht_delay = std::chrono::seconds(1);

    void ask_dht_later(const Cid& cid) {
        // insert reports false when the block is already listed, so several readers waiting for
        // one block share a single look-up.
        if (!dht_pending_.insert(cid).second) return;
        asio::co_spawn(strand_, ask_dht(self(), cid), asio::detached);
    }

    static Task<void> ask_dht(std::shared_ptr<NodeImpl> self, Cid cid) {
        asio::steady_timer wait(self->strand_, dht_delay);
        co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
        // Checked again after the delay: the block may have arrived or the node may have stopped.
        // The flag matters apart from repo_, which stays set while a stop is still closing
        // connections.
        if (!self->stopped_ && self->repo_ && !self->repo_->has(cid))
            (void)co_await self->dht().connect_providers(cid.hash());
        // Only now may a later request for the same block start another look-up.
        self->dht_pending_.erase(cid);
    }

    asio::strand<asio::any_io_executor> strand_;
    asio::thread_pool pool_{2};  // DNS look-ups and file imports, which block
    Options options_;
    std::shared_ptr<blockstore::Blockstore> repo_;
    crypto::KeyPair identity_;
    crypto::PeerId peer_id_;
    std::shared_ptr<bitswap::Engine> bitswap_;
    std::shared_ptr<gossipsub::Router> gossip_;
    autonat::Server autonat_;
    std::shared_ptr<kad::Dht> dht_;
    std::set<Cid> dht_pending_;  // blocks with a DHT look-up waiting or running
    std::map<std::uint64_t, std::shared_ptr<Connection>> connections_;
    ConnectionLimits limits_;
    std::vector<std::shared_ptr<PendingDial>> pending_;
    std::size_t dialling_ = 0;  // dials past the limit check that have not ended
    bool trim_scheduled_ = false;
    std::uint64_t next_key_ = 0;
    std::size_t prefetching_ = 0;
    // Goes from false to true once and never back. Coroutines test it again after suspending,
    // because a stop can run in between.
    bool stopped_ = false;
    static constexpr std::size_t max_prefetch = 512;
};

StreamSlot::~StreamSlot() {
    if (!conn_) return;
    --conn_->streams;
    conn_->last_active = Clock::now();
    if (auto node = node_.lock()) node->stream_ended(std::move(conn_));
}

// Blocks for the UnixFS reader: from the repository, else from the peers within the timeout.
class NetworkBlocks final : public blockstore::BlockSource {
public:
    NetworkBlocks(std::shared_ptr<NodeImpl> node, std::chrono::milliseconds timeout)
        : node_(std::move(node)), timeout_(timeout) {}
    Task<Result<Bytes>> get_block(Cid cid) override { co_return co_await node_->fetch_block(std::move(cid), timeout_); }
    void expect_blocks(std::span<const Cid> cids) override {
        node_->prefetch(std::vector<Cid>(cids.begin(), cids.end()), timeout_);
    }

private:
    std::shared_ptr<NodeImpl> node_;
    std::chrono::milliseconds timeout_;
};

class Reader final : public ContentReader {
public:
    explicit Reader(std::unique_ptr<NetworkBlocks> source) : source_(std::move(source)) {}
    Task<TextResult<std::optional<Bytes>>> next() override { co_return as_text(co_await file_->next()); }
    std::optional<std::uint64_t> size() const override { return file_->size(); }

    std::unique_ptr<NetworkBlocks> source_;  // the file reader points into it
    // Empty until the file has been opened. next and size dereference it unchecked, so a Reader
    // may be handed out only after it is filled.
    std::optional<unixfs::FileReader> file_;
};

Task<TextResult<std::unique_ptr<ContentReader>>> NodeImpl::read(multiformats::IpfsPath path,
                                                                std::chrono::milliseconds block_timeout) {
    auto reader = std::make_unique<Reader>(std::make_unique<NetworkBlocks>(self(), block_timeout));
    auto file = co_await unixfs::FileReader::open(*reader->source_, std::move(path));
    if (!file) co_return std::unexpected(file.error().message());
    reader->file_.emplace(std::move(*file));
    co_return std::move(reader);
}

}  // namespace

Task<TextResult<std::shared_ptr<Node>>> Node::start(asio::any_io_executor ex, Options options) {
    p2p::detail::silence_protobuf_log();
    auto repo = blockstore::Blockstore::open(options.repo);
    if (!repo) co_return std::unexpected(repo.error().message());
    auto identity = crypto::KeyPair::generate_ed25519();
    if (!identity) co_return std::unexpected(identity.error().message());
    co_return std::make_shared<NodeImpl>(ex, std::move(options), std::move(*repo), std::move(*identity));
}

}  // namespace p2p::node
