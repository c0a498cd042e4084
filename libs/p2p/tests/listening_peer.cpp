/*
 * Accepts loopback TCP connections, raises each to a yamux session and sorts the streams the
 * dialler opens. The accept loop gives each socket its own take(), which queues the session and
 * stays in serve(), which in turn gives each stream its own serve_stream(). Identify and ping are
 * answered there; other agreed streams are queued. next_session() and next_stream() wait on one
 * shared signal and pop those queues, which have no lock, so the executor has to run one handler
 * at a time.
 */
#include "listening_peer.hpp"

#include "p2p/multistream/multistream.hpp"
#include "p2p/node/connection.hpp"
#include "p2p/protocols/identify/identify.hpp"
#include "p2p/protocols/ping/ping.hpp"
#include "p2p/security/noise/noise.hpp"
#include "p2p/transport/tcp.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace p2p::test {

ListeningPeer::ListeningPeer(asio::any_io_executor ex, std::vector<std::string> served)
    : acceptor_(ex, {asio::ip::make_address("127.0.0.1"), 0}),
      arrived_(acceptor_.get_executor()),
      served_(std::move(served)),
      key_(*crypto::KeyPair::generate_ed25519()),
      id_(crypto::PeerId::from_public_key(key_.public_key())) {}

std::shared_ptr<ListeningPeer> ListeningPeer::start(asio::any_io_executor ex, std::vector<std::string> served) {
    auto p = std::make_shared<ListeningPeer>(ex, std::move(served));
    // Spawned here and not in the constructor, because the loop takes a shared pointer to the
    // object, which exists only once make_shared has returned.
    asio::co_spawn(p->acceptor_.get_executor(), p->accept_loop(p), asio::detached);
    return p;
}

std::string ListeningPeer::address() const {
    // The constructor binds to port 0, so the system picks the port. Ask before close():
    // local_endpoint() throws on a closed acceptor.
    return "/ip4/127.0.0.1/tcp/" + std::to_string(acceptor_.local_endpoint().port()) + "/p2p/" + id_.to_string();
}

void ListeningPeer::close() {
    acceptor_.close();
    // Walks all_ and not sessions_, since next_session() moves sessions out of that queue.
    for (auto& s : all_) asio::co_spawn(acceptor_.get_executor(), s->close(), asio::detached);
}

Task<void> ListeningPeer::accept_loop(std::shared_ptr<ListeningPeer> keep) {
    for (;;) {
        auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        // Runs beside the loop, so a dialler that stalls in its handshake does not hold up the
        // next accept.
        asio::co_spawn(acceptor_.get_executor(), take(keep, std::move(socket)), asio::detached);
    }
}

Task<std::shared_ptr<yamux::Session>> accept_secured(asio::ip::tcp::socket socket, const crypto::KeyPair& key) {
    auto raw = transport::make_tcp_stream(std::move(socket));
    const std::vector<std::string> noise_ids{std::string(noise::protocol_id)};
    if (!co_await multistream::handle(*raw, noise_ids)) co_return nullptr;
    // Each layer takes ownership of the one below: Noise is agreed on the raw stream, yamux only
    // inside the secured one.
    auto secured = co_await noise::secure_inbound(std::move(raw), node::noise_identity(key), node::noise_verifier());
    if (!secured) co_return nullptr;
    const std::vector<std::string> mux_ids{std::string(node::yamux_protocol_id)};
    if (!co_await multistream::handle(*secured->stream, mux_ids)) co_return nullptr;
    auto session = yamux::Session::create(std::move(secured->stream), false);
    session->start();
    co_return session;
}

Task<std::optional<std::string>> take_stream(Stream& s, const std::vector<std::string>& ids, const crypto::KeyPair& key,
                                             std::string agent, std::vector<Bytes> listen_addrs) {
    auto proto = co_await multistream::handle(s, ids);
    if (!proto) co_return std::nullopt;
    if (*proto != identify::protocol_id) co_return std::move(*proto);
    const identify::Info info{"ipfs/0.1.0", std::move(agent), key.public_key().to_protobuf(), std::move(listen_addrs), ids,
                              std::nullopt};
    co_await identify::answer(s, info);
    co_return std::nullopt;
}

Task<void> ListeningPeer::take(std::shared_ptr<ListeningPeer> keep, asio::ip::tcp::socket socket) {
    auto session = co_await accept_secured(std::move(socket), key_);
    if (!session) co_return;
    // Counted only once Noise and yamux are agreed, so a failed handshake leaves no trace. The
    // session is queued before notify(), so that a woken waiter finds it.
    ++connections_;
    sessions_.push_back(session);
    all_.push_back(session);
    arrived_.notify();
    co_await serve(keep, session);
}

Task<void> ListeningPeer::serve(std::shared_ptr<ListeningPeer> keep, std::shared_ptr<yamux::Session> session) {
    for (;;) {
        auto s = co_await session->accept_stream();
        if (!s) co_return;
        asio::co_spawn(acceptor_.get_executor(), serve_stream(keep, std::move(*s)), asio::detached);
    }
}

Task<void> ListeningPeer::serve_stream([[maybe_unused]] std::shared_ptr<ListeningPeer> keep, StreamPtr s) {
    std::vector<std::string> ids{std::string(identify::protocol_id), std::string(ping::protocol_id)};
    ids.insert(ids.end(), served_.begin(), served_.end());
    auto proto = co_await take_stream(*s, ids, key_, "listening-peer");
    if (!proto) co_return;
    if (*proto == ping::protocol_id) {
        co_await ping::answer(*s);
        co_return;
    }
    streams_.emplace_back(std::move(*proto), std::move(s));
    arrived_.notify();
}

Task<bool> ListeningPeer::wait(std::chrono::milliseconds limit, bool streams) {
    using namespace asio::experimental::awaitable_operators;
    // One timer outside the loop, so the limit covers the whole wait. The signal serves both
    // queues: a new session also wakes next_stream(), which finds streams_ still empty and waits
    // again. Index 1 is the timer's side of the "||".
    asio::steady_timer timer(acceptor_.get_executor(), limit);
    while (streams ? streams_.empty() : sessions_.empty())
        if ((co_await (arrived_.wait() || timer.async_wait(asio::as_tuple(asio::use_awaitable)))).index() == 1)
            co_return false;
    co_return true;
}

Task<std::shared_ptr<yamux::Session>> ListeningPeer::next_session(std::chrono::milliseconds limit) {
    if (!co_await wait(limit, false)) co_return nullptr;
    auto s = std::move(sessions_.front());
    sessions_.pop_front();
    co_return s;
}

Task<std::pair<std::string, StreamPtr>> ListeningPeer::next_stream(std::chrono::milliseconds limit) {
    // On a timeout the protocol is an empty string and the stream is null.
    if (!co_await wait(limit, true)) co_return std::pair<std::string, StreamPtr>{};
    auto s = std::move(streams_.front());
    streams_.pop_front();
    co_return s;
}

}  // namespace p2p::test
