/*
 * Carries the Stream interface over a TCP socket and opens outgoing connections. dial_tcp has
 * connect_tcp try the endpoints in turn and hands the connected socket to make_tcp_stream, which
 * wraps it. Failures travel as error codes in the Result.
 */
#include "p2p/transport/tcp.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace p2p::transport {
namespace {
// Completions yield a tuple that starts with the error code, so a failed operation is returned as
// a value and does not throw.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
using tcp = asio::ip::tcp;

class TcpStream final : public Stream {
public:
    explicit TcpStream(tcp::socket s) : socket_(std::move(s)) {}
    Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
        // The peer's orderly end of stream arrives here as the error asio::error::eof, not as a
        // count of 0.
        auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf.data(), buf.size()), use_tuple);
        if (ec) co_return std::unexpected(ec);
        co_return n;
    }
    Task<Result<void>> write(ByteView data) override {
        // async_write repeats partial sends until all of data is out or an error occurs, so the
        // caller's bytes must stay alive until this completes.
        auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(data.data(), data.size()), use_tuple);
        if (ec) co_return std::unexpected(ec);
        co_return Result<void>{};
    }
    Task<void> close() override {
        error_code ec;
        // Ends only the sending side: the peer sees end of stream, and data it still sends can be
        // read. The descriptor stays open until reset or destruction.
        socket_.shutdown(tcp::socket::shutdown_send, ec);
        co_return;
    }
    void reset() override {
        error_code ec;
        socket_.close(ec);
    }
    asio::any_io_executor get_executor() override { return socket_.get_executor(); }

private:
    tcp::socket socket_;
};
}  // namespace

StreamPtr make_tcp_stream(tcp::socket socket) {
    error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    return std::make_unique<TcpStream>(std::move(socket));
}

Task<Result<tcp::socket>> connect_tcp(asio::any_io_executor ex, std::vector<tcp::endpoint> endpoints) {
    // One endpoint after the other, each socket opened here: asio's connect over a range reports a
    // socket it could not open (no descriptor left) as a cancellation, and the cause would be lost.
    error_code failure = asio::error::not_found;
    for (const auto& endpoint : endpoints) {
        tcp::socket socket(ex);
        if (socket.open(endpoint.protocol(), failure); failure) co_return std::unexpected(failure);
        auto [ec] = co_await socket.async_connect(endpoint, use_tuple);
        // A cancelled connect ends the whole call, since going on to the next endpoint would
        // ignore the cancellation.
        if (ec == asio::error::operation_aborted) co_return std::unexpected(ec);
        if (ec) {
            failure = ec;
            continue;
        }
        socket.set_option(tcp::no_delay(true), ec);
        co_return std::move(socket);
    }
    co_return std::unexpected(failure);
}

Task<Result<StreamPtr>> dial_tcp(asio::any_io_executor ex, std::vector<tcp::endpoint> endpoints) {
    auto s = co_await connect_tcp(ex, std::move(endpoints));
    if (!s) co_return std::unexpected(s.error());
    co_return make_tcp_stream(std::move(*s));
}

}  // namespace p2p::transport
