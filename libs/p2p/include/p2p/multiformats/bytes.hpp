#pragma once
// Byte vocabulary shared by every layer of the node, and the result type of the checked parsers:
// a value, or the display text of why the input was refused.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace p2p {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

template <class T>
using TextResult = std::expected<T, std::string>;

inline ByteView as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace p2p
