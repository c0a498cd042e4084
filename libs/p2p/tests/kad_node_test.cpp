// The node's DHT client against a peer of our own that serves the DHT badly: reads of a block
// nobody has still end at their limit, the node keeps its connections and stays usable, and as a
// client it neither lists the DHT in identify nor takes the DHT's streams.
#include "interop_support.hpp"
#include <test_support/process.hpp>
#include "listening_peer.hpp"
#include "run_async.hpp"

#include "p2p/multiformats/varint.hpp"
#include "p2p/multistream/multistream.hpp"
#include "p2p/node/connection.hpp"
#include "p2p/node/node.hpp"
#include "p2p/protocols/bitswap/bitswap.hpp"
#include "p2p/protocols/identify/identify.hpp"
#include "p2p/protocols/kad/message.hpp"
#include "p2p/transport/tcp.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>


namespace p2p::test {
namespace {
using namespace std::chrono_literals;
using multiformats::Cid;
using tcp = asio::ip::tcp;

enum class Misdeed { garbage, oversized, thousands_of_peers, provider_of_everything, silent };

struct Case {
    const char* name;
    Misdeed misdeed;
};

// Listens on 127.0.0.1, speaks Noise and yamux, says in identify that it serves the DHT and
// Bitswap, has no block, and answers DHT requests as its misdeed says.
class BadDhtPeer : public std::enable_shared_from_this<BadDhtPeer> {
public:
    BadDhtPeer(asio::any_io_executor ex, Misdeed m)
        : acceptor_(asio::make_strand(ex), {asio::ip::make_address("127.0.0.1"), 0}), misdeed_(m),
          key_(*crypto::KeyPair::generate_ed25519()), id_(crypto::PeerId::from_public_key(key_.public_key())) {}

    std::string address() const {
        return "/ip4/127.0.0.1/tcp/" + std::to_string(acceptor_.local_endpoint().port()) + "/p2p/" + id_.to_string();
    }
    void start() { asio::co_spawn(acceptor_.get_executor(), run(shared_from_this()), asio::detached); }
    void close() { acceptor_.close(); }

    std::size_t requests = 0;                 // DHT requests the node sent
    std::optional<bool> node_took_kad;        // whether the node agreed to a DHT stream we opened
    std::optional<bool> node_lists_kad;       // whether the node's identify names the DHT

private:
    Task<void> run(std::shared_ptr<BadDhtPeer> keep) {
        auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        session_ = co_await accept_secured(std::move(socket), key_);
        if (!session_) co_return;
        asio::co_spawn(acceptor_.get_executor(), probe(keep), asio::detached);
        for (;;) {
            auto s = co_await session_->accept_stream();
            if (!s) break;
            asio::co_spawn(acceptor_.get_executor(), serve(keep, std::move(*s)), asio::detached);
        }
    }

    // What a DHT server would try with a client: ask it, and read what it says it speaks.
    Task<void> probe([[maybe_unused]] std::shared_ptr<BadDhtPeer> keep) {
        if (auto s = co_await session_->open_stream()) {
            std::vector<std::string> kad{std::string(kad::protocol_id)};
            node_took_kad = bool(co_await multistream::select(**s, kad));
        }
        if (auto s = co_await session_->open_stream()) {
            std::vector<std::string> id{std::string(identify::protocol_id)};
            if (co_await multistream::select(**s, id))
                if (auto info = co_await identify::receive(**s))
                    node_lists_kad = std::ranges::find(info->protocols, kad::protocol_id) != info->protocols.end();
        }
    }

    Task<void> serve([[maybe_unused]] std::shared_ptr<BadDhtPeer> keep, StreamPtr s) {
        std::vector<std::string> ids{std::string(identify::protocol_id), std::string(kad::protocol_id),
                                     std::string(bitswap::protocol_id)};
        auto proto = co_await take_stream(*s, ids, key_, "bad-dht");
        if (!proto) co_return;
        if (*proto == kad::protocol_id) {
            auto request = co_await read_lp(*s, kad::max_message);
            if (!request) co_return;
            ++requests;
            co_await answer(*s, *kad::decode(*request));
        }
        std::array<std::uint8_t, 1024> sink{};
        while (co_await s->read_some(sink)) {
        }
    }

    Task<void> answer(Stream& s, const kad::Message& request) {
        kad::Message m;
        m.type = request.type;
        m.key = request.key;
        const auto self = *multiformats::Multiaddr::parse(address());
        switch (misdeed_) {
            case Misdeed::garbage: {
                const Bytes junk(500, 0xfd);
                co_await write_lp(s, junk);
                co_return;
            }
            case Misdeed::oversized: {
                Bytes out;
                multiformats::append_varint(out, 512u << 20);
                out.resize(out.size() + 8192, 0x01);
                co_await s.write(out);
                co_return;
            }
            case Misdeed::thousands_of_peers:
                // Nobody listens at port 1 of the loopback address.
                for (std::uint32_t i = 0; i < 4000; ++i) {
                    const Bytes seed{std::uint8_t(i), std::uint8_t(i >> 8), 0x42};
                    m.closer_peers.push_back({*crypto::PeerId::from_multihash(multiformats::Multihash::sha2_256(seed)),
                                              {*multiformats::Multiaddr::parse("/ip4/127.0.0.1/tcp/1")}});
                }
                break;
            case Misdeed::provider_of_everything:
                m.provider_peers.push_back({id_, {self}});
                m.closer_peers.push_back({id_, {self}});
                break;
            case Misdeed::silent:
                co_return;
        }
        co_await write_lp(s, kad::encode(m));
    }

    tcp::acceptor acceptor_;
    Misdeed misdeed_;
    crypto::KeyPair key_;
    crypto::PeerId id_;
    std::shared_ptr<yamux::Session> session_;
};

class KadNode : public ::testing::TestWithParam<Case> {};

TEST_P(KadNode, ReadEndsAtItsLimitAndTheNodeCarriesOn) {
    test_support::TempDir dir;
    const Bytes missing_data{'n', 'o', 'b', 'o', 'd', 'y'};
    const Cid missing = Cid::v1(multiformats::Codec::raw, multiformats::Multihash::sha2_256(missing_data));
    run_async([&](asio::any_io_executor ex) -> Task<void> {
        auto node = co_await start_node(ex, dir.path() / "repo");
        auto peer = std::make_shared<BadDhtPeer>(ex, GetParam().misdeed);
        peer->start();
        auto dialled = co_await node->dial(*multiformats::Multiaddr::parse(peer->address()));
        EXPECT_TRUE(dialled) << dialled.error();

        // Long enough for the DHT to be asked, twice over.
        const auto limit = 3s;
        const auto began = std::chrono::steady_clock::now();
        auto got = co_await node->get_block(missing, limit);
        const auto took = std::chrono::steady_clock::now() - began;
        EXPECT_FALSE(got);
        if (!got) {
            EXPECT_EQ(got.error(), "timed out waiting for block " + missing.to_string());
        }
        EXPECT_LT(took, limit + 1s);
        EXPECT_GE(peer->requests, 1u);
        EXPECT_LE(peer->requests, 2u);  // one look-up: a peer is asked once

        // The connection is kept, and the node is a DHT client only.
        auto peers = co_await node->peers();
        EXPECT_EQ(peers.size(), 1u);
        EXPECT_EQ(peer->node_took_kad, std::optional<bool>(false));
        EXPECT_EQ(peer->node_lists_kad, std::optional<bool>(false));

        // And still reads what it holds.
        const Bytes mine{'m', 'i', 'n', 'e'};
        const Cid held = Cid::v1(multiformats::Codec::raw, multiformats::Multihash::sha2_256(mine));
        EXPECT_TRUE(co_await node->put_block(held, mine));
        auto block = co_await node->get_block(held, 1s);
        EXPECT_TRUE(block && *block == mine);
        peer->close();
        co_await node->stop();
    });
}

INSTANTIATE_TEST_SUITE_P(Misdeeds, KadNode,
                         ::testing::Values(Case{"Garbage", Misdeed::garbage}, Case{"Oversized", Misdeed::oversized},
                                           Case{"ThousandsOfPeers", Misdeed::thousands_of_peers},
                                           Case{"ProviderOfEverything", Misdeed::provider_of_everything},
                                           Case{"Silent", Misdeed::silent}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace p2p::test
