// The gossipsub router over real loopback streams: a test peer writes RPCs on the stream it
// "opened" to the router and reads the router's answers on the stream the router opens to it. A
// GRAFT is answered by a PRUNE, which also tells the peer that everything it sent before has been
// handled.
#include "loopback.hpp"
#include "run_async.hpp"

#include "p2p/multiformats/varint.hpp"
#include "p2p/protocols/gossipsub/router.hpp"
#include "p2p/transport/signal.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "fixtures/core_support.hpp"
#include "gossipsub_support.hpp"

namespace p2p::test {
namespace {
using namespace std::chrono_literals;
using namespace gossipsub;
using testing::text_bytes;

Rpc graft(std::vector<std::string> topics) {
    Rpc r;
    r.control.graft = std::move(topics);
    return r;
}

// A stream whose writes never complete, as to a peer that has stopped reading.
class StalledStream final : public Stream {
public:
    explicit StalledStream(asio::any_io_executor ex) : ex_(ex), never_(ex) {}
    Task<Result<std::size_t>> read_some(std::span<std::uint8_t>) override { co_return co_await stall<std::size_t>(); }
    Task<Result<void>> write(ByteView) override { co_return co_await stall<void>(); }
    Task<void> close() override { co_return; }
    void reset() override {
        reset_ = true;
        never_.notify();
    }
    asio::any_io_executor get_executor() override { return ex_; }

private:
    template <class T>
    Task<Result<T>> stall() {
        while (!reset_) co_await never_.wait();
        co_return std::unexpected(make_error_code(asio::error::connection_reset));
    }
    asio::any_io_executor ex_;
    Signal never_;
    bool reset_ = false;
};

// A peer of the router, key 1, with its clock in the test's hands.
class RouterPeer {
public:
    // With `stalled`, the router's stream to the peer takes no bytes at all.
    static Task<std::unique_ptr<RouterPeer>> connect(asio::any_io_executor strand, Config config,
                                                     std::string protocol = std::string(protocol_v11),
                                                     bool stalled = false) {
        auto p = std::unique_ptr<RouterPeer>(new RouterPeer());
        auto* self = p.get();
        p->router = Router::create(strand, std::move(config), [self] { return self->clock(); });
        auto [router_out, peer_in] = co_await loopback_pair(strand);
        p->in = std::move(peer_in);
        auto opened = std::make_shared<StreamPtr>(stalled ? std::make_unique<StalledStream>(strand) : std::move(router_out));
        p->router->add_peer(1, crypto::PeerId::from_public_key(crypto::KeyPair::generate_ed25519()->public_key()),
                            [opened, self](std::string_view proto) -> Task<Result<StreamPtr>> {
                                self->opened_with.emplace_back(proto);
                                co_return std::move(*opened);
                            });
        co_await p->open_stream(protocol);
        co_return p;
    }

    // A new stream from the peer to the router; the one before is left to the router.
    Task<void> open_stream(std::string protocol) {
        auto [ours, routers] = co_await loopback_pair(co_await asio::this_coro::executor);
        out = std::move(ours);
        asio::co_spawn(co_await asio::this_coro::executor, router->serve(1, protocol, std::move(routers)), asio::detached);
    }

    Task<bool> send(const Rpc& rpc) { co_return bool(co_await write_lp(*out, encode(rpc))); }
    Task<bool> send_raw(Bytes wire) { co_return bool(co_await out->write(wire)); }

    // The router's next RPC to the peer.
    Task<Result<Rpc>> next() {
        auto b = co_await read_lp(*in, 1 << 20);
        if (!b) co_return std::unexpected(b.error());
        co_return decode(*b);
    }

    // Sends a GRAFT for "sync" and waits for its PRUNE.
    Task<bool> sync() {
        const Rpc g = graft(std::vector<std::string>{"sync"});
        if (!co_await send(g)) co_return false;
        auto r = co_await next();
        co_return r && r->control.prune.size() == 1 && r->control.prune[0].topic == "sync";
    }

    std::shared_ptr<Router> router;
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
    // What the router's clock reads at its n-th look (from 1), when the test wants time to pass
    // at a point in the router's work rather than in its own.
    std::function<std::chrono::steady_clock::time_point(std::size_t n)> at_look;
    std::size_t looks = 0;
    std::chrono::steady_clock::time_point clock() { return at_look ? at_look(++looks) : now; }
    std::vector<std::string> opened_with;
    StreamPtr out;  // peer -> router
    StreamPtr in;   // router -> peer

private:
    RouterPeer() = default;
};

// A GRAFT for a topic we are not in is answered once per topic, on a stream opened with the
// peer's own protocol; 1.1 peers are told the backoff, 1.0 peers know none.
TEST(GossipsubRouter, AnswersGraftsWithPrunes) {
    for (std::string protocol : {std::string(protocol_v11), std::string(protocol_v10)}) {
        run_on_strand([&](asio::any_io_executor strand) -> Task<void> {
            auto peer = co_await RouterPeer::connect(strand, {}, protocol);
            const Rpc g = graft(std::vector<std::string>{"a", "b", "a"});
            EXPECT_TRUE(co_await peer->send(g));
            auto r = co_await peer->next();
            EXPECT_TRUE(r) << r.error();
            if (!r) co_return;
            EXPECT_EQ(r->control.prune.size(), 2u);
            if (r->control.prune.size() != 2) co_return;
            EXPECT_EQ(r->control.prune[0].topic, "a");
            EXPECT_EQ(r->control.prune[1].topic, "b");
            const auto backoff = protocol == protocol_v11 ? std::optional<std::uint64_t>(60) : std::nullopt;
            EXPECT_EQ(r->control.prune[0].backoff, backoff);
            EXPECT_TRUE(r->control.prune[0].peers.empty());
            EXPECT_TRUE(r->publish.empty() && r->subscriptions.empty());
            EXPECT_EQ(peer->opened_with, std::vector<std::string>{protocol});
            // Grafting again during the backoff gets the same answer.
            EXPECT_TRUE(co_await peer->sync());
            EXPECT_TRUE(co_await peer->sync());
            EXPECT_EQ(peer->router->stats().prunes_sent, 4u);
            peer->router->stop();
        });
    }
}

TEST(GossipsubRouter, KeepsEachPeersSubscriptionsUpToItsLimit) {
    run_on_strand([&](asio::any_io_executor strand) -> Task<void> {
        Config config;
        config.topics_per_peer = 3;
        auto peer = co_await RouterPeer::connect(strand, config);
        Rpc subs;
        subs.subscriptions = {{true, "a"}, {true, "b"}, {false, "a"}, {true, "c"}, {true, "d"}, {true, "e"}};
        EXPECT_TRUE(co_await peer->send(subs));
        EXPECT_TRUE(co_await peer->sync());
        EXPECT_EQ(peer->router->topics(1), (std::vector<std::string>{"b", "c", "d"}));
        Rpc leave;
        leave.subscriptions = {{false, "c"}, {true, "e"}};
        EXPECT_TRUE(co_await peer->send(leave));
        EXPECT_TRUE(co_await peer->sync());
        EXPECT_EQ(peer->router->topics(1), (std::vector<std::string>{"b", "d", "e"}));
        peer->router->remove_peer(1);
        EXPECT_EQ(peer->router->stats().topics, 0u);
        peer->router->stop();
    });
}

// Valid messages are counted once and remembered for the seen time (and no more of them than the
// cache holds); invalid ones are never remembered, so a forged copy cannot hide the real message.
TEST(GossipsubRouter, ValidatesMessagesAndRemembersTheValidOnes) {
    run_on_strand([&](asio::any_io_executor strand) -> Task<void> {
        Config config;
        config.seen_max = 3;
        auto peer = co_await RouterPeer::connect(strand, config);
        auto author = crypto::KeyPair::generate_ed25519();
        auto forged = signed_message(*author, "t", "real", 1);
        forged.data = text_bytes("forged");
        Rpc first;
        first.publish = {forged, signed_message(*author, "t", "real", 1), signed_message(*author, "t", "real", 1)};
        EXPECT_TRUE(co_await peer->send(first));
        EXPECT_TRUE(co_await peer->sync());
        auto s = peer->router->stats();
        EXPECT_EQ(s.messages_invalid, 1u);
        EXPECT_EQ(s.messages_valid, 1u);
        EXPECT_EQ(s.messages_duplicate, 1u);
        EXPECT_EQ(s.seen, 1u);

        // Past the seen time, the heartbeat forgets it; the same message is new again.
        peer->now += 121s;
        peer->router->heartbeat();
        EXPECT_EQ(peer->router->stats().seen, 0u);
        Rpc again;
        for (std::uint8_t i = 1; i <= 5; ++i) again.publish.push_back(signed_message(*author, "t", "m", i));
        EXPECT_TRUE(co_await peer->send(again));
        EXPECT_TRUE(co_await peer->sync());
        s = peer->router->stats();
        EXPECT_EQ(s.messages_valid, 6u);
        EXPECT_EQ(s.seen, 3u);
        peer->router->stop();
    });
}

// What one peer may send: RPCs and messages past its rate are dropped unread, the rate refills
// with time; undecodable RPCs are refused and reading goes on; an RPC past the size limit ends
// that stream, and the peer's next stream is read.
TEST(GossipsubRouter, HoldsAPeerToItsLimits) {
    run_on_strand([&](asio::any_io_executor strand) -> Task<void> {
        Config config;
        config.rpc_burst = 6;
        config.rpcs_per_second = 1;
        config.message_burst = 3;
        config.messages_per_second = 0;
        config.max_rpc = 4096;
        auto peer = co_await RouterPeer::connect(strand, config);
        auto author = crypto::KeyPair::generate_ed25519();

        // The router looks at its clock once per RPC: a second passes before the eleventh, and ten
        // more before the twelfth.
        const auto start = peer->now;
        peer->at_look = [start](std::size_t n) { return start + (n <= 10 ? 0s : n == 11 ? 1s : 11s); };

        const Bytes garbage{0x03, 0xff, 0xff, 0xff};
        EXPECT_TRUE(co_await peer->send_raw(garbage));
        Rpc five;
        for (std::uint8_t i = 1; i <= 5; ++i) five.publish.push_back(signed_message(*author, "t", "m", i));
        EXPECT_TRUE(co_await peer->send(five));
        for (int i = 0; i < 4; ++i) EXPECT_TRUE(co_await peer->sync());
        const Rpc over = graft(std::vector<std::string>{"over"});
        for (int i = 0; i < 4; ++i) EXPECT_TRUE(co_await peer->send(over));
        EXPECT_TRUE(co_await peer->sync());
        auto s = peer->router->stats();
        EXPECT_EQ(s.rpcs_refused, 1u);
        EXPECT_EQ(s.messages_valid, 3u);
        EXPECT_EQ(s.messages_dropped, 2u);
        EXPECT_EQ(s.rpcs_dropped, 4u);
        EXPECT_EQ(s.prunes_sent, 5u);  // the four syncs within the burst and the one after the refill

        Bytes huge;
        multiformats::append_varint(huge, 4097);
        huge.resize(huge.size() + 4097, 0);
        co_await peer->send_raw(huge);
        co_await peer->open_stream(std::string(protocol_v11));
        EXPECT_TRUE(co_await peer->sync());
        peer->router->stop();
    });
}

// A peer that does not read costs what its queue holds: one RPC being written, then at most 64
// RPCs or 1 MiB, whichever comes first; the rest are dropped, not kept.
TEST(GossipsubRouter, BoundsWhatWaitsForAPeerThatDoesNotRead) {
    struct Bound {
        std::size_t topics_per_graft;
        std::size_t unsent;
    };
    // A PRUNE of 40 topics of 1 kB is about 40 kB: 25 of them fill 1 MiB before 64 do.
    for (const auto& b : {Bound{1, 100 - 1 - 64}, Bound{40, 100 - 1 - 25}}) {
        run_on_strand([&](asio::any_io_executor strand) -> Task<void> {
            auto peer = co_await RouterPeer::connect(strand, {}, std::string(protocol_v11), true);
            Signal handled(strand);
            peer->at_look = [&, start = peer->now](std::size_t n) {
                if (n == 100) handled.notify();
                return start;
            };
            for (std::size_t i = 0; i < 100; ++i) {
                std::vector<std::string> topics;
                for (std::size_t t = 0; t < b.topics_per_graft; ++t) topics.push_back(std::string(1000, 'a') + std::to_string(i * 100 + t));
                const Rpc g = graft(std::move(topics));
                EXPECT_TRUE(co_await peer->send(g));
            }
            while (peer->looks < 100) co_await handled.wait();
            const auto s = peer->router->stats();
            EXPECT_EQ(s.rpcs, 100u);
            EXPECT_EQ(s.rpcs_unsent, b.unsent) << b.topics_per_graft << " topics a GRAFT";
            EXPECT_EQ(s.rpcs_sent, 0u);
            peer->router->stop();
        });
    }
}

}  // namespace
}  // namespace p2p::test
