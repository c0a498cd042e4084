// Peers of our own, dialled by the node, that misbehave on gossipsub and AutoNAT streams: the node
// must not crash, must keep no more than its bounds whatever the peer sends, keep the misbehaving
// peer's connection, and go on serving an honest peer.
#include "gossipsub_support.hpp"
#include "interop_support.hpp"
#include <test_support/process.hpp>
#include "listening_peer.hpp"
#include "run_async.hpp"

#include "p2p/multiformats/varint.hpp"
#include "p2p/multistream/multistream.hpp"
#include "p2p/protocols/autonat/autonat.hpp"
#include "p2p/protocols/gossipsub/router.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>
#include <malloc.h>

#include <fstream>

namespace p2p::test {
namespace {
using namespace std::chrono_literals;
using multiformats::Multiaddr;

enum class Misdeed {
    garbage,         // RPCs of random bytes within the size limit
    oversized,       // a length prefix of 64 MiB, then data
    topic_flood,     // RPCs of 1,000 subscriptions to distinct topics each, past the rate
    graft_flood,     // RPCs of 1,000 GRAFTs each, for distinct topics, past the rate
    ihave_flood,     // RPCs of 5,000 message ids in IHAVEs each
    message_flood,   // RPCs of 256 badly signed messages each
    stream_churn,    // 300 streams one after the other, each replacing the one before
    autonat_garbage, // AutoNAT requests that are no protobuf, or longer than the limit
    autonat_flood,   // 50 dial requests for the peer's own address
};

struct Case {
    const char* name;
    Misdeed misdeed;
};

// Resident memory, after handing free memory back, in bytes.
std::size_t resident() {
    malloc_trim(0);
    std::ifstream f("/proc/self/statm");
    std::size_t pages = 0, rss = 0;
    f >> pages >> rss;
    return rss * std::size_t(sysconf(_SC_PAGESIZE));
}

Task<StreamPtr> open(yamux::Session& session, std::string_view protocol) {
    auto s = co_await session.open_stream();
    if (!s) co_return nullptr;
    std::vector<std::string> wanted{std::string(protocol)};
    if (!co_await multistream::select(**s, wanted)) co_return nullptr;
    co_return std::move(*s);
}

// Writes everything, ends the stream and waits until the node has read to its end (it resets the
// stream then), so that all of it has been handled.
Task<void> send_all(StreamPtr s, std::vector<Bytes> rpcs) {
    for (const auto& r : rpcs)
        if (!co_await write_lp(*s, r)) co_return;
    co_await s->close();
    std::array<std::uint8_t, 256> sink{};
    while (co_await s->read_some(sink)) {
    }
}

// Reads and drops what the node sends on the next stream it opens to the peer.
Task<void> drain_next(std::shared_ptr<ListeningPeer> peer) {
    auto [protocol, in] = co_await peer->next_stream(10s);
    if (!in) co_return;
    std::array<std::uint8_t, 65536> sink{};
    while (co_await in->read_some(sink)) {
    }
}

std::vector<Bytes> repeated(std::size_t n, const std::function<gossipsub::Rpc(std::size_t)>& make) {
    std::vector<Bytes> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(gossipsub::encode(make(i)));
    return out;
}

std::string topic_name(std::size_t rpc, std::size_t i) { return std::string(180, 'x') + std::to_string(rpc * 100000 + i); }

Task<std::size_t> misbehave(Misdeed m, yamux::Session& session, ListeningPeer& peer) {
    using gossipsub::Rpc;
    const auto meshsub = gossipsub::protocol_v11;
    std::size_t autonat_ok = 0;
    std::vector<StreamPtr> churned;  // kept open: the node is the one to drop them
    std::vector<Bytes> rpcs;
    switch (m) {
        case Misdeed::garbage: {
            std::vector<Bytes> junk = repeated(500, [](std::size_t) { return Rpc{}; });
            for (std::size_t i = 0; i < junk.size(); ++i) junk[i] = random_bytes(2000, std::uint32_t(i + 1));
            rpcs = std::move(junk);
            break;
        }
        case Misdeed::oversized: {
            auto s = co_await open(session, meshsub);
            Bytes huge;
            multiformats::append_varint(huge, 64u << 20);
            huge.resize(huge.size() + (1u << 20), 0x42);
            if (s && co_await s->write(huge)) {
                std::array<std::uint8_t, 256> sink{};
                while (co_await s->read_some(sink)) {
                }
            }
            break;
        }
        case Misdeed::topic_flood:
            rpcs = repeated(250, [](std::size_t r) {
                                  Rpc rpc;
                                  for (std::size_t i = 0; i < 1000; ++i) rpc.subscriptions.push_back({true, topic_name(r, i)});
                                  return rpc;
                              });
            break;
        case Misdeed::graft_flood:
            // Read, so that what stays in memory is the node's: a peer that does not read costs
            // the node its outbound queue, and this process the window of its own reading end.
            asio::co_spawn(co_await asio::this_coro::executor, drain_next(peer.shared_from_this()), asio::detached);
            rpcs = repeated(250, [](std::size_t r) {
                                  Rpc rpc;
                                  for (std::size_t i = 0; i < 1000; ++i) rpc.control.graft.push_back(topic_name(r, i));
                                  return rpc;
                              });
            break;
        case Misdeed::ihave_flood:
            rpcs = repeated(150, [](std::size_t r) {
                                  Rpc rpc;
                                  for (std::size_t i = 0; i < 5; ++i) {
                                      rpc.control.ihave.push_back({"t", {}});
                                      for (std::size_t k = 0; k < 1000; ++k)
                                          rpc.control.ihave.back().message_ids.push_back(random_bytes(40, std::uint32_t(r * 7 + i * 1000 + k)));
                                  }
                                  return rpc;
                              });
            break;
        case Misdeed::message_flood: {
            auto key = crypto::KeyPair::generate_ed25519();
            auto bad = signed_message(*key, "t", "x");
            (*bad.signature)[0] ^= 1;
            rpcs = repeated(300, [&](std::size_t r) {
                                  Rpc rpc;
                                  for (std::size_t i = 0; i < 256; ++i) {
                                      rpc.publish.push_back(bad);
                                      rpc.publish.back().seqno = random_bytes(8, std::uint32_t(r * 256 + i));
                                  }
                                  return rpc;
                              });
            break;
        }
        case Misdeed::stream_churn:
            for (std::size_t i = 0; i < 300; ++i) {
                auto s = co_await open(session, meshsub);
                if (!s) break;
                Rpc rpc;
                rpc.subscriptions.push_back({true, topic_name(i, 0)});
                (void)co_await write_lp(*s, gossipsub::encode(rpc));
                churned.push_back(std::move(s));
            }
            break;
        case Misdeed::autonat_garbage:
            for (int i = 0; i < 20; ++i) {
                auto s = co_await open(session, autonat::protocol_id);
                if (!s) break;
                Bytes wire;
                if (i % 2) {
                    multiformats::append_varint(wire, autonat::max_message + 1);
                    wire.resize(wire.size() + 1024, 0x01);
                } else {
                    wire = random_bytes(300, std::uint32_t(i));
                    wire[0] = 0x7f;  // a length prefix of 127 for the random bytes that follow
                }
                (void)co_await s->write(wire);
                std::array<std::uint8_t, 256> sink{};
                while (co_await s->read_some(sink)) {
                }
            }
            break;
        case Misdeed::autonat_flood: {
            autonat::DialRequest req{peer.id().bytes(), {Multiaddr::parse(peer.address())->without_peer().to_bytes()}};
            for (int i = 0; i < 50; ++i) {
                auto s = co_await open(session, autonat::protocol_id);
                if (!s || !co_await write_lp(*s, autonat::encode_request(req))) break;
                auto back = co_await read_lp(*s, autonat::max_message);
                auto r = back ? autonat::decode_response(*back) : std::unexpected(back.error());
                if (r && r->status == autonat::Status::ok) ++autonat_ok;
            }
            break;
        }
    }
    if (!rpcs.empty()) {
        auto s = co_await open(session, meshsub);
        if (s) co_await send_all(std::move(s), std::move(rpcs));
    }
    co_return autonat_ok;
}

class HostileLayers : public ::testing::TestWithParam<Case> {};

TEST_P(HostileLayers, NodeKeepsItsBoundsAndTheConnection) {
    test_support::TempDir dir;
    run_on_strand([&](asio::any_io_executor ex) -> Task<void> {
        auto node = co_await start_node(ex, dir.path() / "repo");
        const std::vector<std::string> served{std::string(gossipsub::protocol_v11)};
        auto hostile = ListeningPeer::start(ex, served);
        auto dialled = co_await node->dial(*Multiaddr::parse(hostile->address()));
        EXPECT_TRUE(dialled) << dialled.error();
        auto session = co_await hostile->next_session(5s);
        EXPECT_TRUE(session);
        if (!session) {
            // The connection keeps the node's work going: stop it, or the test never ends.
            co_await node->stop();
            co_return;
        }
        (void)co_await node->identify(hostile->id(), 5s);

        const std::size_t before = resident();
        const std::size_t dialled_back = co_await misbehave(GetParam().misdeed, *session, *hostile);
        const std::size_t after = resident();
        // Unbounded, the floods would keep tens of MiB (the topic flood alone 200 RPCs of 190 kB).
        EXPECT_LT(after, before + (16u << 20)) << (after - before) / 1024 << " KiB more";

        if (GetParam().misdeed == Misdeed::autonat_flood) {
            // Three requests a minute from one peer are dialled back; the rest are refused.
            EXPECT_EQ(dialled_back, 3u);
            EXPECT_EQ(hostile->connections(), 4u);
        }
        auto peers = co_await node->peers();
        EXPECT_TRUE(std::ranges::any_of(peers, [&](const node::PeerInfo& p) { return p.id == hostile->id(); }));
        auto rtt = co_await node->ping(hostile->id());
        EXPECT_TRUE(rtt) << rtt.error();

        // An honest peer is still answered: its GRAFT gets its PRUNE on the node's stream to it.
        auto honest = ListeningPeer::start(ex, served);
        dialled = co_await node->dial(*Multiaddr::parse(honest->address()));
        EXPECT_TRUE(dialled) << dialled.error();
        auto honest_session = co_await honest->next_session(5s);
        EXPECT_TRUE(honest_session);
        if (honest_session) {
            auto out = co_await open(*honest_session, gossipsub::protocol_v11);
            gossipsub::Rpc graft;
            graft.control.graft.push_back("alive");
            EXPECT_TRUE(out && co_await write_lp(*out, gossipsub::encode(graft)));
            auto [protocol, in] = co_await honest->next_stream(5s);
            EXPECT_EQ(protocol, gossipsub::protocol_v11);
            if (in) {
                auto rpc = co_await read_lp(*in, 1 << 20);
                auto decoded = rpc ? gossipsub::decode(*rpc) : std::unexpected(rpc.error());
                EXPECT_TRUE(decoded && decoded->control.prune.size() == 1 && decoded->control.prune[0].topic == "alive");
            }
        }
        honest->close();
        hostile->close();
        co_await node->stop();
    });
}

INSTANTIATE_TEST_SUITE_P(Misdeeds, HostileLayers,
                         ::testing::Values(Case{"Garbage", Misdeed::garbage}, Case{"Oversized", Misdeed::oversized},
                                           Case{"TopicFlood", Misdeed::topic_flood},
                                           Case{"GraftFlood", Misdeed::graft_flood},
                                           Case{"IHaveFlood", Misdeed::ihave_flood},
                                           Case{"MessageFlood", Misdeed::message_flood},
                                           Case{"StreamChurn", Misdeed::stream_churn},
                                           Case{"AutonatGarbage", Misdeed::autonat_garbage},
                                           Case{"AutonatFlood", Misdeed::autonat_flood}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace p2p::test
