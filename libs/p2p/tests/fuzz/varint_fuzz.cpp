// Fuzz entry for the multiformats varint reader: what it takes is the minimal encoding of its value,
// and it never reads past the input or past nine bytes.

#include "fuzz/fuzz_support.hpp"

#include "p2p/multiformats/varint.hpp"

#include <algorithm>

using namespace p2p;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView in(data, size);
    auto v = multiformats::decode_varint(in);
    if (!v) {
        fuzz::require(!v.error().message().empty());
        return 0;
    }
    fuzz::require(v->size >= 1 && v->size <= std::min(in.size(), multiformats::max_varint_bytes));
    const Bytes again = multiformats::encode_varint(v->value);
    fuzz::require(std::ranges::equal(again, in.first(v->size)));
    return 0;
}
