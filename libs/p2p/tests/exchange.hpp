#pragma once
// Test support: checks that two ends of a secured channel carry data both ways.

#include "p2p/transport/stream.hpp"

namespace p2p::test {

// Sends 200,000 bytes from a to b (many frames or records), then a few back.
Task<void> expect_exchange(Stream& a, Stream& b);

}  // namespace p2p::test
