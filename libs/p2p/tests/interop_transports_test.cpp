// Our node against an independent JS IPFS peer (js-libp2p + Helia) over loopback, the same tests
// over every transport: TCP and WebSocket with Noise, the same with libp2p TLS alone (the peer
// refuses Noise), and QUIC v1.
#include "dns_server.hpp"
#include "interop_support.hpp"
#include "run_async.hpp"

#include <test_support/js_peer.hpp>

#include "p2p/node/node.hpp"

#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include <algorithm>

namespace p2p::test {
namespace {
using namespace std::chrono_literals;
using multiformats::Multiaddr;
using node::Node;

struct Transport {
    const char* name;
    std::vector<std::string> flags;  // of the JS peer
    enum class Dialled { tcp, websocket, quic } dialled;
};

const auto transports = ::testing::Values(Transport{"Tcp", {}, Transport::Dialled::tcp},
                                          Transport{"WebSocket", {}, Transport::Dialled::websocket},
                                          Transport{"TlsTcp", {"--tls-only"}, Transport::Dialled::tcp},
                                          Transport{"TlsWebSocket", {"--tls-only"}, Transport::Dialled::websocket},
                                          Transport{"Quic", {"--quic"}, Transport::Dialled::quic});

// A JS peer speaking the transport, and what the tests dial it by.
struct Peer {
    explicit Peer(const Transport& t) : transport(t), js(t.flags) {}
    // "/ip4/127.0.0.1/<tcp, ws or udp…quic-v1>/p2p/<id>"
    std::string text() const {
        if (transport.dialled == Transport::Dialled::quic) return js.address_with("/quic-v1");
        return js.address(transport.dialled == Transport::Dialled::websocket);
    }
    Multiaddr address() const { return *Multiaddr::parse(text()); }
    // The same without "/p2p/<id>", and that without its "/ip4/127.0.0.1".
    std::string without_peer() const { return text().substr(0, text().find("/p2p/")); }
    std::string transport_part() const { return without_peer().substr(std::string("/ip4/127.0.0.1").size()); }
    crypto::PeerId id() const { return *crypto::PeerId::parse(js.peer_id()); }

    Transport transport;
    test_support::JsPeer js;
};

class InteropTransports : public ::testing::TestWithParam<Transport> {
protected:
    Peer peer{GetParam()};
    test_support::TempDir dir;
};

// Connected, each side sees the other: identify, pings both ways, and a second dial finds the
// connection.
TEST_P(InteropTransports, DialIdentifyPingBothWays) {
    run_async([&](asio::any_io_executor ex) -> Task<void> {
        auto node = co_await start_node(ex, dir.path() / "repo");
        auto dialled = co_await node->dial(peer.address());
        EXPECT_TRUE(dialled) << dialled.error();
        auto info = co_await node->identify(peer.id(), 5s);
        EXPECT_TRUE(info) << info.error();
        if (info) {
            const auto& p = info->protocols;
            EXPECT_NE(std::ranges::find(p, "/ipfs/bitswap/1.2.0"), p.end());
            EXPECT_NE(std::ranges::find(p, "/ipfs/ping/1.0.0"), p.end());
            auto key = crypto::PublicKey::from_protobuf(info->public_key);
            EXPECT_TRUE(key && peer.id().matches(*key));
        }
        auto rtt = co_await node->ping(peer.id());
        EXPECT_TRUE(rtt) << rtt.error();
        const auto peers = co_await node->peers();
        EXPECT_EQ(peers.size(), 1u);
        if (!peers.empty()) {
            EXPECT_EQ(peers[0].address.to_string(), peer.text());
        }
        // The peer sees us as connected and can ping us back over our connection.
        EXPECT_EQ(peer.js.command("peers")["peers"], nlohmann::json::array({node->peer_id().to_string()}));
        auto back = peer.js.command("ping " + node->peer_id().to_string());
        EXPECT_TRUE(back.contains("rtt")) << back.dump();
        auto again = co_await node->dial(peer.address());
        EXPECT_TRUE(again) << again.error();
        EXPECT_EQ((co_await node->peers()).size(), 1u);
        co_await node->stop();
    });
}

// What we add, the peer fetches over the connection we dialled, and our CID is its own import's.
TEST_P(InteropTransports, PeerFetchesWhatWeAdded) {
    const Bytes content = random_bytes(3 * 1024 * 1024 + 5, 11);
    write_file(dir.path() / "ours.bin", content);
    run_async([&](asio::any_io_executor ex) -> Task<void> {
        auto node = co_await start_node(ex, dir.path() / "repo");
        std::uint64_t last_progress = 0;
        auto added = co_await node->add_file(dir.path() / "ours.bin",
                                             [&](const unixfs::ImportProgress& p) { last_progress = p.bytes; });
        EXPECT_TRUE(added) << added.error();
        if (!added) co_return;
        EXPECT_EQ(last_progress, content.size());
        auto dialled = co_await node->dial(peer.address());
        EXPECT_TRUE(dialled) << dialled.error();
        expect_js_fetches(peer.js, added->root.to_string(), dir.path() / "back.bin", content);
        auto theirs = peer.js.command("add " + (dir.path() / "ours.bin").string());
        EXPECT_EQ(theirs["cid"], added->root.to_string());
        co_await node->stop();
    });
}

// A dialled "/p2p/" id that the peer's handshake does not prove fails the dial; the node keeps no
// connection to it and still dials the right id.
TEST_P(InteropTransports, WrongPeerIdIsRefused) {
    const std::string other_id = "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA";
    const auto wrong = *Multiaddr::parse(peer.without_peer() + "/p2p/" + other_id);
    run_async([&](asio::any_io_executor ex) -> Task<void> {
        auto node = co_await start_node(ex, dir.path() / "repo");
        auto dialled = co_await node->dial(wrong);
        EXPECT_FALSE(dialled);
        if (!dialled) {
            EXPECT_EQ(dialled.error(), "peer id mismatch: expected " + other_id + ", got " + peer.js.peer_id());
        }
        EXPECT_TRUE((co_await node->peers()).empty());
        auto again = co_await node->dial(peer.address());
        EXPECT_TRUE(again) << again.error();
        EXPECT_EQ((co_await node->peers()).size(), 1u);
        co_await node->stop();
    });
}

// Host names are looked up through the resolver the node is given, not the system's.
TEST_P(InteropTransports, DialsAHostNameThroughTheConfiguredResolver) {
    const auto rest = peer.transport_part() + "/p2p/" + peer.js.peer_id();
    run_async([&](asio::any_io_executor ex) -> Task<void> {
        DnsServer dns(ex, {{"peer.tevra.test", asio::ip::make_address_v4("127.0.0.1")}});
        asio::co_spawn(ex, dns.run(), asio::detached);
        node::Options options(dir.path() / "repo");
        options.dns.server = "127.0.0.1";
        options.dns.port = dns.port();
        auto node = co_await Node::start(ex, std::move(options));
        EXPECT_TRUE(node) << node.error();
        if (!node) co_return;
        auto missing = co_await (*node)->dial(*Multiaddr::parse("/dns4/nowhere.tevra.test" + rest));
        EXPECT_FALSE(missing);
        if (!missing) {
            EXPECT_EQ(missing.error(), "dns: cannot resolve nowhere.tevra.test: Domain name not found");
        }
        auto dialled = co_await (*node)->dial(*Multiaddr::parse("/dns4/peer.tevra.test" + rest));
        EXPECT_TRUE(dialled) << dialled.error();
        auto rtt = co_await (*node)->ping(peer.id());
        EXPECT_TRUE(rtt) << rtt.error();
        dns.close();
        co_await (*node)->stop();
    });
}

// The peer limits the connections it takes from one peer: without "/p2p" each dial must find the
// connection the first one made, or most of them are reset.
TEST_P(InteropTransports, FiftyDialsWithoutPeerIdMakeOneConnection) {
    const auto bare = *Multiaddr::parse(peer.without_peer());
    run_async([&](asio::any_io_executor ex) -> Task<void> {
        auto node = co_await start_node(ex, dir.path() / "repo");
        std::vector<std::string> failures;
        for (int i = 0; i < 50; ++i) {
            auto r = co_await node->dial(bare);
            if (!r) failures.push_back(r.error());
        }
        EXPECT_TRUE(failures.empty()) << failures.size() << " failed, the first with: " << failures.front();
        EXPECT_EQ((co_await node->peers()).size(), 1u);
        // By the time the peer has answered identify it has the connection in its own books.
        auto info = co_await node->identify(peer.id(), 5s);
        EXPECT_TRUE(info) << info.error();
        auto rtt = co_await node->ping(peer.id());
        EXPECT_TRUE(rtt) << rtt.error();
        EXPECT_EQ(peer.js.command("peers")["peers"], nlohmann::json::array({node->peer_id().to_string()}));
        co_await node->stop();
    });
}

INSTANTIATE_TEST_SUITE_P(Transports, InteropTransports, transports,
                         [](const auto& info) { return std::string(info.param.name); });

struct ImportCase {
    const char* name;
    const char* verb;   // how the JS peer imports the file
    const char* extra;  // chunk size and links per node, for a deeper tree
};

class InteropFetch : public ::testing::TestWithParam<std::tuple<Transport, ImportCase>> {
protected:
    Peer peer{std::get<0>(GetParam())};
    test_support::TempDir dir;
};

// The JS peer's file reaches us over Bitswap, through every level of its DAG, twice at once.
TEST_P(InteropFetch, FetchesWhatThePeerAdded) {
    const auto& import = std::get<1>(GetParam());
    const Bytes content = random_bytes(5 * 1024 * 1024 + 123, 7);
    write_file(dir.path() / "in.bin", content);
    const auto added = peer.js.command(std::string(import.verb) + " " + (dir.path() / "in.bin").string() + import.extra);
    ASSERT_TRUE(added.contains("cid")) << added.dump();
    const auto cid = added["cid"].get<std::string>();
    run_async([&](asio::any_io_executor ex) -> Task<void> {
        auto node = co_await start_node(ex, dir.path() / "repo");
        auto dialled = co_await node->dial(peer.address());
        EXPECT_TRUE(dialled) << dialled.error();
        // Two readers at once share the wants for every block.
        co_await expect_two_readers_get(*node, cid, content);
        co_await node->stop();
    });
}

INSTANTIATE_TEST_SUITE_P(Layouts, InteropFetch,
                         ::testing::Combine(transports,
                                            ::testing::Values(ImportCase{"DaemonLayoutThreeLevels", "add", " 65536 16"},
                                                              ImportCase{"HeliaDefaults", "addraw", ""})),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

}  // namespace
}  // namespace p2p::test
