// Fuzz entry for multiaddresses, read as text and as bytes: an address that is taken in one form
// writes to both forms, and each reads back as the same address.

#include "fuzz/fuzz_support.hpp"

#include "p2p/multiformats/multiaddr.hpp"

using namespace p2p;
using multiformats::Multiaddr;

namespace {

void check_round_trips(const Multiaddr& addr) {
    auto from_bytes = Multiaddr::from_bytes(addr.to_bytes());
    fuzz::require(from_bytes && *from_bytes == addr);
    auto from_text = Multiaddr::parse(addr.to_string());
    fuzz::require(from_text && *from_text == addr);
    auto rebuilt = Multiaddr::create(addr.components());
    fuzz::require(rebuilt && *rebuilt == addr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView in(data, size);
    if (auto addr = Multiaddr::parse(fuzz::as_text(in))) check_round_trips(*addr);
    else fuzz::require(!addr.error().message().empty());
    if (auto addr = Multiaddr::from_bytes(in)) {
        fuzz::require(addr->to_bytes() == Bytes(in.begin(), in.end()));
        check_round_trips(*addr);
    }
    return 0;
}
