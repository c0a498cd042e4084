// The DHT's wire messages and its routing table.
#include "p2p/protocols/kad/message.hpp"
#include "p2p/protocols/kad/routing_table.hpp"

#include "p2p/multiformats/varint.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace p2p::test {
namespace {
using kad::PeerRecord;
using multiformats::Multiaddr;

// Only the low three bytes of n reach the seed, the fourth being fixed, so ids are distinct for n
// below 2^24; 0x1000000 would give the same peer as 0. The ids are hashes, so they scatter over
// the keyspace yet are the same on each run.
crypto::PeerId peer_n(std::uint32_t n) {
    const Bytes seed{std::uint8_t(n), std::uint8_t(n >> 8), std::uint8_t(n >> 16), 0x6b};
    return *crypto::PeerId::from_multihash(multiformats::Multihash::sha2_256(seed));
}

// The port is 1000 + n and must fit 16 bits, so n may go up to 64535; past that there is no valid
// address to dereference.
Multiaddr addr_n(std::uint32_t n) { return *Multiaddr::parse("/ip4/10.0.0.1/tcp/" + std::to_string(1000 + n)); }

// Protobuf by hand, for the inputs our encoder would never write.
void field(Bytes& out, std::uint32_t number, ByteView value) {
    // A protobuf tag is the field number shifted left by three, or'ed with the wire type; 2 means
    // length-delimited. Field 8 gives 8 << 3 | 2 = 66.
    multiformats::append_varint(out, std::uint64_t(number) << 3 | 2);
    multiformats::append_varint(out, value.size());
    out.insert(out.end(), value.begin(), value.end());
}
// Builds the nested peer message: the id in field 1, then one field 2 per address. Nothing is
// checked, so a caller can put in bytes that are no id or no address.
Bytes peer_entry(ByteView id, const std::vector<Bytes>& addrs) {
    Bytes p;
    field(p, 1, id);
    for (const auto& a : addrs) field(p, 2, a);
    return p;
}

TEST(KadMessage, RoundTripKeepsTypeKeyAndBothPeerLists) {
    kad::Message m;
    m.type = kad::MessageType::get_providers;
    m.key = multiformats::Multihash::sha2_256(as_bytes("content")).bytes();
    // The second peer has no addresses, to show that an empty list survives the round trip.
    m.closer_peers = {{peer_n(1), {addr_n(1), addr_n(2)}}, {peer_n(2), {}}};
    m.provider_peers = {{peer_n(3), {*Multiaddr::parse("/ip6/::1/tcp/4001/ws")}}};
    auto back = kad::decode(kad::encode(m));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->type, m.type);
    EXPECT_EQ(back->key, m.key);
    // The size is asserted, not just expected, because the lines below index into the list.
    ASSERT_EQ(back->closer_peers.size(), 2u);
    EXPECT_EQ(back->closer_peers[0].id, peer_n(1));
    EXPECT_EQ(back->closer_peers[0].addrs, m.closer_peers[0].addrs);
    EXPECT_TRUE(back->closer_peers[1].addrs.empty());
    ASSERT_EQ(back->provider_peers.size(), 1u);
    EXPECT_EQ(back->provider_peers[0].addrs, m.provider_peers[0].addrs);
}

TEST(KadMessage, DecodingKeepsWithinTheLimitsAndDropsWhatIsNoPeer) {
    struct Case {
        const char* name;
        std::size_t peers;           // closer peers sent, each valid
        std::size_t addrs;           // addresses of the first peer
        bool bad_id_first;           // a first peer whose id is no multihash
        bool bad_addr_first;         // a first address that is no multiaddr
        std::size_t expect_peers;
        std::size_t expect_addrs;    // of the first kept peer
    };
    const Case cases[] = {
        {"within limits", 5, 3, false, false, 5, 3},
        {"thousands of peers", 5000, 1, false, false, kad::max_peers_per_answer, 1},
        {"a peer with many addresses", 1, 500, false, false, 1, kad::max_addrs_per_peer},
        {"a bad id is skipped", 3, 2, true, false, 3, 2},
        {"a bad address is skipped", 2, 3, false, true, 2, 3},
    };
    for (const auto& c : cases) {
        Bytes msg;
        // No type field is written, so decoding must also accept a message without one.
        field(msg, 2, as_bytes("key"));
        // The bad entry comes on top of the c.peers valid ones and ahead of them: with 3 peers, 4
        // are sent and 3 kept. Finding peer_n(0) in front then shows that decoding went on past
        // it.
        if (c.bad_id_first) field(msg, 8, peer_entry(as_bytes("not a multihash"), {addr_n(0).to_bytes()}));
        for (std::size_t i = 0; i < c.peers; ++i) {
            std::vector<Bytes> addrs;
            if (i == 0 && c.bad_addr_first) addrs.push_back(Bytes{0xff, 0xff, 0xff});
            // Only the first peer gets c.addrs addresses, the others one each. A bad address is
            // extra too: 4 sent, 3 expected.
            for (std::size_t a = 0; a < (i == 0 ? c.addrs : 1); ++a) addrs.push_back(addr_n(std::uint32_t(a)).to_bytes());
            field(msg, 8, peer_entry(peer_n(std::uint32_t(i)).bytes(), addrs));
        }
        auto m = kad::decode(msg);
        ASSERT_TRUE(m) << c.name << ": " << m.error();
        ASSERT_EQ(m->closer_peers.size(), c.expect_peers) << c.name;
        EXPECT_EQ(m->closer_peers[0].id, peer_n(0)) << c.name;
        EXPECT_EQ(m->closer_peers[0].addrs.size(), c.expect_addrs) << c.name;
        EXPECT_EQ(m->closer_peers[0].addrs[0], addr_n(0)) << c.name;
    }
}

TEST(KadMessage, GarbageIsRefused) {
    // Each 0xff byte has the varint continuation bit set, so not even the first tag comes to an
    // end.
    const Bytes junk(64, 0xff);
    auto m = kad::decode(junk);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(), "invalid kad message");
}

TEST(KadKeyspace, DistanceAndCommonPrefix) {
    kad::Key a{}, b{};
    // Equal keys share all 256 bits, which makes 256 a possible result besides 0 to 255.
    EXPECT_EQ(kad::common_prefix_length(a, b), 256u);
    b[0] = 0x80;
    EXPECT_EQ(kad::common_prefix_length(a, b), 0u);
    b[0] = 0x00;
    b[2] = 0x10;
    // Two equal bytes give 16 bits, and 0x10 is 0001 0000, which adds three more: 19.
    EXPECT_EQ(kad::common_prefix_length(a, b), 19u);
    a[2] = 0x30;
    // Distance is the bytewise xor: 0x30 ^ 0x10 = 0x20.
    EXPECT_EQ(kad::distance(a, b)[2], 0x20);
    // Keys are the SHA-256 of the bytes given.
    const auto hash = multiformats::Multihash::sha2_256(as_bytes("abc"));
    // Compared with the bare digest, as the multihash bytes also carry a code and length prefix.
    EXPECT_TRUE(std::ranges::equal(kad::key_of(as_bytes("abc")), hash.digest()));
}

TEST(KadRoutingTable, KeepsKPerBucketAndAnswersNearestFirst) {
    const auto self = peer_n(100000);
    kad::RoutingTable table(self);
    // The table refuses its owner's id.
    EXPECT_FALSE(table.add({self, {addr_n(0)}}));
    const kad::Key own = kad::key_of(self.bytes());
    // Indexed by common prefix length, which runs from 0 to 256, hence 257 counters.
    std::array<std::size_t, 257> per_bucket{};
    std::vector<crypto::PeerId> kept;
    for (std::uint32_t i = 0; i < 400; ++i) {
        const auto id = peer_n(i);
        const auto bucket = kad::common_prefix_length(own, kad::key_of(id.bytes()));
        // The test keeps its own count per bucket and works out the expected answer before adding.
        // About half of the random ids share no leading bit with ours, so some 200 of the 400
        // compete for bucket 0 alone.
        const bool room = per_bucket[bucket] < kad::bucket_size;
        EXPECT_EQ(table.add({id, {addr_n(i)}}), room) << i;
        if (room) {
            ++per_bucket[bucket];
            kept.push_back(id);
        }
    }
    EXPECT_EQ(table.size(), kept.size());
    EXPECT_LT(kept.size(), 400u);  // the far buckets filled up

    const kad::Key target = kad::key_of(as_bytes("somewhere"));
    auto by_distance = [&](const crypto::PeerId& x, const crypto::PeerId& y) {
        return kad::distance(target, kad::key_of(x.bytes())) < kad::distance(target, kad::key_of(y.bytes()));
    };
    // Sorting everything kept gives the answer by brute force; the checks further down also rely
    // on kept[0] being the nearest to target.
    std::ranges::sort(kept, by_distance);
    const auto nearest = table.closest(target, 20);
    ASSERT_EQ(nearest.size(), 20u);
    for (std::size_t i = 0; i < nearest.size(); ++i) EXPECT_EQ(nearest[i].id, kept[i]) << i;

    // Known peers are refreshed, not added twice; an empty address list keeps the old one.
    EXPECT_TRUE(table.add({kept[0], {}}));
    EXPECT_EQ(table.size(), kept.size());
    // Looking up the peer's own key puts it at distance zero, so the one result must be that peer.
    EXPECT_FALSE(table.closest(kad::key_of(kept[0].bytes()), 1)[0].addrs.empty());
    table.remove(kept[0]);
    EXPECT_FALSE(table.contains(kept[0]));
    // With the nearest gone, the second nearest takes its place.
    EXPECT_EQ(table.closest(target, 1)[0].id, kept[1]);
}

}  // namespace
}  // namespace p2p::test
