#pragma once

#include "space_protocol/utf8.hpp"

namespace space_protocol::detail {

// Length of the well-formed UTF-8 sequence starting at s[0] (a byte >= 0x80), or 0.
inline std::size_t utf8_sequence(const unsigned char* s, std::size_t avail) { return utf8::sequence_length(s, avail); }

}  // namespace space_protocol::detail
