#pragma once
// Raw transports: TCP (no-delay) and WebSocket / secure WebSocket carrying binary frames.

#include "p2p/transport/stream.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <string>

namespace p2p::transport {

// Wraps a connected socket; turns Nagle's algorithm off.
StreamPtr make_tcp_stream(asio::ip::tcp::socket socket);

// Connects to one of the endpoints, in order.
Task<Result<StreamPtr>> dial_tcp(asio::any_io_executor ex, std::vector<asio::ip::tcp::endpoint> endpoints);

struct WsTarget {
    std::string host;  // for the Host header and TLS server name
    std::string path = "/";
    bool secure = false;
};
// Connects and runs the WebSocket client handshake; the stream then carries binary frames.
Task<Result<StreamPtr>> dial_ws(asio::any_io_executor ex, std::vector<asio::ip::tcp::endpoint> endpoints,
                                WsTarget target);

}  // namespace p2p::transport
