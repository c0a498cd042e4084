// Our node against a JS IPFS peer listening on QUIC v1 on loopback: what only QUIC has, the dial
// failures with their texts and the idle time-out (the tests of every transport hold the rest).
#include "interop_support.hpp"
#include <test_support/js_peer.hpp>
#include <test_support/ports.hpp>
#include "quic_relay.hpp"
#include "run_async.hpp"

#include "p2p/node/node.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

namespace p2p::test {
namespace {
using namespace std::chrono_literals;
using multiformats::Multiaddr;
using node::Node;

Task<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

class InteropQuic : public ::testing::Test {
protected:
    test_support::JsPeer js{std::vector<std::string>{"--quic"}};
    test_support::TempDir dir;
    std::string text() const { return js.address_with("/quic-v1"); }
    Multiaddr address() const { return *Multiaddr::parse(text()); }
    crypto::PeerId id() const { return *crypto::PeerId::parse(js.peer_id()); }
};

// Each failure a user can meet over QUIC, with its text; afterwards the node still dials the peer.
TEST_F(InteropQuic, DialFailures) {
    test_support::JsPeer tcp_only;
    const auto real = text();
    const auto without_peer = real.substr(0, real.find("/p2p/"));
    const std::string other_id = "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA";
    const auto tcp_address = *Multiaddr::parse(tcp_only.address(false));
    const auto tcp_port = std::to_string(tcp_address.components()[1].port());
    const test_support::RefusingPort refused_udp(test_support::RefusingPort::Udp);
    // Bound and silent: datagrams go in and nothing comes back.
    asio::io_context probe;
    asio::ip::udp::socket silent(probe, {asio::ip::make_address("127.0.0.1"), 0});
    const auto silent_port = std::to_string(silent.local_endpoint().port());
    struct Case {
        std::string address;
        std::string error;
    };
    const std::vector<Case> cases{
        {without_peer + "/p2p/" + other_id, "peer id mismatch: expected " + other_id + ", got " + js.peer_id()},
        {"/ip4/127.0.0.1/udp/" + std::to_string(refused_udp.port()) + "/quic-v1", "quic handshake: Connection refused"},
        // The peer's TCP port, asked over UDP.
        {"/ip4/127.0.0.1/udp/" + tcp_port + "/quic-v1/p2p/" + tcp_only.peer_id(), "quic handshake: Connection refused"},
        {"/ip4/127.0.0.1/udp/" + silent_port + "/quic-v1", "quic handshake: timed out after 500 ms"},
        {"/ip4/127.0.0.1/udp/4001", "unsupported multiaddr: /ip4/127.0.0.1/udp/4001"},
    };
    run_async([&](asio::any_io_executor ex) -> Task<void> {
        node::Options options(dir.path() / "repo");
        options.upgrade_timeout = 500ms;
        auto started = co_await Node::start(ex, std::move(options));
        EXPECT_TRUE(started) << started.error();
        if (!started) co_return;
        auto node = *started;
        for (const auto& c : cases) {
            auto addr = Multiaddr::parse(c.address);
            EXPECT_TRUE(addr) << c.address << ": " << addr.error();
            if (!addr) continue;
            const auto begun = std::chrono::steady_clock::now();
            auto r = co_await node->dial(*addr);
            EXPECT_LT(std::chrono::steady_clock::now() - begun, 2s) << c.address;
            EXPECT_FALSE(r) << c.address;
            if (!r) {
                EXPECT_EQ(r.error(), c.error) << c.address;
            }
            EXPECT_TRUE((co_await node->peers()).empty()) << c.address;
        }
        auto dialled = co_await node->dial(address());
        EXPECT_TRUE(dialled) << dialled.error();
        auto rtt = co_await node->ping(id());
        EXPECT_TRUE(rtt) << rtt.error();
        co_await node->stop();
    });
}

// Through a relay between the node and the peer: while it forwards, the keep-alive holds an idle
// connection; once it stops forwarding what the peer sends, the node closes the connection within
// the idle time (300 ms, plus the timer's slack) and still dials the peer afterwards.
TEST_F(InteropQuic, KeepAliveHoldsAndIdleCloses) {
    const auto real = address();
    run_async([&](asio::any_io_executor ex) -> Task<void> {
        QuicRelay relay(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), real.components()[1].port()));
        auto node = co_await start_node(ex, dir.path() / "repo");
        auto dialled = co_await node->dial(*Multiaddr::parse(relay.address() + "/p2p/" + js.peer_id()));
        EXPECT_TRUE(dialled) << dialled.error();
        auto info = co_await node->identify(id(), 5s);
        EXPECT_TRUE(info) << info.error();

        // Idle for ten times the idle time: only keep-alives and their acknowledgements travel.
        co_await sleep_for(3s);
        EXPECT_EQ((co_await node->peers()).size(), 1u);
        EXPECT_GT(relay.from_peer(), 10u) << "the peer acknowledged no keep-alive";
        auto rtt = co_await node->ping(id());
        EXPECT_TRUE(rtt) << rtt.error();

        relay.stop_from_peer();
        const auto stopped = std::chrono::steady_clock::now();
        while (!(co_await node->peers()).empty() && std::chrono::steady_clock::now() - stopped < 3s)
            co_await sleep_for(10ms);
        const auto closed_after = std::chrono::steady_clock::now() - stopped;
        EXPECT_TRUE((co_await node->peers()).empty());
        EXPECT_GE(closed_after, 250ms);
        EXPECT_LT(closed_after, 1s);
        auto gone = co_await node->ping(id());
        EXPECT_FALSE(gone);
        if (!gone) {
            EXPECT_EQ(gone.error(), "not connected to " + js.peer_id());
        }

        auto direct = co_await node->dial(real);
        EXPECT_TRUE(direct) << direct.error();
        co_await node->stop();
    });
}

}  // namespace
}  // namespace p2p::test
