// The node against independent JS peers with the Kademlia DHT on (tests/interop/dht-peer.mjs): a
// block no connected peer has is found through the DHT, its provider dialled and the content read.
#include "interop_support.hpp"
#include <test_support/js_peer.hpp>
#include "run_async.hpp"

#include "p2p/protocols/kad/message.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

namespace p2p::test {
namespace {
using namespace std::chrono_literals;

std::unique_ptr<test_support::JsPeer> dht_peer() { return std::make_unique<test_support::JsPeer>(std::vector<std::string>{}, "dht-peer.mjs"); }

void expect_ok(const nlohmann::json& answer, const char* what) {
    EXPECT_FALSE(answer.contains("error")) << what << ": " << answer.dump();
}

bool connected_to(const std::vector<node::PeerInfo>& peers, const std::string& id) {
    return std::ranges::any_of(peers, [&](const node::PeerInfo& p) { return p.id.to_string() == id; });
}

// A knows B and C; B holds a file and provides it. Our node dials only A, reads the file and so
// finds B through A's DHT. A second node, connected to A too, reads the same file once every JS
// peer has gone: the read waits its whole per-block limit (the DHT neither ends it early nor
// holds it past the limit) and fails with the node's time-out.
TEST(InteropDht, FindsTheProviderThroughTheDhtAndFetchesFromIt) {
    test_support::TempDir dir;
    auto a = dht_peer(), b = dht_peer(), c = dht_peer();
    expect_ok(a->command("dial " + b->address(false)), "dial B");
    expect_ok(a->command("dial " + c->address(false)), "dial C");
    expect_ok(a->command("table 2"), "A's table");
    expect_ok(b->command("table 1"), "B's table");
    const Bytes body = random_bytes(600 * 1024, 22);
    write_file(dir.path() / "file.bin", body);
    const auto added = b->command("add " + (dir.path() / "file.bin").string());
    ASSERT_TRUE(added.contains("cid")) << added.dump();
    const std::string cid = added["cid"];
    expect_ok(b->command("provide " + cid), "provide");

    run_async([&](asio::any_io_executor ex) -> Task<void> {
        auto node = co_await start_node(ex, dir.path() / "repo");
        auto later = co_await start_node(ex, dir.path() / "repo-later");
        for (auto* n : {node.get(), later.get()}) {
            auto dialled = co_await n->dial(*multiformats::Multiaddr::parse(a->address(false)));
            EXPECT_TRUE(dialled) << dialled.error();
            // Identify has told it that A serves the DHT.
            auto info = co_await n->identify(*crypto::PeerId::parse(a->peer_id()), 5s);
            EXPECT_TRUE(info && std::ranges::find(info->protocols, kad::protocol_id) != info->protocols.end());
        }
        EXPECT_FALSE(connected_to(co_await node->peers(), b->peer_id()));

        auto got = co_await read_all(*node, cid, 10s);
        EXPECT_TRUE(got && *got == body) << (got ? "other bytes" : got.error());
        EXPECT_TRUE(connected_to(co_await node->peers(), b->peer_id()));

        a.reset();
        b.reset();
        c.reset();
        const auto limit = 4s;
        const auto began = std::chrono::steady_clock::now();
        auto gone = co_await read_all(*later, cid, limit);
        const auto took = std::chrono::steady_clock::now() - began;
        EXPECT_FALSE(gone);
        if (!gone) {
            EXPECT_EQ(gone.error(), "timed out waiting for block " + cid);
        }
        EXPECT_GE(took, limit);
        EXPECT_LT(took, limit + 1s);
        co_await node->stop();
        co_await later->stop();
    });
}

}  // namespace
}  // namespace p2p::test
