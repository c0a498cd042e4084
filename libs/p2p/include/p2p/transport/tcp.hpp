#pragma once
// Raw TCP transport (no-delay). WebSocket rides on it: see p2p/transport/websocket.hpp.

#include "p2p/transport/stream.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <vector>

namespace p2p::transport {

// Wraps a connected socket; turns Nagle's algorithm off.
StreamPtr make_tcp_stream(asio::ip::tcp::socket socket);

// Connects to one of the endpoints, in order.
Task<Result<StreamPtr>> dial_tcp(asio::any_io_executor ex, std::vector<asio::ip::tcp::endpoint> endpoints);

// The same connection as a bare no-delay socket, for transports layered on top of TCP.
Task<Result<asio::ip::tcp::socket>> connect_tcp(asio::any_io_executor ex, std::vector<asio::ip::tcp::endpoint> endpoints);

}  // namespace p2p::transport
