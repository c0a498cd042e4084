// Our node against an independent JS IPFS peer over TCP with Noise: each failure a user can meet,
// with its text.
#include "interop_support.hpp"
#include <test_support/js_peer.hpp>
#include <test_support/ports.hpp>
#include "run_async.hpp"

#include "p2p/node/node.hpp"

#include <gtest/gtest.h>

namespace p2p::test {
namespace {
using namespace std::chrono_literals;
using multiformats::Multiaddr;
using node::Node;

// Each failure a user can meet, with the text the node gives for it.
TEST(InteropFailures, DialAndReadErrors) {
    test_support::JsPeer js;
    test_support::TempDir dir;
    const auto real = js.address(false);
    const auto without_peer = real.substr(0, real.find("/p2p/"));
    const std::string other_id = "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA";
    const test_support::RefusingPort refused;
    const auto closed_port = refused.port();
    run_async([&](asio::any_io_executor ex) -> Task<void> {
        auto node = co_await start_node(ex, dir.path() / "repo");
        struct Case {
            std::string address;
            std::string error;
        };
        const std::vector<Case> cases{
            {without_peer + "/p2p/" + other_id,
             "peer id mismatch: expected " + other_id + ", got " + js.peer_id()},
            {"/ip4/127.0.0.1/tcp/" + std::to_string(closed_port), "Connection refused"},
            {"/ip4/127.0.0.1/udp/4001", "unsupported multiaddr: /ip4/127.0.0.1/udp/4001"},
        };
        for (const auto& c : cases) {
            auto addr = Multiaddr::parse(c.address);
            EXPECT_TRUE(addr) << c.address;
            if (!addr) continue;
            auto r = co_await node->dial(*addr);
            EXPECT_FALSE(r) << c.address;
            if (!r) {
                EXPECT_EQ(r.error(), c.error);
            }
        }
        EXPECT_EQ(Multiaddr::parse("not a multiaddr").error().message(), "multiaddress must start with \"/\"");
        // Nobody has this block: the read gives up after its limit.
        auto dialled = co_await node->dial(*Multiaddr::parse(real));
        EXPECT_TRUE(dialled);
        const std::string missing = "QmNLei78zWmzUdbeRB3CiUfAizWUrbeeZh5K1rhAQKCh51";
        auto got = co_await read_all(*node, missing, 300ms);
        EXPECT_FALSE(got);
        if (!got) {
            EXPECT_EQ(got.error(), "timed out waiting for block " + missing);
        }
        // A second node on the same repository is refused while the first runs.
        node::Options again;
        again.repo = dir.path() / "repo";
        auto second = co_await Node::start(ex, std::move(again));
        EXPECT_FALSE(second);
        if (!second) {
            EXPECT_EQ(second.error(), "Resource temporarily unavailable");
        }
        co_await node->stop();
    });
}

}  // namespace
}  // namespace p2p::test
