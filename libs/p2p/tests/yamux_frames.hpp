#pragma once
// Test support: yamux frames by hand, for the peers of our own that write what a real yamux
// session never would.

#include "p2p/transport/stream.hpp"

#include <array>
#include <cstdint>

namespace p2p::test {

inline Bytes frame_header(std::uint8_t version, std::uint8_t type, std::uint16_t flags, std::uint32_t id,
                          std::uint32_t len) {
    Bytes h{version, type, std::uint8_t(flags >> 8), std::uint8_t(flags)};
    for (int i = 3; i >= 0; --i) h.push_back(std::uint8_t(id >> (8 * i)));
    for (int i = 3; i >= 0; --i) h.push_back(std::uint8_t(len >> (8 * i)));
    return h;
}

// Reads the other side's frames (dropping their data) until `last(type, flags, id, length)` says
// it has seen the one it waits for; false when the stream ended first.
template <class F>
Task<bool> read_frames(Stream& s, F last) {
    std::array<std::uint8_t, 12> h{};
    Bytes body;
    for (;;) {
        if (!co_await read_exact(s, h)) co_return false;
        const std::uint8_t type = h[1];
        const std::uint16_t flags = std::uint16_t(h[2] << 8 | h[3]);
        const std::uint32_t id = std::uint32_t(h[4]) << 24 | h[5] << 16 | h[6] << 8 | h[7];
        const std::uint32_t length = std::uint32_t(h[8]) << 24 | h[9] << 16 | h[10] << 8 | h[11];
        if (type == 0) {
            body.resize(length);
            if (!co_await read_exact(s, body)) co_return false;
        }
        if (last(type, flags, id, length)) co_return true;
    }
}

}  // namespace p2p::test
