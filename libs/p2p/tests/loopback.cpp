/*
 * Connects a dialled socket to a local acceptor on a free port and returns the dialling end first,
 * then the accepted end.
 */
#include "loopback.hpp"

#include "p2p/transport/tcp.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <stdexcept>

namespace p2p::test {

Task<std::pair<StreamPtr, StreamPtr>> loopback_pair(asio::any_io_executor ex) {
    asio::ip::tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
    std::vector<asio::ip::tcp::endpoint> target{acceptor.local_endpoint()};
    // The listening socket's backlog completes the connection before accept is called.
    auto dialled = co_await transport::dial_tcp(ex, target);
    if (!dialled) throw std::runtime_error(dialled.error().message());
    auto accepted = co_await acceptor.async_accept(asio::use_awaitable);
    co_return std::pair{std::move(*dialled), transport::make_tcp_stream(std::move(accepted))};
}

}  // namespace p2p::test
