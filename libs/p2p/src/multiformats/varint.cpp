/*
 * Writes and reads unsigned varints: seven bits per byte, lowest group first, the high bit set on
 * all bytes but the last. Decoding also reports how many bytes it used.
 */
#include "p2p/multiformats/varint.hpp"

namespace p2p::multiformats {

void append_varint(Bytes& out, std::uint64_t value) {
    while (value >= 0x80) {
        // 300 becomes ac 02: the low seven bits 2c with the high bit set, then 300 >> 7.
        out.push_back(static_cast<std::uint8_t>(value | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(value));
}

Bytes encode_varint(std::uint64_t value) {
    Bytes out;
    append_varint(out, value);
    return out;
}

Result<Varint> decode_varint(ByteView in) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (i == max_varint_bytes) return std::unexpected(multiformats_error::varint_too_long);
        const std::uint8_t b = in[i];
        value |= std::uint64_t(b & 0x7f) << (7 * i);
        if (!(b & 0x80)) {
            // A zero final group after the first byte could have been left out.
            if (b == 0 && i > 0) return std::unexpected(multiformats_error::varint_overlong);
            return Varint{value, i + 1};
        }
    }
    // Empty input ends here too.
    return std::unexpected(multiformats_error::varint_truncated);
}

}  // namespace p2p::multiformats
