#pragma once
// WebSocket and secure WebSocket transports carrying binary frames, over a TCP connection.

#include "p2p/transport/stream.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <string>
#include <vector>

namespace p2p::transport {

struct WsTarget {
    std::string host;  // for the Host header and TLS server name
    std::string path = "/";
    bool secure = false;
};
// Connects and runs the WebSocket client handshake; the stream then carries binary frames.
Task<Result<StreamPtr>> dial_ws(asio::any_io_executor ex, std::vector<asio::ip::tcp::endpoint> endpoints,
                                WsTarget target);

}  // namespace p2p::transport
