/*
 * Copies UDP datagrams both ways between a socket the node dials and a socket connected to the
 * peer, with one coroutine for each direction. The two share a State: the node's address is
 * learned from what it sends, so nothing can go back to it before its first datagram. Each
 * coroutine holds the State by shared_ptr, and closing the sockets in the destructor ends both
 * loops.
 */
#include "quic_relay.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <optional>

namespace p2p::test {
namespace asio = boost::asio;
using udp = asio::ip::udp;

struct QuicRelay::State {
    State(asio::any_io_executor ex, udp::endpoint peer)
        : front(ex, {asio::ip::make_address("127.0.0.1"), 0}), back(ex, {asio::ip::make_address("127.0.0.1"), 0}) {
        // Connecting a UDP socket makes it take datagrams from this peer alone and lets async_send
        // work without naming an endpoint.
        back.connect(peer);
    }
    udp::socket front;  // the node's side
    udp::socket back;   // the peer's side
    std::optional<udp::endpoint> node;
    std::size_t from_peer = 0;
    bool forward_from_peer = true;
};

namespace {
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

asio::awaitable<void> node_to_peer(std::shared_ptr<QuicRelay::State> s) {
    std::array<std::uint8_t, 65536> buf{};
    for (;;) {
        udp::endpoint from;
        auto [ec, n] = co_await s->front.async_receive_from(asio::buffer(buf), from, use_tuple);
        if (ec == asio::error::operation_aborted || !s->front.is_open()) co_return;
        // Other receive errors cost one datagram at most; the relay goes on.
        if (ec) continue;
        s->node = from;
        co_await s->back.async_send(asio::buffer(buf.data(), n), use_tuple);
    }
}

asio::awaitable<void> peer_to_node(std::shared_ptr<QuicRelay::State> s) {
    std::array<std::uint8_t, 65536> buf{};
    for (;;) {
        auto [ec, n] = co_await s->back.async_receive(asio::buffer(buf), use_tuple);
        if (ec == asio::error::operation_aborted || !s->back.is_open()) co_return;
        if (ec) continue;
        // Counted before the forwarding test, so the number keeps growing after stop_from_peer().
        ++s->from_peer;
        if (s->forward_from_peer && s->node) co_await s->front.async_send_to(asio::buffer(buf.data(), n), *s->node, use_tuple);
    }
}
}  // namespace

QuicRelay::QuicRelay(asio::any_io_executor ex, udp::endpoint peer) : state_(std::make_shared<State>(ex, peer)) {
    asio::co_spawn(ex, node_to_peer(state_), asio::detached);
    asio::co_spawn(ex, peer_to_node(state_), asio::detached);
}

QuicRelay::~QuicRelay() {
    boost::system::error_code ec;
    // Closing cancels the pending receives; the coroutines' own references keep the State alive
    // until they have returned.
    state_->front.close(ec);
    state_->back.close(ec);
}

std::string QuicRelay::address() const {
    return "/ip4/127.0.0.1/udp/" + std::to_string(state_->front.local_endpoint().port()) + "/quic-v1";
}

std::size_t QuicRelay::from_peer() const { return state_->from_peer; }
void QuicRelay::stop_from_peer() { state_->forward_from_peer = false; }

}  // namespace p2p::test
