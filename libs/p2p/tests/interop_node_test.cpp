// Our node against an independent JS IPFS peer (js-libp2p + Helia) over loopback.
#include "dns_server.hpp"
#include "interop_support.hpp"
#include <test_support/js_peer.hpp>
#include <test_support/ports.hpp>
#include "run_async.hpp"

#include "p2p/node/node.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/detached.hpp>

#include <fstream>

namespace p2p::test {
namespace {
using namespace std::chrono_literals;
using multiformats::Multiaddr;
using node::Node;

// The bool goes straight to JsPeer::address(): false dials the peer over plain TCP, true over
// WebSocket. Both tests on this fixture run once for each value.
class InteropTransport : public ::testing::TestWithParam<bool> {};

TEST_P(InteropTransport, DialIdentifyPing) {
    test_support::JsPeer js;
    test_support::TempDir dir;
    const auto addr = Multiaddr::parse(js.address(GetParam()));
    // An ASSERT_ macro leaves the test with a plain return, which a coroutine does not allow. So
    // the address is checked here, and the body below uses EXPECT_ with its own guards before it
    // reads a result.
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
            // Ties the identify answer to the peer that was dialled: the public key it carries
            // must yield the id that the JS peer reports for itself.
            EXPECT_TRUE(key && id->matches(*key));
        }
        auto rtt = co_await node->ping(*id);
        EXPECT_TRUE(rtt) << rtt.error();
        // The peer sees us as connected and can ping us back over our connection.
        auto peers = js.command("peers");
        // Compares the whole array, so a second entry for us or some other peer fails as well.
        EXPECT_EQ(peers["peers"], nlohmann::json::array({node->peer_id().to_string()}));
        // The command is not awaited: this coroutine holds its thread until the JS peer answers,
        // and the node has to serve the incoming ping in the meantime.
        auto back = js.command("ping " + node->peer_id().to_string());
        EXPECT_TRUE(back.contains("rtt")) << back.dump();
        co_await node->stop();
    });
}

INSTANTIATE_TEST_SUITE_P(Transports, InteropTransport, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "WebSocket" : "Tcp"; });

// One way for the JS peer to build the DAG. The text in extra is appended directly to the file's
// path in the command, so it must begin with a space unless it is empty.
struct ImportCase {
    const char* name;
    const char* verb;   // how the JS peer imports the file
    const char* extra;  // chunk size and links per node, for a deeper tree
};

// The parameters are combined, so both import layouts are fetched over both transports: four runs.
class InteropFetch : public ::testing::TestWithParam<std::tuple<bool, ImportCase>> {};

// The JS peer's file reaches us over Bitswap, through every level of its DAG.
TEST_P(InteropFetch, FetchesWhatThePeerAdded) {
    const auto [websocket, import] = GetParam();
    test_support::JsPeer js;
    test_support::TempDir dir;
    // With 65536-byte chunks this length gives 80 full chunks and one of 123 bytes. At 16 links
    // per node the 81 leaves need 6 parents, and those need one root: the three levels in the
    // case's name.
    const Bytes content = random_bytes(5 * 1024 * 1024 + 123, 7);
    write_file(dir.path() / "in.bin", content);
    const auto added = js.command(std::string(import.verb) + " " + (dir.path() / "in.bin").string() + import.extra);
    ASSERT_TRUE(added.contains("cid")) << added.dump();
    const auto cid = added["cid"].get<std::string>();
    const auto addr = Multiaddr::parse(js.address(websocket));
    ASSERT_TRUE(addr);
    run_async([&](asio::any_io_executor ex) -> Task<void> {
        // The repository is a fresh subdirectory beside in.bin, so the node begins without the
        // blocks and has to get them from the peer.
        auto node = co_await start_node(ex, dir.path() / "repo");
        auto dialled = co_await node->dial(*addr);
        EXPECT_TRUE(dialled) << dialled.error();
        // Two readers at once share the wants for every block.
        co_await expect_two_readers_get(*node, cid, content);
        co_await node->stop();
    });
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, InteropFetch,
    ::testing::Combine(::testing::Values(false, true),
                       ::testing::Values(ImportCase{"DaemonLayoutThreeLevels", "add", " 65536 16"},
                                         ImportCase{"HeliaDefaults", "addraw", ""})),
    [](const auto& info) {
        // GoogleTest takes only letters, digits and underscores in these names, hence the
        // underscore as separator, as in Tcp_HeliaDefaults.
        return std::string(std::get<0>(info.param) ? "WebSocket_" : "Tcp_") + std::get<1>(info.param).name;
    });

// What we add, the peer fetches over the connection we dialled, and our CID is its own import's.
TEST_P(InteropTransport, PeerFetchesWhatWeAdded) {
    test_support::JsPeer js;
    test_support::TempDir dir;
    const Bytes content = random_bytes(3 * 1024 * 1024 + 5, 11);
    write_file(dir.path() / "ours.bin", content);
    const auto addr = Multiaddr::parse(js.address(GetParam()));
    ASSERT_TRUE(addr);
    run_async([&](asio::any_io_executor ex) -> Task<void> {
        auto node = co_await start_node(ex, dir.path() / "repo");
        std::uint64_t last_progress = 0;
        auto added = co_await node->add_file(dir.path() / "ours.bin",
                                             [&](const unixfs::ImportProgress& p) { last_progress = p.bytes; });
        EXPECT_TRUE(added) << added.error();
        if (!added) co_return;
        // The last report must count the file's own bytes, 3 * 1024 * 1024 + 5 = 3145733, without
        // the overhead of the DAG's nodes.
        EXPECT_EQ(last_progress, content.size());
        auto dialled = co_await node->dial(*addr);
        EXPECT_TRUE(dialled) << dialled.error();
        expect_js_fetches(js, added->root.to_string(), dir.path() / "back.bin", content);
        // The peer imports the file only after its fetch. In the other order it would already hold
        // the blocks, and the fetch would prove nothing about our node. The CIDs agree only if
        // both sides chunk and lay out the file alike.
        auto theirs = js.command("add " + (dir.path() / "ours.bin").string());
        EXPECT_EQ(theirs["cid"], added->root.to_string());
        co_await node->stop();
    });
}

// Each failure a user can meet, with the text the node gives for it.
TEST(InteropFailures, DialAndReadErrors) {
    test_support::JsPeer js;
    test_support::TempDir dir;
    const auto real = js.address(false);
    const auto without_peer = real.substr(0, real.find("/p2p/"));
    const std::string other_id = "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA";
    // Declared outside the coroutine so that it lives through every dial below.
    const test_support::RefusingPort refused;
    const auto closed_port = refused.port();
    run_async([&](asio::any_io_executor ex) -> Task<void> {
        auto node = co_await start_node(ex, dir.path() / "repo");
        struct Case {
            std::string address;
            std::string error;
        };
        // The cases fail at different stages: the first reaches a live peer that proves another
        // identity, the second finds no listener, and the third parses as a multiaddr but names a
        // transport the node does not dial.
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
        EXPECT_EQ(Multiaddr::parse("not a multiaddr").error(), "multiaddress must start with \"/\"");
        // Nobody has this block: the read gives up after its limit.
        auto dialled = co_await node->dial(*Multiaddr::parse(real));
        // With a willing peer connected, the timeout below means that the block was not found, not
        // that there was nobody to ask.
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
        // This has to come before the first node stops, since the repository is free again after
        // that. The expected text is the system's message for EAGAIN, which a lock attempt that
        // does not wait gives when another holder has the lock.
        auto second = co_await Node::start(ex, std::move(again));
        EXPECT_FALSE(second);
        if (!second) {
            EXPECT_EQ(second.error(), "Resource temporarily unavailable");
        }
        co_await node->stop();
    });
}

// Host names are looked up through the resolver the node is given, not the system's.
TEST(InteropDns, DialsThroughTheConfiguredResolver) {
    test_support::JsPeer js;
    test_support::TempDir dir;
    const auto real = js.address(false);  // /ip4/127.0.0.1/tcp/<port>/p2p/<id>
    // Keeps /tcp/<port>/p2p/<id>, so that putting /dns4/<name> in front changes only how the host
    // is found.
    const auto rest = real.substr(real.find("/tcp/"));
    run_async([&](asio::any_io_executor ex) -> Task<void> {
        // The server is a local of this coroutine while run() is spawned detached, so it must be
        // closed before the coroutine ends. It knows a single name.
        DnsServer dns(ex, {{"peer.tevra.test", asio::ip::make_address_v4("127.0.0.1")}});
        asio::co_spawn(ex, dns.run(), asio::detached);
        node::Options options;
        options.repo = dir.path() / "repo";
        options.dns.server = "127.0.0.1";
        options.dns.port = dns.port();
        auto node = co_await Node::start(ex, std::move(options));
        EXPECT_TRUE(node);
        if (!node) co_return;
        // The server has no record for this name, so the lookup itself must fail, before any
        // connection is tried.
        auto missing = co_await (*node)->dial(*Multiaddr::parse("/dns4/nowhere.tevra.test" + rest));
        EXPECT_FALSE(missing);
        if (!missing) {
            EXPECT_EQ(missing.error(), "dns: cannot resolve nowhere.tevra.test: Domain name not found");
        }
        // Names under .test are reserved and do not exist in public DNS, so this dial can succeed
        // only through the server given in the options.
        auto dialled = co_await (*node)->dial(*Multiaddr::parse("/dns4/peer.tevra.test" + rest));
        EXPECT_TRUE(dialled) << dialled.error();
        dns.close();
        co_await (*node)->stop();
    });
}

}  // namespace
}  // namespace p2p::test
