// A peer of our own that misbehaves at each layer: the node must neither crash nor keep what the
// peer sends that does not match, and must stay usable afterwards.
#include <test_support/process.hpp>
#include "listening_peer.hpp"
#include "run_async.hpp"
#include "yamux_frames.hpp"

#include "p2p/multiformats/varint.hpp"
#include "p2p/multistream/multistream.hpp"
#include "p2p/node/connection.hpp"
#include "p2p/node/node.hpp"
#include "p2p/protocols/bitswap/bitswap.hpp"
#include "p2p/protocols/identify/identify.hpp"
#include "p2p/transport/tcp.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "fixtures/core_support.hpp"
#include "p2p/transport/signal.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>

#include <fstream>
#include <map>

namespace p2p::test {
namespace {
using namespace std::chrono_literals;
using multiformats::Cid;
using tcp = asio::ip::tcp;

enum class Misdeed {
    none,                     // an honest peer that holds the block
    silent_after_accept,      // takes the connection and never says anything
    silent_in_handshake,      // agrees on Noise and never answers the first handshake message
    silent_in_muxer,          // completes the handshake and never answers the muxer proposal
    garbage_before_security,  // bytes that are no multistream message
    yamux_bad_version,        // a frame header with version 1
    yamux_frame_over_window,  // a data frame far larger than the receive window
    bitswap_garbage,          // a message that is no protobuf
    bitswap_oversized,        // a length prefix of 64 MiB
    bitswap_wrong_block,      // a block whose bytes do not hash to the CID it claims
    bitswap_flood,            // a want-list naming blocks many times and more blocks than we queue
    yamux_ping_flood,         // pings by the hundred thousand, read only afterwards
    yamux_unread_data,        // streams filled up to their windows with data the node cannot take
    silent_on_streams,        // takes the streams the node opens and never answers on them
    bitswap_many_streams,     // opens Bitswap streams to the node and begins a large message on each
};

struct Case {
    const char* name;
    Misdeed misdeed;
    std::string dial_error;   // empty: the dial succeeds
    bool connection_dropped;  // the node ends the connection itself
};

// Short, so that a silent peer costs the test little; the node's own default is 15 s.
constexpr auto upgrade_limit = 300ms;

Task<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Shared: its coroutines keep it alive until the connection is gone, after the test body ends.
class HostilePeer : public std::enable_shared_from_this<HostilePeer> {
public:
    HostilePeer(asio::any_io_executor ex, Misdeed m, Cid wanted, Bytes data)
        : acceptor_(asio::make_strand(ex), {asio::ip::make_address("127.0.0.1"), 0}), finished_(acceptor_.get_executor()), misdeed_(m), wanted_(std::move(wanted)),
          data_(std::move(data)),
          key_(*crypto::KeyPair::generate_ed25519()), id_(crypto::PeerId::from_public_key(key_.public_key())) {}

    std::string address() const {
        return "/ip4/127.0.0.1/tcp/" + std::to_string(acceptor_.local_endpoint().port()) + "/p2p/" + id_.to_string();
    }

    // The want-list of the flood, and a CID the node does not have, asked for once the peer has
    // counted `expected` blocks: its DONT_HAVE comes after everything queued before it.
    void flood(std::vector<Cid> wants, Cid sentinel, std::size_t expected) {
        flood_ = std::move(wants);
        sentinel_ = std::move(sentinel);
        expected_ = expected;
    }
    static constexpr std::uint32_t pings_sent = 200000;
    static constexpr std::size_t unread_per_stream = 15u << 20;

    // Waits until the misdeed's last answer is in (or `limit` has passed); whether it came.
    Task<bool> finished(std::chrono::milliseconds limit) {
        asio::steady_timer timer(acceptor_.get_executor(), limit);
        using namespace asio::experimental::awaitable_operators;
        while (!done_)
            if ((co_await (finished_.wait() || timer.async_wait(asio::as_tuple(asio::use_awaitable)))).index() == 1) break;
        co_return done_;
    }
    // How often each block came, once the sentinel's DONT_HAVE is in.
    const std::map<Cid, int>& received() const { return counts_; }
    std::size_t pongs() const { return pongs_; }
    const std::vector<std::uint32_t>& resets() const { return resets_; }

    void start(std::shared_ptr<HostilePeer> keep) {
        asio::co_spawn(acceptor_.get_executor(), run(std::move(keep)), asio::detached);
    }

    Task<void> run(std::shared_ptr<HostilePeer> keep) {
        auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        // A small receive buffer keeps what the kernel holds for a peer that does not read small.
        if (misdeed_ == Misdeed::yamux_ping_flood) socket.set_option(asio::socket_base::receive_buffer_size(8192));
        auto raw = transport::make_tcp_stream(std::move(socket));
        if (misdeed_ == Misdeed::silent_after_accept) co_return co_await drain(*raw);
        if (misdeed_ == Misdeed::garbage_before_security) {
            Bytes junk(300, 0xff);
            co_await raw->write(junk);
            co_await sleep_for(200ms);
            co_return;
        }
        std::vector<std::string> noise_ids{"/noise"};
        if (!co_await multistream::handle(*raw, noise_ids)) co_return;
        if (misdeed_ == Misdeed::silent_in_handshake) co_return co_await drain(*raw);
        auto secured = co_await noise::secure_inbound(std::move(raw), node::noise_identity(key_), node::noise_verifier());
        if (!secured) co_return;
        if (misdeed_ == Misdeed::silent_in_muxer) co_return co_await drain(*secured->stream);
        std::vector<std::string> mux_ids{"/yamux/1.0.0"};
        if (!co_await multistream::handle(*secured->stream, mux_ids)) co_return;
        if (misdeed_ == Misdeed::yamux_ping_flood) co_return co_await ping_flood(*secured->stream);
        if (misdeed_ == Misdeed::yamux_unread_data) co_return co_await unread_data(*secured->stream);
        if (misdeed_ == Misdeed::yamux_bad_version || misdeed_ == Misdeed::yamux_frame_over_window) {
            Bytes bad = misdeed_ == Misdeed::yamux_bad_version ? frame_header(1, 0, 1, 2, 4)
                                                                : frame_header(0, 0, 1, 2, 64u << 20);
            bad.resize(bad.size() + 4096, 0xab);
            co_await secured->stream->write(bad);
            // Keep the socket open: the node has to end the connection itself.
            std::array<std::uint8_t, 4096> sink{};
            while (co_await secured->stream->read_some(sink)) {
            }
            co_return;
        }
        session_ = yamux::Session::create(std::move(secured->stream), false);
        session_->start();
        if (misdeed_ == Misdeed::bitswap_flood) asio::co_spawn(acceptor_.get_executor(), send_flood(keep), asio::detached);
        if (misdeed_ == Misdeed::bitswap_many_streams)
            asio::co_spawn(acceptor_.get_executor(), open_streams(keep), asio::detached);
        for (;;) {
            auto s = co_await session_->accept_stream();
            if (!s) break;
            asio::co_spawn(acceptor_.get_executor(), serve(keep, std::move(*s)), asio::detached);
        }
    }

    void close() { acceptor_.close(); }
    const crypto::PeerId& id() const { return id_; }

private:
    // Reads and ignores everything until the node drops the connection.
    static Task<void> drain(Stream& s) {
        std::array<std::uint8_t, 4096> sink{};
        while (co_await s.read_some(sink)) {
        }
    }

    Task<void> serve([[maybe_unused]] std::shared_ptr<HostilePeer> keep, StreamPtr s) {
        if (misdeed_ == Misdeed::silent_on_streams) co_return co_await drain(*s);
        std::vector<std::string> ids{std::string(identify::protocol_id), std::string(bitswap::protocol_id)};
        if (!co_await take_stream(*s, ids, key_, "hostile")) co_return;
        if (misdeed_ == Misdeed::bitswap_flood) co_return co_await count_replies(*s);
        // Our node's want-list arrives here; the answer goes on a stream we open.
        if (!co_await read_lp(*s, bitswap::max_message)) co_return;
        auto out = co_await session_->open_stream();
        if (!out) co_return;
        std::vector<std::string> bs{std::string(bitswap::protocol_id)};
        if (!co_await multistream::select(**out, bs)) co_return;
        Bytes payload;
        if (misdeed_ == Misdeed::bitswap_garbage) {
            const Bytes junk(200, 0xfe);
            multiformats::append_varint(payload, junk.size());
            payload.insert(payload.end(), junk.begin(), junk.end());
        } else if (misdeed_ == Misdeed::bitswap_oversized) {
            multiformats::append_varint(payload, 64u << 20);
            payload.resize(payload.size() + 4096, 0x11);
        } else {
            bitswap::Message m;
            m.blocks.push_back({wanted_, misdeed_ == Misdeed::none ? data_ : Bytes{'n', 'o', 't', ' ', 'i', 't'}});
            const Bytes body = bitswap::encode(m);
            multiformats::append_varint(payload, body.size());
            payload.insert(payload.end(), body.begin(), body.end());
        }
        co_await (*out)->write(payload);
        std::array<std::uint8_t, 1024> sink{};
        while (co_await (*out)->read_some(sink)) {
        }
    }

    Task<void> ping_flood(Stream& s) {
        Bytes out;
        for (std::uint32_t i = 0; i < pings_sent; ++i) {
            const Bytes ping = frame_header(0, 2, 1, 0, i);
            out.insert(out.end(), ping.begin(), ping.end());
        }
        // Opening a stream last: its acknowledgement follows every answer the node kept.
        const Bytes open = frame_header(0, 1, 1, 2, 0);
        out.insert(out.end(), open.begin(), open.end());
        if (!co_await s.write(out)) co_return;
        const bool seen = co_await read_frames(s, [&](std::uint8_t type, std::uint16_t flags, std::uint32_t id, std::uint32_t) {
            if (type == 2 && (flags & 2)) ++pongs_;
            return type == 1 && (flags & 2) && id == 2;
        });
        if (seen) done_ = true;
        finished_.notify();
        co_await drain(s);
    }

    // Four streams that ask for ping and send 15 MiB each; the node answers only as far as our
    // window for each stream lets it (we never grant more), so the rest stays unread there.
    Task<void> unread_data(Stream& s) {
        static constexpr std::uint32_t ids[] = {2, 4, 6, 8};  // the listener's are even
        for (std::uint32_t id : ids) {
            Bytes lines;
            for (std::string_view line : {"/multistream/1.0.0\n", "/ipfs/ping/1.0.0\n"}) {
                multiformats::append_varint(lines, line.size());
                lines.insert(lines.end(), line.begin(), line.end());
            }
            Bytes out = frame_header(0, 0, 1, id, std::uint32_t(lines.size()));
            out.insert(out.end(), lines.begin(), lines.end());
            for (std::size_t sent = 0; sent < unread_per_stream; sent += 65536) {
                const Bytes h = frame_header(0, 0, 0, id, 65536);
                out.insert(out.end(), h.begin(), h.end());
                out.resize(out.size() + 65536, 0x42);
            }
            if (!co_await s.write(out)) co_return;
        }
        const Bytes ping = frame_header(0, 2, 1, 0, 77);
        if (!co_await s.write(ping)) co_return;
        const bool seen = co_await read_frames(s, [&](std::uint8_t type, std::uint16_t flags, std::uint32_t id, std::uint32_t length) {
            if ((flags & 8) && std::ranges::find(ids, id) != std::end(ids)) resets_.push_back(id);
            return type == 2 && (flags & 2) && length == 77;
        });
        if (seen) done_ = true;
        finished_.notify();
        co_await drain(s);
    }

    // Six streams, each with the first KiB of a 4 MiB message; then, once a ping has come back
    // (so every reset the node sent before it is in), which of them still take bytes.
    Task<void> open_streams([[maybe_unused]] std::shared_ptr<HostilePeer> keep) {
        std::vector<StreamPtr> streams;
        std::vector<bool> refused;
        for (std::uint32_t i = 0; i < 6; ++i) {
            auto s = co_await session_->open_stream();
            if (!s) co_return;
            std::vector<std::string> bs{std::string(bitswap::protocol_id)};
            if (!co_await multistream::select(**s, bs)) co_return;
            Bytes start;
            multiformats::append_varint(start, 4u << 20);
            start.resize(start.size() + 1024, 0x0a);
            // A reset that is already in shows here, a later one below.
            refused.push_back(!co_await (*s)->write(start));
            streams.push_back(std::move(*s));
        }
        if (!co_await session_->ping()) co_return;
        const Bytes more(1, 0x0a);
        for (std::uint32_t i = 0; i < streams.size(); ++i)
            if (refused[i] || !co_await streams[i]->write(more)) resets_.push_back(i);
        done_ = true;
        finished_.notify();
        kept_ = std::move(streams);
    }

    Task<void> send_flood([[maybe_unused]] std::shared_ptr<HostilePeer> keep) {
        auto out = co_await session_->open_stream();
        if (!out) co_return;
        std::vector<std::string> bs{std::string(bitswap::protocol_id)};
        if (!co_await multistream::select(**out, bs)) co_return;
        bitswap::Message m;
        for (const auto& cid : flood_) m.wants.push_back({cid, false, false, false, 1});
        if (!co_await write_lp(**out, bitswap::encode(m))) co_return;
        flood_out_ = std::move(*out);
    }

    Task<void> count_replies(Stream& s) {
        std::size_t blocks = 0;
        bool asked = false;
        while (!done_) {
            auto raw = co_await read_lp(s, bitswap::max_message);
            if (!raw) break;
            auto m = bitswap::decode(*raw);
            if (!m) break;
            for (const auto& b : m->blocks) ++counts_[b.cid];
            blocks += m->blocks.size();
            for (const auto& p : m->presences) done_ = done_ || (p.cid == sentinel_ && !p.have);
            if (!asked && blocks >= expected_ && flood_out_) {
                asked = true;
                bitswap::Message ask;
                ask.wants.push_back({sentinel_, false, true, true, 1});
                co_await write_lp(*flood_out_, bitswap::encode(ask));
            }
        }
        done_ = true;
        finished_.notify();
    }

    tcp::acceptor acceptor_;
    Signal finished_;
    std::vector<Cid> flood_;
    Cid sentinel_ = *Cid::parse("bafkqaaa");
    std::size_t expected_ = 0;
    StreamPtr flood_out_;
    std::vector<StreamPtr> kept_;
    std::map<Cid, int> counts_;
    std::size_t pongs_ = 0;
    std::vector<std::uint32_t> resets_;
    bool done_ = false;
    Misdeed misdeed_;
    Cid wanted_;
    Bytes data_;
    crypto::KeyPair key_;
    crypto::PeerId id_;
    std::shared_ptr<yamux::Session> session_;
};

// The node, after whatever came before, still gets a block from an honest peer.
Task<void> expect_honest_peer_serves(asio::any_io_executor ex, node::Node& node, Cid wanted, Bytes data) {
    auto honest = std::make_shared<HostilePeer>(ex, Misdeed::none, wanted, data);
    honest->start(honest);
    auto reached = co_await node.dial(*multiformats::Multiaddr::parse(honest->address()));
    EXPECT_TRUE(reached) << reached.error();
    auto got = co_await node.get_block(wanted, 5s);
    EXPECT_TRUE(got && *got == data) << (got ? "other bytes" : got.error());
    honest->close();
}

Cid raw_cid(const Bytes& data) { return Cid::v1(multiformats::Codec::raw, multiformats::Multihash::sha2_256(data)); }

// A node in a fresh repository that meets hostile peers: whatever they did, it must afterwards
// still get `honest` (a block and its CID) from an honest peer, and stop.
class HostileTest {
protected:
    template <class Body>
    void with_node(const Cid& honest_cid, const Bytes& honest, Body body, node::Options options = {}) {
        run_async([&](asio::any_io_executor ex) -> Task<void> {
            options.repo = dir.path() / "repo";
            auto started = co_await node::Node::start(ex, std::move(options));
            EXPECT_TRUE(started) << started.error();
            if (!started) co_return;
            auto node = *started;
            co_await body(ex, *node);
            co_await expect_honest_peer_serves(ex, *node, honest_cid, honest);
            for (const auto& peer : peers_) peer->close();
            co_await node->stop();
        });
    }
    // Starts `peer` and dials it; the dial's error text, empty when it succeeded. The peer is
    // closed at the end.
    Task<std::string> dial(node::Node& node, std::shared_ptr<HostilePeer> peer) {
        peer->start(peer);
        peers_.push_back(peer);
        auto dialled = co_await node.dial(*multiformats::Multiaddr::parse(peer->address()));
        co_return dialled ? std::string() : dialled.error();
    }

    test_support::TempDir dir;

private:
    std::vector<std::shared_ptr<HostilePeer>> peers_;
};

class Hostile : public HostileTest, public ::testing::TestWithParam<Case> {};

TEST_P(Hostile, NodeSurvivesAndKeepsNothingBad) {
    const Bytes real{'t', 'h', 'e', ' ', 'r', 'e', 'a', 'l', ' ', 'b', 'l', 'o', 'c', 'k'};
    const Cid wanted = *Cid::create(0, multiformats::Codec::dag_pb, multiformats::Multihash::sha2_256(real));
    node::Options options;
    options.upgrade_timeout = upgrade_limit;
    with_node(wanted, real, [&](asio::any_io_executor ex, node::Node& node) -> Task<void> {
        auto peer = std::make_shared<HostilePeer>(ex, GetParam().misdeed, wanted, real);
        const std::string dial_error = co_await dial(node, peer);
        EXPECT_EQ(dial_error, GetParam().dial_error);
        auto path = multiformats::IpfsPath::parse(wanted.to_string());
        auto reader = co_await node.read(std::move(*path), 500ms);
        EXPECT_FALSE(reader);
        if (!reader) {
            EXPECT_EQ(reader.error(), "timed out waiting for block " + wanted.to_string());
        }
        if (GetParam().connection_dropped) {
            auto peers = co_await node.peers();
            EXPECT_TRUE(peers.empty());
        }
        if (dial_error.empty()) {
            // A ping needs the peer to agree on a stream: it ends, one way or another.
            auto rtt = co_await node.ping(peer->id());
            if (GetParam().misdeed == Misdeed::silent_on_streams) {
                EXPECT_EQ(rtt ? std::string() : rtt.error(), "ping: Connection timed out");
            }
        }
        auto has = co_await node.has_block(wanted);
        EXPECT_TRUE(has && !*has);
        // The node still works: what it adds it can read back.
        std::ofstream(dir.path() / "ok.txt") << "still fine";
        auto added = co_await node.add_file(dir.path() / "ok.txt", {});
        EXPECT_TRUE(added) << added.error();
        if (added) {
            auto block = co_await node.get_block(added->root, 1s);
            EXPECT_TRUE(block) << block.error();
        }
    }, std::move(options));
}

INSTANTIATE_TEST_SUITE_P(Misdeeds, Hostile,
                         ::testing::Values(Case{"SilentAfterAccept", Misdeed::silent_after_accept,
                                                "security negotiation: timed out after 300 ms", true},
                                           Case{"SilentInHandshake", Misdeed::silent_in_handshake,
                                                "noise handshake: timed out after 300 ms", true},
                                           Case{"SilentInMuxer", Misdeed::silent_in_muxer,
                                                "muxer negotiation: timed out after 300 ms", true},
                                           Case{"SilentOnStreams", Misdeed::silent_on_streams, "", false},
                                           Case{"GarbageBeforeSecurity", Misdeed::garbage_before_security,
                                                "security negotiation: invalid length prefix", true},
                                           Case{"YamuxBadVersion", Misdeed::yamux_bad_version, "", true},
                                           Case{"YamuxFrameOverWindow", Misdeed::yamux_frame_over_window, "", true},
                                           Case{"BitswapGarbage", Misdeed::bitswap_garbage, "", false},
                                           Case{"BitswapOversized", Misdeed::bitswap_oversized, "", false},
                                           Case{"BitswapWrongBlock", Misdeed::bitswap_wrong_block, "", false}),
                         [](const auto& info) { return std::string(info.param.name); });

class HostileBitswap : public HostileTest, public ::testing::Test {};

// One want-list that names a block 8,000 times and 1,100 other blocks: the block goes out once, and
// no more than the 1,024 requests that the node queues for one peer are answered.
TEST_F(HostileBitswap, AnswersEachBlockOnceAndQueuesABoundedNumber) {
    const Bytes real{'a', 'f', 't', 'e', 'r'};
    with_node(raw_cid(real), real, [&](asio::any_io_executor ex, node::Node& node) -> Task<void> {
        auto put = [&](Bytes data) -> Task<Cid> {
            const Cid cid = raw_cid(data);
            EXPECT_TRUE(co_await node.put_block(cid, std::move(data)));
            co_return cid;
        };
        const Cid popular = co_await put(Bytes(4096, 0x5a));
        std::vector<Cid> wants(8000, popular);
        for (std::uint32_t i = 0; i < 1100; ++i) wants.push_back(co_await put(testing::pattern_bytes(64, i + 1)));
        const Cid missing = raw_cid(Bytes{1, 2, 3});

        auto peer = std::make_shared<HostilePeer>(ex, Misdeed::bitswap_flood, missing, Bytes{});
        peer->flood(wants, missing, 1024);
        EXPECT_EQ(co_await dial(node, peer), "");
        EXPECT_TRUE(co_await peer->finished(20s));
        const auto counts = peer->received();
        std::size_t total = 0;
        for (const auto& [cid, n] : counts) {
            EXPECT_EQ(n, 1) << cid.to_string();
            total += std::size_t(n);
        }
        EXPECT_EQ(total, 1024u);
        EXPECT_TRUE(counts.contains(popular));
    });
}

// Each stream a peer sends Bitswap messages on may hold a message of up to 8 MiB while it arrives:
// the node takes four such streams from one peer and resets the others.
TEST_F(HostileBitswap, TakesMessagesOnFourStreamsOfAPeer) {
    const Bytes real{'f', 'o', 'u', 'r'};
    with_node(raw_cid(real), real, [&](asio::any_io_executor ex, node::Node& node) -> Task<void> {
        auto peer = std::make_shared<HostilePeer>(ex, Misdeed::bitswap_many_streams, *Cid::parse("bafkqaaa"), Bytes{});
        EXPECT_EQ(co_await dial(node, peer), "");
        EXPECT_TRUE(co_await peer->finished(20s));
        EXPECT_EQ(peer->resets(), (std::vector<std::uint32_t>{4, 5}));
    });
}

class HostileYamux : public HostileTest, public ::testing::Test {};

// A peer that makes the node answer pings, and one that fills streams it never lets the node
// answer: the node keeps at most 32 answers and 32 MiB of unread data for one connection, and
// carries on.
TEST_F(HostileYamux, BoundsWhatAPeerThatDoesNotReadMakesTheNodeHold) {
    const Bytes real{'s', 't', 'i', 'l', 'l'};
    with_node(raw_cid(real), real, [&](asio::any_io_executor ex, node::Node& node) -> Task<void> {
        const Cid none = *Cid::parse("bafkqaaa");
        auto pinger = std::make_shared<HostilePeer>(ex, Misdeed::yamux_ping_flood, none, Bytes{});
        EXPECT_EQ(co_await dial(node, pinger), "");
        EXPECT_TRUE(co_await pinger->finished(20s));
        // What the kernel buffers was answered; the rest was dropped, not queued.
        EXPECT_GT(pinger->pongs(), 0u);
        EXPECT_LT(pinger->pongs(), HostilePeer::pings_sent / 4) << pinger->pongs() << " answers";

        auto filler = std::make_shared<HostilePeer>(ex, Misdeed::yamux_unread_data, none, Bytes{});
        EXPECT_EQ(co_await dial(node, filler), "");
        EXPECT_TRUE(co_await filler->finished(20s));
        // Two streams' 30 MiB fit within the bound; the third and fourth pass it.
        EXPECT_EQ(filler->resets(), (std::vector<std::uint32_t>{6, 8}));
    });
}

}  // namespace
}  // namespace p2p::test
