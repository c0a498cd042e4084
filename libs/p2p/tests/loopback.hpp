#pragma once
// Test support: two ends of one real TCP connection on 127.0.0.1, as byte streams.

#include "p2p/transport/stream.hpp"

#include <utility>

namespace p2p::test {

Task<std::pair<StreamPtr, StreamPtr>> loopback_pair(asio::any_io_executor ex);

}  // namespace p2p::test
