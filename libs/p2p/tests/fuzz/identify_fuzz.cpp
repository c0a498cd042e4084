// Fuzz entry for identify messages and what the node reads from them: the sender's key and its
// addresses. A message that decodes encodes to one that decodes the same.

#include "fuzz/fuzz_support.hpp"

#include "p2p/crypto/keys.hpp"
#include "p2p/multiformats/multiaddr.hpp"
#include "p2p/protocols/identify/identify.hpp"

using namespace p2p;

namespace {

auto fields(const identify::Info& i) {
    return std::tie(i.protocol_version, i.agent_version, i.public_key, i.listen_addrs, i.protocols, i.observed_addr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto info = identify::decode({data, size});
    if (!info) {
        fuzz::require(!info.error().message().empty());
        return 0;
    }
    auto again = identify::decode(identify::encode(*info));
    fuzz::require(again && fields(*again) == fields(*info));
    if (auto key = crypto::PublicKey::from_protobuf(info->public_key)) fuzz::require(key->to_protobuf() == info->public_key);
    for (const auto& a : info->listen_addrs)
        if (auto addr = multiformats::Multiaddr::from_bytes(a)) fuzz::require(addr->to_bytes() == a);
    if (info->observed_addr)
        if (auto addr = multiformats::Multiaddr::from_bytes(*info->observed_addr)) fuzz::require(addr->to_bytes() == *info->observed_addr);
    return 0;
}
