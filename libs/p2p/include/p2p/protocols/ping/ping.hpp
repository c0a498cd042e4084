#pragma once
// ping on "/ipfs/ping/1.0.0": 32 random bytes, echoed back.

#include "p2p/transport/stream.hpp"

#include <chrono>
#include <string_view>

namespace p2p::ping {

inline constexpr std::string_view protocol_id = "/ipfs/ping/1.0.0";
inline constexpr std::size_t payload_size = 32;

// Echoes every 32-byte payload until the stream ends.
Task<void> answer(Stream& s);
// One round trip; fails when the echo differs.
Task<Result<std::chrono::nanoseconds>> send(Stream& s);

}  // namespace p2p::ping
