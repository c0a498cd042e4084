#pragma once
// Unsigned varint as multiformats use it: 7 bits per byte, least significant group first,
// minimal encoding, at most 9 bytes (63 bits).

#include "p2p/multiformats/bytes.hpp"
#include "p2p/multiformats/error.hpp"

namespace p2p::multiformats {

inline constexpr std::size_t max_varint_bytes = 9;

void append_varint(Bytes& out, std::uint64_t value);
Bytes encode_varint(std::uint64_t value);

struct Varint {
    std::uint64_t value = 0;
    std::size_t size = 0;  // bytes consumed
};

// Reads one varint from the front of in. Errors: "varint is truncated", "varint is overlong"
// (a non-minimal encoding), "varint is longer than 9 bytes".
Result<Varint> decode_varint(ByteView in);

}  // namespace p2p::multiformats
