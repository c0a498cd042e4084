// Our node against a JS IPFS peer that secures connections with libp2p TLS only (it refuses
// Noise), over TCP and over WebSocket on loopback.
#include "interop_support.hpp"
#include <test_support/js_peer.hpp>
#include "run_async.hpp"

#include "p2p/node/connection.hpp"
#include "p2p/transport/tcp.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include <algorithm>

namespace p2p::test {
namespace {
using namespace std::chrono_literals;
using multiformats::Multiaddr;

// The parameter picks the transport: false takes the peer's plain TCP address, true its WebSocket
// one. Each test builds its own fixture, so it gets a fresh peer process and an empty directory.
class InteropTls : public ::testing::TestWithParam<bool> {
protected:
    test_support::JsPeer js{test_support::JsPeer::Security::tls_only};
    test_support::TempDir dir;
    Multiaddr address() const {
        auto a = Multiaddr::parse(js.address(GetParam()));
        // Throwing fails the test with the parser's text instead of dereferencing an empty result.
        if (!a) throw std::runtime_error(a.error());
        return *a;
    }
};

TEST_P(InteropTls, DialIdentifyPingBothWays) {
    const auto addr = address();
    run_async([&](asio::any_io_executor ex) -> Task<void> {
        auto node = co_await start_node(ex, dir.path() / "repo");
        auto dialled = co_await node->dial(addr);
        // Checks inside the coroutine are EXPECT, because ASSERT expands to a plain return, which
        // a coroutine does not allow. Values are therefore tested again before they are
        // dereferenced.
        EXPECT_TRUE(dialled) << dialled.error();
        const auto id = *crypto::PeerId::parse(js.peer_id());
        auto info = co_await node->identify(id, 5s);
        EXPECT_TRUE(info) << info.error();
        if (info) {
            EXPECT_NE(std::ranges::find(info->protocols, "/ipfs/bitswap/1.2.0"), info->protocols.end());
            auto key = crypto::PublicKey::from_protobuf(info->public_key);
            // The key reported by identify must belong to the peer id the child process printed at
            // its start, which ties the answer to that peer.
            EXPECT_TRUE(key && id.matches(*key));
        }
        auto rtt = co_await node->ping(id);
        EXPECT_TRUE(rtt) << rtt.error();
        // The reverse direction: the peer is given our id without an address and pings us. An
        // answer without "rtt" fails and is printed whole.
        auto back = js.command("ping " + node->peer_id().to_string());
        EXPECT_TRUE(back.contains("rtt")) << back.dump();
        co_await node->stop();
    });
}

// A file in a tree of several levels (64 KiB chunks, 16 links a node) reaches us whole.
TEST_P(InteropTls, FetchesAMultiLevelFile) {
    // 3 MiB is 48 full chunks of 64 KiB, and the extra 17 bytes make a 49th. At 16 links a node
    // that needs 4 parents and a root above them, so the tree has three levels and a short last
    // leaf.
    const Bytes content = random_bytes(3 * 1024 * 1024 + 17, 5);
    write_file(dir.path() / "in.bin", content);
    const auto added = js.command("add " + (dir.path() / "in.bin").string() + " 65536 16");
    // Outside the coroutine ASSERT can stop the test. It must, since the lookup of "cid" further
    // down is on a const json object, where a missing key is undefined behaviour.
    ASSERT_TRUE(added.contains("cid")) << added.dump();
    const auto addr = address();
    run_async([&](asio::any_io_executor ex) -> Task<void> {
        auto node = co_await start_node(ex, dir.path() / "repo");
        auto dialled = co_await node->dial(addr);
        EXPECT_TRUE(dialled) << dialled.error();
        auto got = co_await read_all(*node, added["cid"].get<std::string>(), 10s);
        EXPECT_TRUE(got) << got.error();
        if (got) {
            EXPECT_TRUE(*got == content) << "fetched " << got->size() << " bytes";
        }
        co_await node->stop();
    });
}

// The opposite direction: the content starts in our repository and the peer asks for it. The dial
// has to come before the fetch, because the peer fetches from the peers it is connected to.
TEST_P(InteropTls, PeerFetchesWhatWeAdded) {
    const Bytes content = random_bytes(2 * 1024 * 1024 + 3, 13);
    write_file(dir.path() / "ours.bin", content);
    const auto addr = address();
    run_async([&](asio::any_io_executor ex) -> Task<void> {
        auto node = co_await start_node(ex, dir.path() / "repo");
        auto added = co_await node->add_file(dir.path() / "ours.bin", nullptr);
        EXPECT_TRUE(added) << added.error();
        if (!added) co_return;
        auto dialled = co_await node->dial(addr);
        EXPECT_TRUE(dialled) << dialled.error();
        expect_js_fetches(js, added->root.to_string(), dir.path() / "back.bin", content);
        co_await node->stop();
    });
}

// A dialled "/p2p/" id that the TLS peer's certificate does not prove fails the dial; the node
// keeps no connection to it and still dials the right id.
TEST_P(InteropTls, WrongPeerIdIsRefused) {
    const auto real = js.address(GetParam());
    const std::string other_id = "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA";
    const auto wrong = *Multiaddr::parse(real.substr(0, real.find("/p2p/")) + "/p2p/" + other_id);
    const auto right = address();
    run_async([&](asio::any_io_executor ex) -> Task<void> {
        auto node = co_await start_node(ex, dir.path() / "repo");
        auto dialled = co_await node->dial(wrong);
        EXPECT_FALSE(dialled);
        if (!dialled) {
            // The text names the id the peer really has, so the handshake got far enough to learn
            // it.
            EXPECT_EQ(dialled.error(), "peer id mismatch: expected " + other_id + ", got " + js.peer_id());
        }
        // Checked before the second dial, so that the single peer counted afterwards is the one
        // from the right address.
        EXPECT_TRUE((co_await node->peers()).empty());
        auto again = co_await node->dial(right);
        EXPECT_TRUE(again) << again.error();
        EXPECT_EQ((co_await node->peers()).size(), 1u);
        co_await node->stop();
    });
}

// Under the node: the peer refuses "/noise", the ladder falls back to TLS, and the handshake's
// ALPN already agrees on yamux.
TEST(InteropTlsLadder, FallsBackAndAgreesOnTheMuxer) {
    test_support::JsPeer js{test_support::JsPeer::Security::tls_only};
    const auto addr = *Multiaddr::parse(js.address(false));
    // Component 0 is the IP address and component 1 the TCP part, which holds the port.
    const asio::ip::tcp::endpoint peer(asio::ip::make_address("127.0.0.1"), addr.components()[1].port());
    run_async([&](asio::any_io_executor ex) -> Task<void> {
        auto key = *crypto::KeyPair::generate_ed25519();
        std::vector<asio::ip::tcp::endpoint> endpoints{peer};
        auto raw = co_await transport::dial_tcp(ex, endpoints);
        EXPECT_TRUE(raw);
        if (!raw) co_return;
        // The raw stream is moved into the handshake, so from here on it is reached only through
        // the secured result.
        auto secured = co_await node::secure_outbound(std::move(*raw), key, *crypto::PeerId::parse(js.peer_id()));
        EXPECT_TRUE(secured) << secured.error();
        if (!secured) co_return;
        EXPECT_EQ(secured->muxer, node::yamux_protocol_id);
        // No node owns this connection, so the test ends the stream itself.
        secured->stream->reset();
    });
}

// Runs each TEST_P above once per transport. The returned text becomes the suffix of the test
// name, as in "Transports/InteropTls.WrongPeerIdIsRefused/Tcp", and must be unique within the
// suite.
INSTANTIATE_TEST_SUITE_P(Transports, InteropTls, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "WebSocket" : "Tcp"; });

}  // namespace
}  // namespace p2p::test
