#pragma once
// Multicodec numbers in error texts, written as the code tables write them ("0x71").

#include <cstdint>
#include <string>

namespace p2p::multiformats::detail {

inline std::string code_text(std::uint64_t code) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string s;
    do {
        s.insert(s.begin(), digits[code & 15]);
        code >>= 4;
    } while (code);
    if (s.size() % 2) s.insert(s.begin(), '0');
    return "0x" + s;
}

}  // namespace p2p::multiformats::detail
