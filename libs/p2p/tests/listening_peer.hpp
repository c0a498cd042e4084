#pragma once
// Test support: a peer of our own that listens on 127.0.0.1 for the node to dial it, takes each
// connection with Noise and yamux (the real ones from this library), answers identify and ping, and hands
// the test every session and every stream the node opens on a protocol the test serves.

#include "p2p/crypto/keys.hpp"
#include "p2p/crypto/peer_id.hpp"
#include "p2p/muxer/yamux/yamux.hpp"
#include "p2p/transport/signal.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace p2p::test {

// The listener's side of the ladder over an accepted socket: "/noise", the Noise handshake with
// `key`, "/yamux/1.0.0", and a started yamux session; null when the dialler gave up on the way.
Task<std::shared_ptr<yamux::Session>> accept_secured(asio::ip::tcp::socket socket, const crypto::KeyPair& key);
// The listener's side of a stream the node opened: agrees on one of `ids` (identify among them) and
// answers identify itself, as `agent` with `key`, listing `ids`. The protocol agreed otherwise;
// nothing when it was identify or the stream failed first.
Task<std::optional<std::string>> take_stream(Stream& s, const std::vector<std::string>& ids, const crypto::KeyPair& key,
                                             std::string agent, std::vector<Bytes> listen_addrs = {});

// Shared: its coroutines keep it alive until its connections are gone. Give it the strand the test
// runs on (run_on_strand): its sessions are then used from there.
class ListeningPeer : public std::enable_shared_from_this<ListeningPeer> {
public:
    // `served`: the protocols it accepts on streams the node opens, besides identify and ping.
    static std::shared_ptr<ListeningPeer> start(asio::any_io_executor ex, std::vector<std::string> served);

    std::string address() const;  // with its /p2p part
    const crypto::PeerId& id() const { return id_; }
    std::size_t connections() const { return connections_; }

    // The next connection the node made to it, or null after `limit`.
    Task<std::shared_ptr<yamux::Session>> next_session(std::chrono::milliseconds limit);
    // The next stream the node opened on a served protocol, with that protocol; null after `limit`.
    Task<std::pair<std::string, StreamPtr>> next_stream(std::chrono::milliseconds limit);
    void close();

    ListeningPeer(asio::any_io_executor ex, std::vector<std::string> served);

private:
    Task<void> accept_loop(std::shared_ptr<ListeningPeer> keep);
    Task<void> take(std::shared_ptr<ListeningPeer> keep, asio::ip::tcp::socket socket);
    Task<void> serve(std::shared_ptr<ListeningPeer> keep, std::shared_ptr<yamux::Session> session);
    Task<void> serve_stream(std::shared_ptr<ListeningPeer> keep, StreamPtr s);
    Task<bool> wait(std::chrono::milliseconds limit, bool streams);

    asio::ip::tcp::acceptor acceptor_;
    Signal arrived_;
    std::vector<std::string> served_;
    crypto::KeyPair key_;
    crypto::PeerId id_;
    std::size_t connections_ = 0;
    std::deque<std::shared_ptr<yamux::Session>> sessions_;
    std::vector<std::shared_ptr<yamux::Session>> all_;
    std::deque<std::pair<std::string, StreamPtr>> streams_;
};

}  // namespace p2p::test
