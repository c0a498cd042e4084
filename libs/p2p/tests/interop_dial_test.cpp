// Our node dialling a JS IPFS peer again and again, over each transport.
#include "interop_support.hpp"
#include "run_async.hpp"

#include <test_support/js_peer.hpp>

#include "p2p/node/node.hpp"

#include <gtest/gtest.h>

namespace p2p::test {
namespace {
using multiformats::Multiaddr;

struct Transport {
    const char* name;
    std::vector<std::string> flags;  // of the JS peer
    enum class Dialled { tcp, websocket, quic } dialled;
};

std::string address_of(const test_support::JsPeer& js, Transport::Dialled d) {
    if (d == Transport::Dialled::quic) return js.address_with("/quic-v1");
    return js.address(d == Transport::Dialled::websocket);
}

class InteropRedial : public ::testing::TestWithParam<Transport> {};

// The peer limits the connections it takes from one peer: without "/p2p" each dial must find the
// connection the first one made, or most of them are reset.
TEST_P(InteropRedial, FiftyDialsWithoutPeerIdMakeOneConnection) {
    test_support::JsPeer js(GetParam().flags);
    test_support::TempDir dir;
    const auto full = address_of(js, GetParam().dialled);
    const auto bare = *Multiaddr::parse(full.substr(0, full.find("/p2p/")));
    run_async([&](asio::any_io_executor ex) -> Task<void> {
        auto node = co_await start_node(ex, dir.path() / "repo");
        std::vector<std::string> failures;
        for (int i = 0; i < 50; ++i) {
            auto r = co_await node->dial(bare);
            if (!r) failures.push_back(r.error());
        }
        EXPECT_TRUE(failures.empty()) << failures.size() << " failed, the first with: " << failures.front();
        EXPECT_EQ((co_await node->peers()).size(), 1u);
        // The connection carries streams both ways; by the time the peer has answered identify it
        // has the connection in its own books.
        const auto id = *crypto::PeerId::parse(js.peer_id());
        auto info = co_await node->identify(id, std::chrono::seconds(5));
        EXPECT_TRUE(info) << info.error();
        auto rtt = co_await node->ping(id);
        EXPECT_TRUE(rtt) << rtt.error();
        EXPECT_EQ(js.command("peers")["peers"], nlohmann::json::array({node->peer_id().to_string()}));
        co_await node->stop();
    });
}

INSTANTIATE_TEST_SUITE_P(Transports, InteropRedial,
                         ::testing::Values(Transport{"Tcp", {}, Transport::Dialled::tcp},
                                           Transport{"WebSocket", {}, Transport::Dialled::websocket},
                                           Transport{"Tls", {"--tls-only"}, Transport::Dialled::tcp},
                                           Transport{"Quic", {"--quic"}, Transport::Dialled::quic}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace p2p::test
