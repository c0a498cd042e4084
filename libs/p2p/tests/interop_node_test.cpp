// Our node against an independent JS IPFS peer (js-libp2p + Helia) over loopback.
#include "js_peer.hpp"
#include "run_async.hpp"

#include "p2p/node/node.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

namespace p2p::test {
namespace {
using namespace std::chrono_literals;
using multiformats::Multiaddr;
using node::Node;

Task<std::shared_ptr<Node>> start_node(asio::any_io_executor ex, const std::filesystem::path& repo) {
    node::Options options;
    options.repo = repo;
    auto n = co_await Node::start(ex, std::move(options));
    if (!n) throw std::runtime_error(n.error());
    co_return *n;
}

class InteropTransport : public ::testing::TestWithParam<bool> {};

TEST_P(InteropTransport, DialIdentifyPing) {
    JsPeer js;
    TempDir dir;
    const auto addr = Multiaddr::parse(js.address(GetParam()));
    ASSERT_TRUE(addr) << addr.error();
    run_async([&](asio::any_io_executor ex) -> Task<void> {
        auto node = co_await start_node(ex, dir.path());
        auto dialled = co_await node->dial(*addr);
        EXPECT_TRUE(dialled) << dialled.error();
        auto id = crypto::PeerId::parse(js.peer_id());
        EXPECT_TRUE(id);
        auto info = co_await node->identify(*id, 5s);
        EXPECT_TRUE(info) << info.error();
        if (info) {
            const auto& p = info->protocols;
            EXPECT_NE(std::ranges::find(p, "/ipfs/bitswap/1.2.0"), p.end());
            EXPECT_NE(std::ranges::find(p, "/ipfs/ping/1.0.0"), p.end());
            auto key = crypto::PublicKey::from_protobuf(info->public_key);
            EXPECT_TRUE(key && id->matches(*key));
        }
        auto rtt = co_await node->ping(*id);
        EXPECT_TRUE(rtt) << rtt.error();
        // The peer sees us as connected and can ping us back over our connection.
        auto peers = js.command("peers");
        EXPECT_EQ(peers["peers"], nlohmann::json::array({node->peer_id().to_string()}));
        auto back = js.command("ping " + node->peer_id().to_string());
        EXPECT_TRUE(back.contains("rtt")) << back.dump();
        co_await node->stop();
    });
}

INSTANTIATE_TEST_SUITE_P(Transports, InteropTransport, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "WebSocket" : "Tcp"; });

}  // namespace
}  // namespace p2p::test
