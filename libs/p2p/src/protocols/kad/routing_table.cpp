/*
 * Sorts known peers into buckets by how many leading bits their hashed id shares with our own, and
 * finds the ones nearest to a key. Ids pass through key_of() before they are compared, so adding,
 * looking up and removing one peer all reach the same bucket. Nearness is the XOR of two keys,
 * read as a big-endian number.
 */
#include "p2p/protocols/kad/routing_table.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace p2p::kad {

Key key_of(ByteView bytes) {
    const auto hash = multiformats::Multihash::sha2_256(bytes);
    Key k{};
    std::memcpy(k.data(), hash.digest().data(), k.size());
    return k;
}

Key distance(const Key& a, const Key& b) {
    Key d{};
    for (std::size_t i = 0; i < d.size(); ++i) d[i] = a[i] ^ b[i];
    return d;
}

// If the first bytes are equal and the second ones differ by 0x10, the result is 8 + 3 = 11. Equal
// 32-byte keys give 256, which add() takes as our own id.
std::size_t common_prefix_length(const Key& a, const Key& b) {
    for (std::size_t i = 0; i < a.size(); ++i)
        if (const std::uint8_t x = a[i] ^ b[i]) return i * 8 + std::size_t(std::countl_zero(x));
    return a.size() * 8;
}

RoutingTable::RoutingTable(const crypto::PeerId& self, std::size_t bucket_size)
    : self_(key_of(self.bytes())), bucket_size_(bucket_size) {}

bool RoutingTable::add(PeerRecord peer) {
    const std::size_t cpl = common_prefix_length(self_, key_of(peer.id.bytes()));
    if (cpl == 256) return false;
    auto& bucket = buckets_[cpl];
    auto it = std::ranges::find(bucket, peer.id, &PeerRecord::id);
    if (it != bucket.end()) {
        // An empty address list keeps the known addresses. This must precede the rotate, which
        // moves the record to the back as the latest seen: with A seen again, A B C becomes B C A,
        // and `it` then points at B.
        if (!peer.addrs.empty()) it->addrs = std::move(peer.addrs);
        std::rotate(it, it + 1, bucket.end());
        return true;
    }
    // A full bucket turns the newcomer away; nothing is evicted for it.
    if (bucket.size() >= bucket_size_) return false;
    if (peer.addrs.size() > max_addrs_per_peer)
        peer.addrs.erase(peer.addrs.begin() + std::ptrdiff_t(max_addrs_per_peer), peer.addrs.end());
    bucket.push_back(std::move(peer));
    return true;
}

void RoutingTable::remove(const crypto::PeerId& peer) {
    // Our own id shares all 256 bits, so the index is clamped to 255; add() never stores it, and
    // nothing matches there.
    auto& bucket = buckets_[std::min<std::size_t>(255, common_prefix_length(self_, key_of(peer.bytes())))];
    std::erase_if(bucket, [&](const PeerRecord& p) { return p.id == peer; });
}

bool RoutingTable::contains(const crypto::PeerId& peer) const {
    const auto& bucket = buckets_[std::min<std::size_t>(255, common_prefix_length(self_, key_of(peer.bytes())))];
    return std::ranges::find(bucket, peer, &PeerRecord::id) != bucket.end();
}

std::size_t RoutingTable::size() const {
    std::size_t n = 0;
    for (const auto& b : buckets_) n += b.size();
    return n;
}

std::vector<PeerRecord> RoutingTable::closest(const Key& target, std::size_t count) const {
    std::vector<std::pair<Key, const PeerRecord*>> all;
    for (const auto& b : buckets_)
        for (const auto& p : b) all.emplace_back(distance(target, key_of(p.id.bytes())), &p);
    const std::size_t n = std::min(count, all.size());
    std::ranges::partial_sort(all, all.begin() + std::ptrdiff_t(n), {}, &std::pair<Key, const PeerRecord*>::first);
    std::vector<PeerRecord> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(*all[i].second);
    return out;
}

}  // namespace p2p::kad
