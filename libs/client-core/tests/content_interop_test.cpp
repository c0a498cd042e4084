// The content service against an independent IPFS peer (Helia over js-libp2p, tests/interop).
#include "client_core/content/service.hpp"
#include "content_fixture.hpp"

#include <test_support/js_peer.hpp>

using namespace content_test;
using namespace std::chrono_literals;
using client_core::content::ContentService;
using test_support::JsPeer;

namespace {

// Polls until `count` events other than progress have come, or 20 seconds have passed for all of
// them together. It can return fewer on a timeout and more when one batch holds several, so
// callers check the size or compare the whole list.
std::vector<ContentEvent> results(ContentService& service, std::size_t count) {
    std::vector<ContentEvent> kept;  // progress left out
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (kept.size() < count && std::chrono::steady_clock::now() < deadline) {
        auto batch = service.poll();
        for (auto& event : batch)
            if (!std::holds_alternative<ContentEvent::Progress>(event.value)) kept.push_back(std::move(event));
        // Sleep only when nothing came, so that a backlog is read without delay.
        if (batch.empty()) std::this_thread::sleep_for(5ms);
    }
    return kept;
}

}  // namespace

TEST(ContentInterop, DialsAndFetchesFromAHeliaPeer) {
    JsPeer peer;
    TempDir dir;
    const std::string body = std::string(700 * 1024, 'h') + "tail";
    write_file(dir / "shared.bin", body);
    const auto added = peer.command("add " + (dir / "shared.bin").string());
    ASSERT_TRUE(added.contains("cid")) << added.dump();
    const std::string cid = added["cid"];

    // Nothing is expected to listen on this port, so an HTTP fallback could not supply the file
    // and the bytes must come from the peer.
    auto service = ContentService::spawn("http://127.0.0.1:1");
    service.start_ipfs(dir / "cache" / "ipfs");
    // Wait for the node to be up before giving it addresses to dial.
    auto started = results(service, 1);
    ASSERT_EQ(started.size(), 1u);
    ASSERT_TRUE(std::holds_alternative<ContentEvent::IpfsStarted>(started[0].value));

    // The first address is refused by the parser; the second answers in the first attempt.
    service.connect({"not-a-multiaddr", peer.address(false)});
    // Exactly one event: the bad address causes no failure report of its own.
    EXPECT_EQ(results(service, 1), std::vector<ContentEvent>{{ContentEvent::KuboConnected{}}});

    service.fetch_to(cid, dir / "out" / "copy.bin");
    EXPECT_EQ(results(service, 1), (std::vector<ContentEvent>{{ContentEvent::Saved{cid, dir / "out" / "copy.bin"}}}));
    EXPECT_EQ(read_file(dir / "out" / "copy.bin"), body);
    EXPECT_EQ(listing(dir / "out"), std::vector<std::string>{"copy.bin"});
}
