// Gossipsub between the node and JS peers subscribed to a topic (tests/interop/gossip-peer.mjs),
// which the node dials: a GRAFT is answered by a PRUNE with its backoff, a published message goes
// no further, and the connections stay up through the routers' heartbeats.
#include "interop_support.hpp"
#include <test_support/js_peer.hpp>
#include "run_async.hpp"

#include "p2p/protocols/gossipsub/router.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

namespace p2p::test {
namespace {
using namespace std::chrono_literals;

bool connected_to(const std::vector<node::PeerInfo>& peers, const std::string& id) {
    return std::ranges::any_of(peers, [&](const node::PeerInfo& p) { return p.id.to_string() == id; });
}

bool lists(const nlohmann::json& answer, const char* key, const std::string& id) {
    return answer.contains(key) && std::count(answer[key].begin(), answer[key].end(), id) == 1;
}

TEST(InteropGossipsub, GraftIsPrunedNothingIsForwardedConnectionsStay) {
    test_support::TempDir dir;
    test_support::JsPeer a(std::vector<std::string>{}, "gossip-peer.mjs");
    test_support::JsPeer b(std::vector<std::string>{}, "gossip-peer.mjs");
    run_async([&](asio::any_io_executor ex) -> Task<void> {
        auto node = co_await start_node(ex, dir.path() / "repo");
        // A named array: g++ 12 loses a braced list's elements across a suspension.
        const std::array<test_support::JsPeer*, 2> both{&a, &b};
        for (auto* js : both) {
            auto dialled = co_await node->dial(*multiformats::Multiaddr::parse(js->address(false)));
            EXPECT_TRUE(dialled) << dialled.error();
            auto info = co_await node->identify(*crypto::PeerId::parse(js->peer_id()), 5s);
            EXPECT_TRUE(info && std::ranges::find(info->protocols, gossipsub::protocol_v11) != info->protocols.end());
        }
        const std::string me = node->peer_id().to_string();

        auto pruned = a.command("graft " + me);
        EXPECT_EQ(pruned.value("pruned", false), true) << pruned.dump();
        EXPECT_EQ(pruned.value("mesh", true), false) << pruned.dump();
        const int backoff = pruned.value("backoff", 0);
        EXPECT_TRUE(backoff >= 58 && backoff <= 60) << pruned.dump();

        EXPECT_EQ(a.command("publish " + me + " hello from a"), nlohmann::json({{"sent", {me}}}));
        // The node reads a peer's RPCs in order: once this GRAFT is pruned, the message before it has
        // been handled, and anything it forwarded would be on its way.
        EXPECT_EQ(a.command("graft " + me).value("pruned", false), true);
        EXPECT_EQ(b.command("heartbeats 3"), nlohmann::json({{"heartbeats", 3}}));
        EXPECT_EQ(b.command("received"), nlohmann::json({{"messages", 0}}));
        EXPECT_EQ(a.command("received"), nlohmann::json({{"messages", 0}}));

        for (auto* js : both) {
            const auto peers = js->command("peers");
            EXPECT_TRUE(lists(peers, "peers", me) && lists(peers, "gossip", me)) << peers.dump();
            EXPECT_TRUE(connected_to(co_await node->peers(), js->peer_id()));
            EXPECT_TRUE(co_await node->ping(*crypto::PeerId::parse(js->peer_id())));
        }
        co_await node->stop();
    });
}

}  // namespace
}  // namespace p2p::test
