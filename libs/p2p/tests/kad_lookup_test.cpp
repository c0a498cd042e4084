// Iterative lookups against a network of DHT peers played by the test over loopback TCP streams:
// honest peers answer from what they know, hostile ones misbehave in the ways a client meets.
#include "loopback.hpp"
#include "run_async.hpp"

#include "p2p/multiformats/varint.hpp"
#include "p2p/protocols/kad/dht.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

namespace p2p::test {
namespace {
using namespace std::chrono_literals;
using kad::PeerRecord;
using multiformats::Multiaddr;
using multiformats::Multihash;

enum class Behaviour {
    honest,                 // the k nearest peers it knows, and the providers it knows of
    garbage,                // bytes that are no protobuf
    oversized,              // a length prefix far past the message limit
    thousands_of_peers,     // 4,000 closer peers nobody can reach
    provider_of_everything, // itself as provider of every key, and no closer peers
    silent,                 // reads the request and never answers
    endless,                // 20 new reachable peers each time, each of them endless too
};

crypto::PeerId make_id(std::uint32_t n) {
    const Bytes seed{std::uint8_t(n), std::uint8_t(n >> 8), std::uint8_t(n >> 16), std::uint8_t(n >> 24)};
    return *crypto::PeerId::from_multihash(Multihash::sha2_256(seed));
}

Task<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

struct SimPeer {
    Behaviour behaviour = Behaviour::honest;
    std::vector<crypto::PeerId> knows;
    std::map<Bytes, std::vector<crypto::PeerId>> providers;  // by multihash bytes
};

// The network: which peers exist, who is connected, and what the DHT asked of it.
class Network {
public:
    explicit Network(asio::any_io_executor ex) : ex_(std::move(ex)) {}

    crypto::PeerId add(SimPeer p) {
        const auto id = make_id(next_++);
        peers_[id] = std::move(p);
        return id;
    }
    SimPeer& operator[](const crypto::PeerId& id) { return peers_.at(id); }
    PeerRecord record(const crypto::PeerId& id) const { return {id, {address(id)}}; }
    void connect(const crypto::PeerId& id) { connected_.insert(id); }

    kad::Host host() {
        return {[this](crypto::PeerId peer, std::string protocol) { return open(std::move(peer), std::move(protocol)); },
                [this](Multiaddr a, kad::DialPurpose purpose) { return dial(std::move(a), purpose); },
                [this](const crypto::PeerId& p) {
                    // Given back once for each request dial, never more.
                    EXPECT_GT(leases[p], 0u) << p.to_string();
                    if (leases[p] > 0) --leases[p];
                },
                [this](const crypto::PeerId& p) { return connected_.contains(p); }};
    }

    // Request dials not given back yet.
    std::size_t open_leases() const {
        std::size_t n = 0;
        for (const auto& [p, k] : leases) n += k;
        return n;
    }

    std::size_t most_at_once = 0;  // requests being answered at the same time
    std::vector<crypto::PeerId> dialled;
    std::vector<crypto::PeerId> provider_dials;
    std::vector<crypto::PeerId> asked;
    std::map<crypto::PeerId, std::size_t> leases;

private:
    static Multiaddr address(const crypto::PeerId&) { return *Multiaddr::parse("/ip4/127.0.0.1/tcp/9"); }

    Task<Result<StreamPtr>> open(crypto::PeerId peer, std::string protocol) {
        EXPECT_EQ(protocol, kad::protocol_id);
        if (!connected_.contains(peer)) co_return std::unexpected(make_error_code(asio::error::not_connected));
        auto [ours, theirs] = co_await loopback_pair(ex_);
        asio::co_spawn(ex_, serve(peer, std::move(theirs)), asio::detached);
        co_return std::move(ours);
    }

    Task<Result<void>> dial(Multiaddr a, kad::DialPurpose purpose) {
        auto hash = a.peer();
        EXPECT_TRUE(hash);
        auto id = *crypto::PeerId::from_multihash(*hash);
        dialled.push_back(id);
        if (purpose == kad::DialPurpose::provider) provider_dials.push_back(id);
        if (!peers_.contains(id)) co_return std::unexpected(make_error_code(asio::error::connection_refused));
        connected_.insert(id);
        if (purpose == kad::DialPurpose::request) ++leases[id];
        co_return Result<void>{};
    }

    Task<void> serve(crypto::PeerId self, StreamPtr s) {
        auto request = co_await read_lp(*s, kad::max_message);
        if (!request) co_return;
        auto m = kad::decode(*request);
        EXPECT_TRUE(m);
        if (!m) co_return;
        asked.push_back(self);
        // Counted until the answer is written: the client may start its next request as soon as it
        // has read one, before this end has seen it drop the stream.
        ++at_once_;
        most_at_once = std::max(most_at_once, at_once_);
        struct Leave {
            std::size_t* n;
            void now() {
                if (n) --*n, n = nullptr;
            }
            ~Leave() { now(); }
        } leave{&at_once_};
        // A little latency, so that requests overlap.
        co_await sleep_for(5ms);
        const SimPeer& me = peers_.at(self);
        kad::Message answer;
        answer.type = m->type;
        answer.key = m->key;
        Bytes out;
        switch (me.behaviour) {
            case Behaviour::honest: {
                const auto target = kad::key_of(m->key);
                auto known = me.knows;
                std::ranges::sort(known, {}, [&](const crypto::PeerId& p) { return kad::distance(target, kad::key_of(p.bytes())); });
                if (known.size() > kad::bucket_size) known.erase(known.begin() + kad::bucket_size, known.end());
                for (const auto& p : known) answer.closer_peers.push_back(record(p));
                if (auto it = me.providers.find(m->key); it != me.providers.end())
                    for (const auto& p : it->second) answer.provider_peers.push_back(record(p));
                out = kad::encode(answer);
                break;
            }
            case Behaviour::provider_of_everything:
                answer.provider_peers.push_back(record(self));
                out = kad::encode(answer);
                break;
            case Behaviour::thousands_of_peers:
                for (std::uint32_t i = 0; i < 4000; ++i) answer.closer_peers.push_back(record(make_id(900000 + i)));
                out = kad::encode(answer);
                break;
            case Behaviour::endless: {
                // Each nearer to the key than this peer, so that the lookup never settles.
                const auto target = kad::key_of(m->key);
                const auto mine = kad::distance(target, kad::key_of(self.bytes()));
                while (answer.closer_peers.size() < kad::bucket_size) {
                    const auto id = make_id(next_++);
                    if (kad::distance(target, kad::key_of(id.bytes())) >= mine) continue;
                    peers_[id] = {Behaviour::endless, {}, {}};
                    answer.closer_peers.push_back(record(id));
                }
                out = kad::encode(answer);
                break;
            }
            case Behaviour::garbage:
                out.assign(300, 0xee);
                break;
            case Behaviour::oversized:
                out.assign(64 * 1024, 0x11);
                multiformats::append_varint(out, 0);  // unused: the prefix below decides
                break;
            case Behaviour::silent: {
                std::array<std::uint8_t, 256> sink{};
                while (co_await s->read_some(sink)) {
                }
                co_return;
            }
        }
        if (me.behaviour == Behaviour::oversized) {
            Bytes prefix;
            multiformats::append_varint(prefix, 64u << 20);
            prefix.insert(prefix.end(), out.begin(), out.end());
            co_await s->write(prefix);
        } else {
            co_await write_lp(*s, out);
        }
        leave.now();
        co_await s->close();
        std::array<std::uint8_t, 256> sink{};
        while (co_await s->read_some(sink)) {
        }
    }

    asio::any_io_executor ex_;
    std::map<crypto::PeerId, SimPeer> peers_;
    std::set<crypto::PeerId> connected_;
    std::uint32_t next_ = 1;
    std::size_t at_once_ = 0;
};

// Each honest peer knows its 6 nearest and 6 others: a ring with shortcuts, as a DHT's tables are.
std::vector<crypto::PeerId> honest_network(Network& net, std::size_t n) {
    std::vector<crypto::PeerId> ids;
    for (std::size_t i = 0; i < n; ++i) ids.push_back(net.add({}));
    for (std::size_t i = 0; i < n; ++i) {
        const auto own = kad::key_of(ids[i].bytes());
        auto others = ids;
        std::erase(others, ids[i]);
        std::ranges::sort(others, {}, [&](const crypto::PeerId& p) { return kad::distance(own, kad::key_of(p.bytes())); });
        auto& knows = net[ids[i]].knows;
        knows.assign(others.begin(), others.begin() + 6);
        for (std::size_t j = 0; j < 6; ++j) knows.push_back(others[others.size() - 1 - j * 7]);
    }
    return ids;
}

const crypto::PeerId self_id = make_id(0xfffffff0);

kad::Limits short_limits() {
    kad::Limits l;
    l.request = 300ms;
    l.lookup = 3s;
    return l;
}

TEST(KadLookup, FindNodeSettlesOnTheKNearestWithAtMostAlphaInFlight) {
    run_on_strand([&](asio::any_io_executor ex) -> Task<void> {
        Network net(ex);
        const auto ids = honest_network(net, 80);
        auto dht = kad::Dht::create(ex, self_id, net.host(), short_limits());
        // We know three peers, as a client that has dialled a few does.
        for (std::size_t i : {0u, 1u, 2u}) {
            net.connect(ids[i]);
            dht->add_peer(net.record(ids[i]));
        }
        const Bytes key = make_id(424242).bytes();
        const auto target = kad::key_of(key);
        auto truth = ids;
        std::ranges::sort(truth, {}, [&](const crypto::PeerId& p) { return kad::distance(target, kad::key_of(p.bytes())); });
        truth.erase(truth.begin() + kad::bucket_size, truth.end());

        auto found = co_await dht->find_node(key);
        EXPECT_FALSE(found.refused);
        EXPECT_EQ(found.closest.size(), kad::bucket_size);
        for (std::size_t i = 0; i < std::min(truth.size(), found.closest.size()); ++i) EXPECT_EQ(found.closest[i].id, truth[i]) << i;
        EXPECT_LE(net.most_at_once, kad::concurrency);
        EXPECT_EQ(net.most_at_once, kad::concurrency);
        EXPECT_LT(found.asked, ids.size());
        // The peers that answered are in the table for the next lookup, unless their bucket had
        // filled first (which of them came first depends on the order the answers arrived).
        const auto self_key = kad::key_of(self_id.bytes());
        const auto bucket_of = [&](const crypto::PeerId& p) { return kad::common_prefix_length(self_key, kad::key_of(p.bytes())); };
        for (const auto& p : truth) {
            const auto in_bucket = std::ranges::count_if(ids, [&](const crypto::PeerId& q) {
                return bucket_of(q) == bucket_of(p) && dht->table().contains(q);
            });
            EXPECT_TRUE(dht->table().contains(p) || in_bucket == std::ptrdiff_t(kad::bucket_size))
                << "bucket " << bucket_of(p) << " holds " << in_bucket;
        }
    });
}

// Peers sorted by their distance to the key, nearest first.
std::vector<crypto::PeerId> by_distance(std::vector<crypto::PeerId> ids, ByteView key) {
    const auto target = kad::key_of(key);
    std::ranges::sort(ids, {}, [&](const crypto::PeerId& p) { return kad::distance(target, kad::key_of(p.bytes())); });
    return ids;
}

const Multihash file_hash = Multihash::sha2_256(as_bytes("the file"));

// An honest network in which the peer nearest the file's key holds the record of a far provider.
struct ProviderNetwork {
    std::vector<crypto::PeerId> ids;  // nearest to the key first
    crypto::PeerId provider;
    crypto::PeerId seed;  // the one peer we know, neither of those
};
ProviderNetwork provider_network(Network& net, std::size_t n) {
    auto ids = by_distance(honest_network(net, n), file_hash.bytes());
    ProviderNetwork out{ids, ids.back(), ids[ids.size() / 2]};
    net[out.ids[0]].providers[file_hash.bytes()] = {out.provider};
    return out;
}

TEST(KadLookup, GetProvidersFindsAFarProviderThroughTheNearestPeerAndDialsIt) {
    run_on_strand([&](asio::any_io_executor ex) -> Task<void> {
        Network net(ex);
        const auto world = provider_network(net, 60);
        auto dht = kad::Dht::create(ex, self_id, net.host(), short_limits());
        net.connect(world.seed);
        dht->add_peer(net.record(world.seed));
        auto found = co_await dht->connect_providers(file_hash);
        EXPECT_EQ(found.providers.size(), 1u);
        EXPECT_TRUE(!found.providers.empty() && found.providers[0].id == world.provider);
        EXPECT_EQ(std::ranges::count(net.dialled, world.provider), 1);
        EXPECT_EQ(net.provider_dials, std::vector<crypto::PeerId>{world.provider});
        EXPECT_TRUE(std::ranges::find(net.asked, world.ids[0]) != net.asked.end());
        // Every peer dialled to be asked was given back once the lookup was done with it.
        EXPECT_EQ(net.open_leases(), 0u);

        // The same key asked again while it is being looked up is refused, not looked up twice.
        using namespace asio::experimental::awaitable_operators;
        auto [a, b] = co_await (dht->get_providers(file_hash) && dht->get_providers(file_hash));
        EXPECT_FALSE(a.refused);
        EXPECT_TRUE(b.refused);
        EXPECT_EQ(a.providers.size(), 1u);
    });
}

struct HostileCase {
    const char* name;
    Behaviour behaviour;
    bool stays_in_table;  // it answered, so it is kept
};

class KadHostile : public ::testing::TestWithParam<HostileCase> {};

// One peer we know misbehaves, another is honest: the lookup still finds the provider, within its
// limits, and drops the misbehaving peer from the table if it gave no answer.
TEST_P(KadHostile, LookupFindsTheProviderAndStaysWithinItsLimits) {
    run_on_strand([&](asio::any_io_executor ex) -> Task<void> {
        Network net(ex);
        const auto world = provider_network(net, 40);
        const auto hostile = net.add({GetParam().behaviour, {}, {}});
        const auto limits = short_limits();
        auto dht = kad::Dht::create(ex, self_id, net.host(), limits);
        for (const auto& p : {hostile, world.seed}) {
            net.connect(p);
            dht->add_peer(net.record(p));
        }
        const auto began = std::chrono::steady_clock::now();
        auto found = co_await dht->connect_providers(file_hash);
        const auto took = std::chrono::steady_clock::now() - began;
        EXPECT_LT(took, limits.lookup + limits.request);
        auto provider = std::ranges::find(found.providers, world.provider, &PeerRecord::id);
        EXPECT_NE(provider, found.providers.end());
        EXPECT_EQ(std::ranges::count(net.dialled, world.provider), 1);
        EXPECT_LE(found.asked, limits.peers_asked);
        EXPECT_LE(net.dialled.size(), limits.peers_asked + limits.provider_dials);
        EXPECT_EQ(dht->table().contains(hostile), GetParam().stays_in_table);
        EXPECT_EQ(net.open_leases(), 0u);
        if (GetParam().behaviour == Behaviour::provider_of_everything) {
            // It is taken at its word, but as it is connected already nothing is dialled for it.
            EXPECT_NE(std::ranges::find(found.providers, hostile, &PeerRecord::id), found.providers.end());
            EXPECT_EQ(std::ranges::count(net.dialled, hostile), 0);
        }
        if (GetParam().behaviour == Behaviour::thousands_of_peers) {
            std::size_t unknown = 0;
            for (const auto& d : net.dialled) unknown += std::ranges::find(world.ids, d) == world.ids.end();
            EXPECT_LE(unknown, kad::max_peers_per_answer);
        }
    });
}

INSTANTIATE_TEST_SUITE_P(Misdeeds, KadHostile,
                         ::testing::Values(HostileCase{"Garbage", Behaviour::garbage, false},
                                           HostileCase{"Oversized", Behaviour::oversized, false},
                                           HostileCase{"ThousandsOfPeers", Behaviour::thousands_of_peers, true},
                                           HostileCase{"ProviderOfEverything", Behaviour::provider_of_everything, true},
                                           HostileCase{"Silent", Behaviour::silent, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Peers that always know 20 new, reachable, nearer peers: the lookup asks its limit of
// peers and ends without a result.
TEST(KadLookup, EndlessPeersEndAtThePeersAskedLimit) {
    run_on_strand([&](asio::any_io_executor ex) -> Task<void> {
        Network net(ex);
        auto limits = short_limits();
        limits.lookup = 60s;  // the number of peers asked ends it
        limits.peers_asked = 9;  // each round makes nearer ids some 16 times harder to find
        auto dht = kad::Dht::create(ex, self_id, net.host(), limits);
        const auto first = net.add({Behaviour::endless, {}, {}});
        net.connect(first);
        dht->add_peer(net.record(first));
        auto found = co_await dht->get_providers(file_hash);
        EXPECT_FALSE(found.refused);
        EXPECT_TRUE(found.providers.empty());
        EXPECT_EQ(found.asked, limits.peers_asked);
        EXPECT_EQ(net.asked.size(), limits.peers_asked);
        EXPECT_EQ(net.open_leases(), 0u);
    });
}

// Silent peers hold every lookup for its request limit: a fifth lookup at that time is refused,
// and once they have ended lookups are taken again.
TEST(KadLookup, RefusesLookupsPastTheLimitAtOnce) {
    run_on_strand([&](asio::any_io_executor ex) -> Task<void> {
        Network net(ex);
        const auto limits = short_limits();
        auto dht = kad::Dht::create(ex, self_id, net.host(), limits);
        const auto silent = net.add({Behaviour::silent, {}, {}});
        net.connect(silent);
        dht->add_peer(net.record(silent));
        auto key = [](int i) { return Multihash::sha2_256(Bytes{std::uint8_t(i)}); };
        using namespace asio::experimental::awaitable_operators;
        auto [a, b, c, d, e] = co_await (dht->get_providers(key(1)) && dht->get_providers(key(2)) &&
                                         dht->get_providers(key(3)) && dht->get_providers(key(4)) &&
                                         dht->get_providers(key(5)));
        EXPECT_EQ(limits.lookups, 4u);
        for (const auto* r : {&a, &b, &c, &d}) EXPECT_FALSE(r->refused);
        EXPECT_TRUE(e.refused);
        dht->add_peer(net.record(silent));
        auto later = co_await dht->get_providers(key(6));
        EXPECT_FALSE(later.refused);
        EXPECT_EQ(later.asked, 1u);
    });
}

}  // namespace
}  // namespace p2p::test
