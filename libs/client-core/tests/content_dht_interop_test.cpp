// The content service's IPFS read against independent JS peers with the DHT on
// (tests/interop/dht-peer.mjs): content that only a peer found through the DHT holds arrives, and
// with the DHT peers gone the read fails at the per-item limit with the service's time-out text.
#include "client_core/async/queue.hpp"
#include "client_core/content/ipfs.hpp"
#include "client_core/content/ipfs_transfer.hpp"
#include "content_fixture.hpp"

#include "interop_support.hpp"
#include <test_support/js_peer.hpp>

using namespace content_test;
using namespace std::chrono_literals;
namespace ipfs = client_core::content::ipfs;
using test_support::JsPeer;

namespace {

std::unique_ptr<JsPeer> dht_peer() { return std::make_unique<JsPeer>(std::vector<std::string>{}, "dht-peer.mjs"); }

// Shows the peer's whole answer on failure, and lets the test go on.
void expect_ok(const nlohmann::json& answer, const char* what) {
    EXPECT_FALSE(answer.contains("error")) << what << ": " << answer.dump();
}

TEST(ContentDhtInterop, FetchesThroughTheDhtAndTimesOutWhenItsPeersAreGone) {
    TempDir dir;
    auto a = dht_peer(), b = dht_peer(), c = dht_peer();
    expect_ok(a->command("dial " + b->address(false)), "dial B");
    expect_ok(a->command("dial " + c->address(false)), "dial C");
    // The numbers match the links made above: A has dialled B and C, while B is linked to A alone.
    expect_ok(a->command("table 2"), "A's table");
    expect_ok(b->command("table 1"), "B's table");
    const auto body = p2p::test::random_bytes(400 * 1024, 7);
    p2p::test::write_file(dir / "file.bin", body);
    const auto added = b->command("add " + (dir / "file.bin").string());
    ASSERT_TRUE(added.contains("cid")) << added.dump();
    const std::string cid = added["cid"];
    // Only B adds and provides the file. The nodes below dial A, so the content has to be found
    // beyond the peer they know.
    expect_ok(b->command("provide " + cid), "provide");

    auto [tx, rx] = client_core::async::make_queue<ContentEvent>();
    // The closure is a temporary that lives until this statement ends, so the captures stay valid
    // while run() drives the coroutine.
    run([&, tx = std::move(tx)]() mutable -> asio::awaitable<void> {
        auto first = co_await ipfs::start(dir / "ipfs");
        // The second node has its own directory and never fetches the file while peers are up, so
        // the later read cannot be served from blocks it already holds.
        auto second = co_await ipfs::start(dir / "ipfs-later");
        EXPECT_TRUE(first && second);
        // An ASSERT would expand to a plain return, which a coroutine does not allow, hence the
        // check and co_return.
        if (!first || !second) co_return;
        for (auto* started : {&*first, &*second}) {
            auto dialled = co_await started->node->dial(*p2p::multiformats::Multiaddr::parse(a->address(false)));
            EXPECT_TRUE(dialled) << dialled.error();
        }
        auto fetched = co_await ipfs::fetch(first->node, cid, std::nullopt, tx);
        EXPECT_TRUE(fetched) << fetched.error();

        a.reset();
        b.reset();
        c.reset();
        // Timing starts after the peers are gone, so it covers the failing read alone.
        const auto began = std::chrono::steady_clock::now();
        auto gone = co_await ipfs::fetch(second->node, cid, std::nullopt, tx);
        const auto took = std::chrono::steady_clock::now() - began;
        // An unexpected success becomes an empty string and fails the comparison.
        EXPECT_EQ(gone ? std::string() : gone.error(), "IPFS の取得がタイムアウトしました");
        EXPECT_GE(took, ipfs::item_limit);
        EXPECT_LT(took, ipfs::item_limit + 1s);
        co_await first->node->stop();
        co_await second->node->stop();
    }());
    // Stays empty if no Data event arrived, which cannot equal the 409,600 bytes of the body.
    std::vector<std::uint8_t> data;
    for (auto& e : drain(rx))
        if (auto* d = std::get_if<ContentEvent::Data>(&e.value)) data = std::move(d->bytes);
    EXPECT_EQ(data, body);
}

}  // namespace
