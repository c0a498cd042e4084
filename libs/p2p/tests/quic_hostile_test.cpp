// A QUIC peer of our own that misbehaves: the node refuses its certificates with their texts,
// survives its garbage and its floods, ends the connections that break QUIC's limits, and keeps
// working (it still dials an honest JS peer over QUIC afterwards).
#include "interop_support.hpp"
#include <test_support/js_peer.hpp>
#include "quic_hostile_peer.hpp"
#include "run_async.hpp"
#include "tls_certificates.hpp"

#include "p2p/node/node.hpp"
#include "p2p/transport/quic.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

namespace p2p::test {
namespace {
using namespace std::chrono_literals;
using multiformats::Multiaddr;
using Misdeed = QuicHostilePeer::Misdeed;

Task<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// The node still reaches an honest peer over QUIC and stores nothing it was not given.
Task<void> still_works(node::Node& node, const test_support::JsPeer& js) {
    auto dialled = co_await node.dial(*Multiaddr::parse(js.address_with("/quic-v1")));
    EXPECT_TRUE(dialled) << dialled.error();
    // The ping names only the peer id, so it relies on the connection just dialled.
    auto rtt = co_await node.ping(*crypto::PeerId::parse(js.peer_id()));
    EXPECT_TRUE(rtt) << rtt.error();
}

TEST(QuicHostile, CertificatesAreRefusedWithTheirTexts) {
    test_support::JsPeer js(std::vector<std::string>{"--quic"});
    test_support::TempDir dir;
    Host host, other;
    // Certificate and address are chosen apart, so a case can break either one.
    struct Case {
        const char* name;
        tls::Certificate cert;
        const Host* shown;  // whose peer id the address names
        std::string error;
    };
    // The first three fail while the certificate is checked in the handshake. The last shows a
    // valid certificate, so only the comparison of peer ids refuses it: the address names other,
    // the handshake proves host.
    const std::vector<Case> cases{
        {"bad signature", bad_signature(host), &host, "quic handshake: peer certificate's host key signature is invalid"},
        {"no extension", without_extension(host.cert), &host,
         "quic handshake: peer certificate has no libp2p public key extension"},
        {"another peer's key", foreign_key(other, host), &other,
         "quic handshake: peer certificate's host key signature is invalid"},
        {"someone else than dialled", host.cert, &other,
         "peer id mismatch: expected " + crypto::PeerId::from_public_key(other.key.public_key()).to_string() +
             ", got " + crypto::PeerId::from_public_key(host.key.public_key()).to_string()},
    };
    run_async([&](asio::any_io_executor ex) -> Task<void> {
        // One node takes all the cases, so a refused dial also has to leave it fit for the next.
        auto node = co_await start_node(ex, dir.path() / "repo");
        for (const auto& c : cases) {
            // A new one for each case, as a peer takes a single connection.
            QuicHostilePeer peer(ex, c.cert, c.shown->key.public_key(), Misdeed::none);
            auto r = co_await node->dial(*Multiaddr::parse(peer.address()));
            EXPECT_FALSE(r) << c.name;
            if (!r) {
                EXPECT_EQ(r.error(), c.error) << c.name;
            }
            // A refused peer must not be left behind in the peer list.
            EXPECT_TRUE((co_await node->peers()).empty()) << c.name;
        }
        // The honest certificate passes.
        QuicHostilePeer honest(ex, host.cert, host.key.public_key(), Misdeed::none);
        // The same certificate as in the last case, now with the matching id, which shows that the
        // refusal there was about the id alone.
        auto ok = co_await node->dial(*Multiaddr::parse(honest.address()));
        EXPECT_TRUE(ok) << ok.error();
        co_await still_works(*node, js);
        co_await node->stop();
    });
}

TEST(QuicHostile, GarbageDatagramsAreDropped) {
    test_support::JsPeer js(std::vector<std::string>{"--quic"});
    test_support::TempDir dir;
    Host host;
    run_async([&](asio::any_io_executor ex) -> Task<void> {
        auto node = co_await start_node(ex, dir.path() / "repo");
        QuicHostilePeer peer(ex, host.cert, host.key.public_key(), Misdeed::garbage_datagrams);
        auto r = co_await node->dial(*Multiaddr::parse(peer.address()));
        EXPECT_TRUE(r) << r.error();
        // The datagrams start when the peer sees the handshake complete, which may be after dial
        // returns, so they get time to arrive before the count.
        co_await sleep_for(200ms);
        // Hundreds of datagrams that decrypt to nothing end nothing.
        EXPECT_EQ((co_await node->peers()).size(), 1u);
        co_await still_works(*node, js);
        // The misbehaving peer is still connected, and still_works has added the JS one.
        EXPECT_EQ((co_await node->peers()).size(), 2u);
        co_await node->stop();
    });
}

// The peer opens 2000 streams of junk, as fast as the node's limit moves. The test polls the
// peer's atomic counters for at most about 10 s, so a flood that gets stuck fails on the counts
// below instead of hanging.
TEST(QuicHostile, AFloodOfStreamsIsResetAndTheConnectionStays) {
    test_support::JsPeer js(std::vector<std::string>{"--quic"});
    test_support::TempDir dir;
    Host host;
    run_async([&](asio::any_io_executor ex) -> Task<void> {
        auto node = co_await start_node(ex, dir.path() / "repo");
        QuicHostilePeer peer(ex, host.cert, host.key.public_key(), Misdeed::stream_flood);
        auto r = co_await node->dial(*Multiaddr::parse(peer.address()));
        EXPECT_TRUE(r) << r.error();
        // More streams than may be open at once: each is refused, and the limit moves on.
        const auto begun = std::chrono::steady_clock::now();
        while (peer.streams_refused() < 2000 && std::chrono::steady_clock::now() - begun < 10s) co_await sleep_for(20ms);
        // Reaching 2000 takes a limit that keeps rising: streams that are refused have to be
        // closed and their places given back.
        EXPECT_EQ(peer.streams_opened(), 2000u);
        EXPECT_EQ(peer.streams_refused(), 2000u);
        EXPECT_EQ((co_await node->peers()).size(), 1u);
        co_await still_works(*node, js);
        co_await node->stop();
    });
}

// Under the node: a connection to the peer with a stream opened and written to, never read; null
// (and a failure noted) when the dial fails.
struct Unread {
    std::shared_ptr<quic::Connection> conn;
    StreamPtr stream;
};
Task<Unread> dial_with_unread_stream(asio::any_io_executor ex, const QuicHostilePeer& peer, const Host& us,
                                     quic::Options options) {
    const auto port = Multiaddr::parse(peer.address())->components()[1].port();
    const asio::ip::udp::endpoint remote(asio::ip::make_address("127.0.0.1"), port);
    auto conn = co_await quic::dial(ex, remote, us.cert, std::nullopt, options);
    EXPECT_TRUE(conn) << conn.error();
    if (!conn) co_return Unread{};
    auto s = co_await (*conn)->open_stream();
    EXPECT_TRUE(s);
    if (!s) co_return Unread{*conn, nullptr};
    const Bytes hello(2, 'h');
    (void)co_await (*s)->write(hello);
    co_return Unread{*conn, std::move(*s)};
}

// Under the node: breaking the limits we gave ends the connection with the reason in words.
TEST(QuicHostile, BrokenLimitsCloseTheConnection) {
    Host host, us;
    struct Case {
        const char* name;
        Misdeed misdeed;
        std::string text;
    };
    const std::vector<Case> cases{
        {"streams", Misdeed::too_many_streams, "the peer opened more streams than allowed"},
        {"window", Misdeed::over_window, "the peer sent more than the flow control window allows"},
    };
    run_on_strand([&](asio::any_io_executor ex) -> Task<void> {
        for (const auto& c : cases) {
            QuicHostilePeer peer(ex, host.cert, host.key.public_key(), c.misdeed);
            quic::Options options;
            options.stream_window = 64 * 1024;
            options.connection_window = 128 * 1024;
            options.idle_timeout = 5s;
            auto [conn, s] = co_await dial_with_unread_stream(ex, peer, us, options);
            if (!conn) continue;
            const auto begun = std::chrono::steady_clock::now();
            while (!conn->is_closed() && std::chrono::steady_clock::now() - begun < 5s) co_await sleep_for(10ms);
            EXPECT_TRUE(conn->is_closed()) << c.name;
            EXPECT_EQ(conn->close_reason(), quic::quic_error::protocol_error) << c.name;
            EXPECT_EQ(conn->close_text(), c.text) << c.name;
        }
    });
}

std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t total = 0, resident = 0;
    statm >> total >> resident;
    return resident * std::size_t(::sysconf(_SC_PAGESIZE));
}

// Under the node: a peer answers a stream that is never read. In full frames, what it sends is held
// at about its size; in one-byte frames the connection is closed after a few thousand of them, and
// what they left held is next to nothing (it was tens of bytes a frame, each frame kept apart).
TEST(QuicHostile, DataNobodyReadsCostsItsSizeAndTinyFramesCloseTheConnection) {
    Host host, us;
    struct Case {
        const char* name;
        Misdeed misdeed;
        std::size_t at_most;  // growth of the resident memory
        bool closed;
    };
    const std::vector<Case> cases{
        {"full frames", Misdeed::full_frames, QuicHostilePeer::full_bytes + (4u << 20), false},
        {"one-byte frames", Misdeed::tiny_frames, 4u << 20, true},
    };
    run_on_strand([&](asio::any_io_executor ex) -> Task<void> {
        for (const auto& c : cases) {
            QuicHostilePeer peer(ex, host.cert, host.key.public_key(), c.misdeed);
            quic::Options options;
            options.idle_timeout = 5s;
            const auto before = resident_bytes();
            auto [conn, s] = co_await dial_with_unread_stream(ex, peer, us, options);
            if (!conn) continue;
            // Until the connection ends, or the whole answer is in and acknowledged.
            const auto begun = std::chrono::steady_clock::now();
            while (!conn->is_closed() && peer.answer_acked() < QuicHostilePeer::full_bytes &&
                   std::chrono::steady_clock::now() - begun < 20s)
                co_await sleep_for(10ms);
            const auto grown = resident_bytes() - std::min(before, resident_bytes());
            EXPECT_LE(grown, c.at_most) << c.name;
            EXPECT_EQ(conn->is_closed(), c.closed) << c.name;
            if (c.closed) {
                EXPECT_EQ(conn->close_reason(), quic::quic_error::protocol_error) << c.name;
                EXPECT_EQ(conn->close_text(), "the peer sent its data in too many tiny frames") << c.name;
            } else {
                EXPECT_EQ(peer.answer_acked(), QuicHostilePeer::full_bytes) << c.name;
                co_await conn->close();
            }
        }
    });
}

}  // namespace
}  // namespace p2p::test
