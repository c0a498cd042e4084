// AutoNAT between the node and peers it dials: a JS peer with the AutoNAT service
// (tests/interop/autonat-peer.mjs), and a peer of our own on real Noise and yamux. The node dials
// back what lies on the IP it reached the peer on, on a connection of its own, and refuses the rest.
#include "interop_support.hpp"
#include <test_support/js_peer.hpp>
#include "listening_peer.hpp"
#include "run_async.hpp"

#include "p2p/multistream/multistream.hpp"
#include "p2p/protocols/autonat/autonat.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace p2p::test {
namespace {
using namespace std::chrono_literals;
using multiformats::Multiaddr;

bool connected_to(const std::vector<node::PeerInfo>& peers, const std::string& id) {
    return std::ranges::any_of(peers, [&](const node::PeerInfo& p) { return p.id.to_string() == id; });
}

std::string without_peer(const std::string& address) { return address.substr(0, address.find("/p2p/")); }

// The JS AutoNAT service, once identify has shown it that the node serves AutoNAT, asks the node
// to verify its public-looking address, which lies on another IP than the connection: refused.
// Asked for its own loopback address, the node dials it back and says OK; for another IP it
// refuses and dials nothing. The first connection stays up throughout.
TEST(InteropAutonat, JsPeerIsDialledBackOnlyOnItsOwnIp) {
    test_support::TempDir dir;
    test_support::JsPeer js(std::vector<std::string>{}, "autonat-peer.mjs");
    run_async([&](asio::any_io_executor ex) -> Task<void> {
        auto node = co_await start_node(ex, dir.path() / "repo");
        auto dialled = co_await node->dial(*Multiaddr::parse(js.address(false)));
        EXPECT_TRUE(dialled) << dialled.error();
        auto info = co_await node->identify(*crypto::PeerId::parse(js.peer_id()), 5s);
        EXPECT_TRUE(info && std::ranges::find(info->protocols, autonat::protocol_id) != info->protocols.end());

        EXPECT_EQ(js.command("asked"), nlohmann::json({{"status", "E_DIAL_REFUSED"}}));

        const std::string me = node->peer_id().to_string();
        const auto ok = js.command("ask " + me);
        EXPECT_EQ(ok, nlohmann::json({{"status", "OK"}, {"addr", without_peer(js.address(false))}, {"dialledBack", true}}));
        const auto refused = js.command("ask " + me + " /ip4/10.1.2.3/tcp/4001");
        EXPECT_EQ(refused, nlohmann::json({{"status", "E_DIAL_REFUSED"}, {"addr", nullptr}, {"dialledBack", false}}));

        EXPECT_TRUE(connected_to(co_await node->peers(), js.peer_id()));
        EXPECT_TRUE(co_await node->ping(*crypto::PeerId::parse(js.peer_id())));
        const auto js_peers = js.command("peers");
        EXPECT_TRUE(js_peers.contains("peers") && std::count(js_peers["peers"].begin(), js_peers["peers"].end(), me) == 1) << js_peers.dump();
        co_await node->stop();
    });
}

// One request from a peer of our own over the connection the node made to it.
Task<Result<autonat::DialResponse>> ask(yamux::Session& session, const crypto::PeerId& peer,
                                        std::vector<std::string> addrs) {
    auto s = co_await session.open_stream();
    if (!s) co_return std::unexpected(s.error());
    std::vector<std::string> wanted{std::string(autonat::protocol_id)};
    if (auto agreed = co_await multistream::select(**s, wanted); !agreed) co_return std::unexpected(agreed.error());
    autonat::DialRequest req{peer.bytes(), {}};
    for (const auto& a : addrs) req.addrs.push_back(Multiaddr::parse(a)->to_bytes());
    if (auto w = co_await write_lp(**s, autonat::encode_request(req)); !w) co_return std::unexpected(w.error());
    auto back = co_await read_lp(**s, autonat::max_message);
    if (!back) co_return std::unexpected(back.error());
    co_return autonat::decode_response(*back);
}

TEST(InteropAutonat, RefusesADialToAnotherIp) {
    test_support::TempDir dir;
    run_on_strand([&](asio::any_io_executor ex) -> Task<void> {
        auto node = co_await start_node(ex, dir.path() / "repo");
        auto peer = ListeningPeer::start(ex, {});
        auto dialled = co_await node->dial(*Multiaddr::parse(peer->address()));
        EXPECT_TRUE(dialled) << dialled.error();
        auto session = co_await peer->next_session(5s);
        EXPECT_TRUE(session);
        if (!session) {
            // The connection keeps the node's work going: stop it, or the test never ends.
            co_await node->stop();
            co_return;
        }

        const std::vector<std::string> elsewhere{"/ip4/10.1.2.3/tcp/4001"};
        auto refused = co_await ask(*session, peer->id(), elsewhere);
        EXPECT_TRUE(refused && refused->status == autonat::Status::dial_refused && !refused->addr)
            << (refused ? refused->status_text : refused.error().message());
        EXPECT_EQ(peer->connections(), 1u);

        // Its own address, after one elsewhere: dialled back on a second connection.
        const std::vector<std::string> both{"/ip4/10.1.2.3/tcp/4001", without_peer(peer->address())};
        auto ok = co_await ask(*session, peer->id(), both);
        EXPECT_TRUE(ok && ok->status == autonat::Status::ok) << (ok ? ok->status_text : ok.error().message());
        EXPECT_TRUE(ok && ok->addr && Multiaddr::from_bytes(*ok->addr)->to_string() == without_peer(peer->address()));
        EXPECT_EQ(peer->connections(), 2u);
        EXPECT_TRUE(co_await node->ping(peer->id()));
        peer->close();
        co_await node->stop();
    });
}

}  // namespace
}  // namespace p2p::test
