// Fuzz entry for Bitswap messages: a message that decodes encodes to one that decodes the same, and
// every block it yields hashes to its CID (CIDs of blocks are computed, never taken on trust).

#include "fuzz/fuzz_support.hpp"

#include "p2p/protocols/bitswap/bitswap.hpp"

using namespace p2p;

namespace {

bool same(const bitswap::Message& a, const bitswap::Message& b) {
    auto entry = [](const bitswap::Entry& e) { return std::tuple(e.cid, e.cancel, e.want_have, e.send_dont_have, e.priority); };
    auto block = [](const bitswap::Block& x) { return std::tie(x.cid, x.data); };
    auto presence = [](const bitswap::Presence& p) { return std::tuple(p.cid, p.have); };
    return a.full == b.full && std::ranges::equal(a.wants, b.wants, {}, entry, entry) &&
           std::ranges::equal(a.blocks, b.blocks, {}, block, block) &&
           std::ranges::equal(a.presences, b.presences, {}, presence, presence);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto m = bitswap::decode({data, size});
    if (!m) {
        fuzz::require(!m.error().message().empty());
        return 0;
    }
    for (const auto& b : m->blocks) fuzz::require(b.cid.hash().matches(b.data));
    auto again = bitswap::decode(bitswap::encode(*m));
    fuzz::require(again && same(*m, *again));
    return 0;
}
