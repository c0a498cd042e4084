#pragma once

#include <cstddef>

namespace space_protocol::detail {

// Length of the well-formed UTF-8 sequence starting at s[0] (a byte >= 0x80), or 0.
inline std::size_t utf8_sequence(const unsigned char* s, std::size_t avail) {
    const unsigned char c = s[0];
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F; // no encoded surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (avail < len) return 0;
    if (s[1] < lo || s[1] > hi) return 0;
    for (std::size_t k = 2; k < len; ++k) {
        if (s[k] < 0x80 || s[k] > 0xBF) return 0;
    }
    return len;
}

} // namespace space_protocol::detail
