#pragma once
// The Kademlia keyspace and routing table. Keys are compared by the XOR of their SHA-256 hashes;
// the table keeps up to k peers per bucket, a bucket being the peers whose hash shares exactly
// i leading bits with ours (256 buckets). A full bucket keeps the peers it has: long-known peers
// are the likelier to stay, and a newcomer cannot push them out.

#include "p2p/protocols/kad/message.hpp"

#include <array>
#include <cstddef>

namespace p2p::kad {

using Key = std::array<std::uint8_t, 32>;

// The point of a DHT key (a peer id's bytes, a multihash) in the keyspace.
Key key_of(ByteView bytes);
Key distance(const Key& a, const Key& b);
// Leading bits a and b share: 256 for equal keys.
std::size_t common_prefix_length(const Key& a, const Key& b);

class RoutingTable {
public:
    explicit RoutingTable(const crypto::PeerId& self, std::size_t bucket_size = kad::bucket_size);

    // Adds the peer, or refreshes its addresses (only a non-empty list replaces them) and moves it to
    // its bucket's end. False for ourselves and when the bucket is full.
    bool add(PeerRecord peer);
    void remove(const crypto::PeerId& peer);
    bool contains(const crypto::PeerId& peer) const;
    std::size_t size() const;
    // Up to `count` peers closest to `target`, nearest first.
    std::vector<PeerRecord> closest(const Key& target, std::size_t count) const;

private:
    Key self_;
    std::size_t bucket_size_;
    std::array<std::vector<PeerRecord>, 256> buckets_;
};

}  // namespace p2p::kad
