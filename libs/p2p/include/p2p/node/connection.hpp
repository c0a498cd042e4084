#pragma once
// The connection ladder: a raw stream becomes secure (Noise or TLS, the remote peer known and
// checked against the peer id we dialled) and then muxed (yamux). Each rung is one awaitable step.
// Whatever the ladder ends in, the node sees a MuxedConnection.

#include "p2p/crypto/keys.hpp"
#include "p2p/crypto/peer_id.hpp"
#include "p2p/muxer/yamux/yamux.hpp"
#include "p2p/node/error.hpp"
#include "p2p/security/noise/noise.hpp"
#include "p2p/transport/quic.hpp"
#include "p2p/transport/stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>

namespace p2p::node {

// How long each step of a connection's upgrade may take (other libp2p implementations allow 10 to
// 30 s): a peer that accepts the connection and then says nothing fails the dial.
inline constexpr std::chrono::milliseconds default_upgrade_timeout = std::chrono::seconds(15);

namespace detail {
// co_spawn, under the operators, wants a default-constructible result.
template <class T>
Task<std::optional<Result<T>>> optional_of(Task<Result<T>> work) {
    co_return co_await std::move(work);
}
// A time limit as the texts show it: "15 s", "300 ms".
std::string limit_text(std::chrono::milliseconds limit);
}  // namespace detail

// The outcome of `work`, or "<step>: timed out after <limit>" once the limit has passed; the work
// is cancelled then and has dropped its stream by the time this returns.
template <class T>
Task<Result<T>> within(std::chrono::milliseconds limit, std::string step, Task<Result<T>> work) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto r = co_await (detail::optional_of(std::move(work)) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (r.index() == 1) co_return std::unexpected(Error(node_error::timed_out, {std::move(step), detail::limit_text(limit)}));
    co_return std::move(*std::get<0>(r));
}

inline constexpr std::string_view yamux_protocol_id = "/yamux/1.0.0";

// The top rung: streams over one connection to a known peer, whatever carries them. Used only from
// coroutines on its executor (the node's strand).
class MuxedConnection {
public:
    virtual ~MuxedConnection() = default;
    virtual Task<Result<StreamPtr>> open_stream() = 0;
    // The next stream the remote opens; fails once the connection has closed.
    virtual Task<Result<StreamPtr>> accept_stream() = 0;
    // Ends the connection; every stream is reset.
    virtual Task<void> close() = 0;
    virtual bool is_closed() const = 0;
    virtual asio::any_io_executor get_executor() = 0;
};
using MuxedPtr = std::shared_ptr<MuxedConnection>;

// A yamux session as a muxed connection.
MuxedPtr muxed(std::shared_ptr<yamux::Session> session);

// QUIC is secure and muxed at once: the handshake proves the remote peer.
struct QuicConnection {
    MuxedPtr connection;
    crypto::PeerId remote;
};
// Dials the endpoints in order with a fresh certificate for `identity` until one completes the
// handshake; the last failure otherwise (texts as quic::dial gives them).
Task<Result<QuicConnection>> quic_outbound(asio::any_io_executor ex, std::vector<asio::ip::udp::endpoint> endpoints,
                                               const crypto::KeyPair& identity, std::optional<crypto::PeerId> expected,
                                               quic::Options options);

struct SecureConnection {
    StreamPtr stream;
    crypto::PeerId remote;
    std::optional<std::string> muxer;  // agreed inside the handshake (TLS with ALPN)
};

// Agrees on "/noise" or, if the peer refuses it, "/tls/1.0.0", and runs that handshake as
// initiator, each within `limit`. With `expected`, a
// peer whose key is not the one that id names is refused with the text
// "peer id mismatch: expected <id>, got <id>".
Task<Result<SecureConnection>> secure_outbound(StreamPtr raw, const crypto::KeyPair& identity,
                                                   std::optional<crypto::PeerId> expected,
                                                   std::chrono::milliseconds limit = default_upgrade_timeout);
// Agrees on "/yamux/1.0.0" within `limit`, unless the handshake already did (`agreed`), and
// starts a client session.
Task<Result<std::shared_ptr<yamux::Session>>> mux_outbound(
    StreamPtr secured, std::chrono::milliseconds limit = default_upgrade_timeout, bool agreed = false);

// The Noise identity and verifier for a key pair.
noise::Identity noise_identity(const crypto::KeyPair& identity);
noise::Verifier noise_verifier();

}  // namespace p2p::node
