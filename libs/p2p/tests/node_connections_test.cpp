// The node's connections: a process without descriptors left, the hard limit, dials that use an
// open connection again, and hundreds of DHT peers that always name new ones.
#include "dht_swarm.hpp"
#include "interop_support.hpp"
#include "listening_peer.hpp"
#include "run_async.hpp"

#include <test_support/js_peer.hpp>

#include "p2p/node/node.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>

namespace p2p::test {
namespace {
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using multiformats::Cid;
using multiformats::Multiaddr;

Task<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Descriptors open in this process, found without opening one.
std::size_t open_files() {
    rlimit l{};
    getrlimit(RLIMIT_NOFILE, &l);
    std::size_t n = 0;
    for (int fd = 0; fd < int(std::min<rlim_t>(l.rlim_max, 1 << 20)); ++fd) n += ::fcntl(fd, F_GETFD) != -1;
    return n;
}

// The soft open-file limit lowered while it lives.
class OpenFileLimit {
public:
    explicit OpenFileLimit(rlim_t soft) {
        getrlimit(RLIMIT_NOFILE, &old_);
        rlimit low = old_;
        low.rlim_cur = soft;
        EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    }
    ~OpenFileLimit() { setrlimit(RLIMIT_NOFILE, &old_); }

private:
    rlimit old_{};
};

// Takes every descriptor the process may still open, then gives `spare` of them back.
class Exhaust {
public:
    explicit Exhaust(std::size_t spare = 0) {
        for (;;) {
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0) break;
            held_.push_back(fd);
        }
        EXPECT_EQ(errno, EMFILE);
        release(spare);
    }
    ~Exhaust() { release(held_.size()); }
    void release(std::size_t n) {
        for (; n > 0 && !held_.empty(); --n) {
            ::close(held_.back());
            held_.pop_back();
        }
    }

private:
    std::vector<int> held_;
};

Cid missing_cid(int round, int i) {
    const Bytes data{std::uint8_t(round), std::uint8_t(i), 'n', 'o', 'n', 'e'};
    return Cid::v1(multiformats::Codec::raw, multiformats::Multihash::sha2_256(data));
}

TEST(NodeOpenFiles, RunningOutIsAnOrdinaryDialFailure) {
    test_support::TempDir dir;
    run_async([&](asio::any_io_executor ex) -> Task<void> {
        auto node = co_await start_node(ex, dir.path() / "repo");
        auto peer = ListeningPeer::start(ex, {});
        struct Case {
            std::string address;
            std::string error;
        };
        const std::vector<Case> cases{
            {peer->address(), "Too many open files"},
            {"/ip4/127.0.0.1/tcp/9/ws", "Too many open files"},
            {"/ip4/127.0.0.1/udp/9/quic-v1", "quic: Too many open files"},
        };
        {
            OpenFileLimit limit(open_files() + 32);
            Exhaust all;
            for (const auto& c : cases) {
                auto r = co_await node->dial(*Multiaddr::parse(c.address));
                EXPECT_FALSE(r) << c.address;
                if (!r) {
                    EXPECT_EQ(r.error(), c.error) << c.address;
                }
            }
            // Many at once fail alike, and nothing waits on them.
            auto one = [&]() -> Task<std::string> {
                auto r = co_await node->dial(*Multiaddr::parse(peer->address()));
                co_return r ? std::string() : r.error();
            };
            auto [a, b, c, d] = co_await (one() && one() && one() && one());
            for (const auto& e : {a, b, c, d}) EXPECT_EQ(e, "Too many open files");
            EXPECT_TRUE((co_await node->peers()).empty());
        }
        // With descriptors back, the same dial succeeds and the connection works.
        auto dialled = co_await node->dial(*Multiaddr::parse(peer->address()));
        EXPECT_TRUE(dialled) << dialled.error();
        auto rtt = co_await node->ping(peer->id());
        EXPECT_TRUE(rtt) << rtt.error();
        peer->close();
        co_await node->stop();
    });
}

TEST(NodeConnections, TheHardLimitRefusesDialsPastIt) {
    test_support::TempDir dir;
    run_async([&](asio::any_io_executor ex) -> Task<void> {
        node::Options options(dir.path() / "repo");
        node::ConnectionLimits limits;
        limits.hard_limit = 3;
        options.connections = limits;
        auto started = co_await node::Node::start(ex, std::move(options));
        EXPECT_TRUE(started) << started.error();
        if (!started) co_return;
        auto node = *started;
        std::vector<std::shared_ptr<ListeningPeer>> peers;
        for (int i = 0; i < 4; ++i) peers.push_back(ListeningPeer::start(ex, {}));
        for (int i = 0; i < 3; ++i) {
            auto r = co_await node->dial(*Multiaddr::parse(peers[std::size_t(i)]->address()));
            EXPECT_TRUE(r) << r.error();
        }
        auto past = co_await node->dial(*Multiaddr::parse(peers[3]->address()));
        EXPECT_FALSE(past);
        if (!past) {
            EXPECT_EQ(past.error(), "connection limit reached: 3 connections open or being opened");
        }
        EXPECT_EQ(peers[3]->connections(), 0u);
        // A connection already open still serves.
        auto again = co_await node->dial(*Multiaddr::parse(peers[0]->address()));
        EXPECT_TRUE(again) << again.error();
        EXPECT_EQ((co_await node->peers()).size(), 3u);
        for (auto& p : peers) p->close();
        co_await node->stop();
    });
}

// Without "/p2p", a dial takes the connection to the same address, one made by another dial a
// moment before included.
TEST(NodeConnections, ADialWithoutPeerIdUsesTheOpenConnection) {
    test_support::TempDir dir;
    run_async([&](asio::any_io_executor ex) -> Task<void> {
        auto node = co_await start_node(ex, dir.path() / "repo");
        auto peer = ListeningPeer::start(ex, {});
        const auto full = *Multiaddr::parse(peer->address());
        const auto bare = full.without_peer();
        auto dial = [&](Multiaddr a) -> Task<bool> {
            auto r = co_await node->dial(std::move(a));
            EXPECT_TRUE(r) << r.error();
            co_return bool(r);
        };
        auto [a, b, c] = co_await (dial(bare) && dial(bare) && dial(full));
        EXPECT_TRUE(a && b && c);
        for (int i = 0; i < 10; ++i) EXPECT_TRUE(co_await dial(bare));
        EXPECT_EQ(peer->connections(), 1u);
        EXPECT_EQ((co_await node->peers()).size(), 1u);
        peer->close();
        co_await node->stop();
    });
}

struct SwarmCase {
    const char* name;
    rlim_t open_files;  // the process's soft limit; 0 leaves it
    bool providers;     // the swarm names providers too, whose connections the node keeps for Bitswap
    std::optional<node::ConnectionLimits> limits;  // the node's own when absent
};

class HostileDht : public ::testing::TestWithParam<SwarmCase> {};

// Rounds of four lookups at once (reads of blocks nobody has) among 300 peers that always name new
// peers: the node never holds more connections than its high watermark, and once the lookups are
// over it holds what it held before them, its descriptors as well; then it still fetches a file from
// an honest peer and adds one. Under a limit of 256 open files it also meets a moment without any
// descriptor left: the dials and lookups of that moment fail with their texts, nothing more.
TEST_P(HostileDht, LookupsAmongPeersThatNameNewOnesLeaveNothingOpen) {
    const auto& param = GetParam();
    DhtSwarm swarm(300, param.providers);
    test_support::JsPeer honest;
    test_support::TempDir dir;
    const Bytes content = random_bytes(600 * 1024 + 9, 3);
    write_file(dir.path() / "in.bin", content);
    const auto added = honest.command("add " + (dir.path() / "in.bin").string());
    ASSERT_TRUE(added.contains("cid")) << added.dump();
    std::optional<OpenFileLimit> limit;
    if (param.open_files) limit.emplace(param.open_files);
    run_async([&](asio::any_io_executor ex) -> Task<void> {
        node::Options options(dir.path() / "repo");
        options.connections = param.limits;
        auto started = co_await node::Node::start(ex, std::move(options));
        EXPECT_TRUE(started) << started.error();
        if (!started) co_return;
        auto node = *started;
        const auto high = param.limits ? param.limits->high_water : node::limits_for(node::open_file_limit()).high_water;
        const std::size_t bootstrap = 3;
        for (std::size_t i = 0; i < bootstrap; ++i) {
            auto r = co_await node->dial(*Multiaddr::parse(swarm.addresses()[i * 100]));
            EXPECT_TRUE(r) << r.error();
        }
        const auto files_before = open_files();
        std::size_t most = 0;
        auto lookups = [&](int round) -> Task<void> {
            auto one = [&](int i) -> Task<void> {
                auto r = co_await node->get_block(missing_cid(round, i), 2500ms);
                EXPECT_FALSE(r);
            };
            co_await (one(0) && one(1) && one(2) && one(3));
            most = std::max(most, (co_await node->peers()).size());
        };
        for (int round = 0; round < 8; ++round) {
            if (param.open_files && round == 3) {
                // No descriptor left for a round: a new dial says so, the lookups fail quietly.
                Exhaust all;
                auto r = co_await node->dial(*Multiaddr::parse(swarm.addresses()[299]));
                EXPECT_FALSE(r);
                if (!r) {
                    EXPECT_EQ(r.error(), "Too many open files");
                }
                co_await lookups(round);
                continue;
            }
            co_await lookups(round);
        }
        // Connections to providers are kept for Bitswap through their grace period, and may pass it.
        if (!param.providers) {
            EXPECT_LE(most, high);
        }
        const auto seen = swarm.counts();
        EXPECT_GT(seen.requests, 8u * 4u * 5u) << "the lookups asked too few peers to tell";
        EXPECT_GT(seen.accepted, 3 * high);

        // The last lookups end within their own limit (6 s); so do the closes of their connections
        // and, past the grace period, the trimming.
        const auto quiet = std::chrono::steady_clock::now();
        auto settled = [&]() -> Task<bool> {
            const auto left = (co_await node->peers()).size();
            co_return (param.providers ? left <= high : left == bootstrap) && swarm.counts().open == left;
        };
        while (!co_await settled() && std::chrono::steady_clock::now() - quiet < 30s) co_await sleep_for(100ms);
        const auto left = (co_await node->peers()).size();
        if (param.providers) {
            EXPECT_LE(left, high);
        } else {
            EXPECT_EQ(left, bootstrap);
        }
        EXPECT_EQ(swarm.counts().open, left);
        EXPECT_LE(open_files(), files_before + (left - bootstrap));

        auto reached = co_await node->dial(*Multiaddr::parse(honest.address(false)));
        EXPECT_TRUE(reached) << reached.error();
        auto got = co_await read_all(*node, added["cid"].get<std::string>(), 10s);
        EXPECT_TRUE(got && *got == content) << (got ? "other bytes" : got.error());
        std::ofstream(dir.path() / "ours.txt") << "still adding";
        auto ours = co_await node->add_file(dir.path() / "ours.txt", {});
        EXPECT_TRUE(ours) << ours.error();
        co_await node->stop();
    });
}

node::ConnectionLimits small_limits() {
    node::ConnectionLimits l;
    l.high_water = 12;
    l.low_water = 6;
    l.grace = 1s;
    return l;
}

INSTANTIATE_TEST_SUITE_P(Swarms, HostileDht,
                         ::testing::Values(SwarmCase{"CloserPeers", 0, false, std::nullopt},
                                           SwarmCase{"CloserPeersWith256OpenFiles", 256, false, std::nullopt},
                                           SwarmCase{"ProvidersTrimmedPastTheHighWatermark", 0, true, small_limits()}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace p2p::test
