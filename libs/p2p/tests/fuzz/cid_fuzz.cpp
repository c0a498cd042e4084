// Fuzz entry for CIDs and IPFS paths, read as text and as bytes: a CID that is taken writes back in
// both forms to one that reads as the same CID, within the bounds the header promises.

#include "fuzz/fuzz_support.hpp"

#include "p2p/multiformats/cid.hpp"
#include "p2p/multiformats/path.hpp"

using namespace p2p;
using multiformats::Base;
using multiformats::Cid;

namespace {

void check_round_trips(const Cid& cid) {
    const Bytes bytes = cid.to_bytes();
    fuzz::require(bytes.size() <= multiformats::max_cid_bytes);
    auto from_bytes = Cid::from_bytes(bytes);
    fuzz::require(from_bytes && *from_bytes == cid);
    for (Base base : {Base::base32, Base::base58btc, Base::base36, Base::base16}) {
        const std::string text = cid.to_string(base);
        fuzz::require(text.size() <= multiformats::max_cid_text);
        auto parsed = Cid::parse(text);
        fuzz::require(parsed && *parsed == cid);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView in(data, size);
    if (auto cid = Cid::parse(fuzz::as_text(in))) check_round_trips(*cid);
    else fuzz::require(!cid.error().message().empty());
    if (auto cid = Cid::from_bytes(in)) {
        check_round_trips(*cid);
        fuzz::require(cid->to_bytes() == Bytes(in.begin(), in.end()));
    }
    if (auto path = multiformats::IpfsPath::parse(fuzz::as_text(in))) {
        auto again = multiformats::IpfsPath::parse(path->to_string());
        fuzz::require(again && again->root() == path->root() && again->segments() == path->segments());
    }
    return 0;
}
