/*
 * Dials a WebSocket, plain or over TLS, and presents it as a Stream. The layers come up in a fixed
 * order: TCP connect, then the TLS handshake if the target is secure, then the WebSocket upgrade,
 * and a failure at one step ends the dial with its error. Afterwards each write sends one message,
 * while reads ignore message boundaries.
 */
#include "p2p/transport/websocket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "p2p/transport/tcp.hpp"

namespace p2p::transport {
namespace {
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Binary WebSocket frames as a byte stream: a read hands out what is left of the last message.
template <class Ws>
class WsStream final : public Stream {
public:
    template <class... A>
    explicit WsStream(std::unique_ptr<asio::ssl::context> tls, A&&... a)
        : tls_(std::move(tls)), ws_(std::forward<A>(a)...) {}
    Ws& ws() { return ws_; }
    Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
        // The loop skips empty messages, so a successful read doesn't report 0 bytes for them.
        // With a 4-byte buffer, a 10-byte message is handed out as 4, 4 and 2 bytes before the
        // next one is read.
        while (pending_.size() == 0) {
            auto [ec, n] = co_await ws_.async_read(pending_, use_tuple);
            // A close by the peer is reported as eof, the same error a TCP stream gives at its
            // end.
            if (ec == websocket::error::closed) co_return std::unexpected(asio::error::eof);
            if (ec) co_return std::unexpected(ec);
        }
        auto n = asio::buffer_copy(asio::buffer(buf.data(), buf.size()), pending_.data());
        pending_.consume(n);
        co_return n;
    }
    Task<Result<void>> write(ByteView data) override {
        auto [ec, n] = co_await ws_.async_write(asio::buffer(data.data(), data.size()), use_tuple);
        if (ec) co_return std::unexpected(ec);
        co_return Result<void>{};
    }
    // Sends a close frame and waits for the peer's, so it can take as long as the peer does; the
    // outcome is dropped.
    Task<void> close() override {
        co_await ws_.async_close(websocket::close_code::normal, use_tuple);
    }
    void reset() override {
        error_code ec;
        // Closes the TCP socket directly, with no close frame or TLS shutdown.
        beast::get_lowest_layer(ws_).close(ec);
    }
    asio::any_io_executor get_executor() override { return ws_.get_executor(); }

private:
    // Null for a plain connection. Declared before ws_ so that it is destroyed after the stream
    // that uses it.
    std::unique_ptr<asio::ssl::context> tls_;
    Ws ws_;
    beast::flat_buffer pending_;
};

template <class Ws>
Task<Result<void>> ws_handshake(Ws& ws, const WsTarget& target) {
    // Messages are sent as text by default, which must be valid UTF-8; arbitrary bytes need
    // binary.
    ws.binary(true);
    // A message above 8 MiB makes the read fail, which bounds how far pending_ grows.
    ws.read_message_max(8 * 1024 * 1024);
    auto [ec] = co_await ws.async_handshake(target.host, target.path, use_tuple);
    if (ec) co_return std::unexpected(ec);
    co_return Result<void>{};
}
}  // namespace

Task<Result<StreamPtr>> dial_ws(asio::any_io_executor ex, std::vector<tcp::endpoint> endpoints, WsTarget target) {
    auto s = co_await connect_tcp(ex, std::move(endpoints));
    if (!s) co_return std::unexpected(s.error());
    if (!target.secure) {
        auto ws = std::make_unique<WsStream<websocket::stream<tcp::socket>>>(nullptr, std::move(*s));
        auto r = co_await ws_handshake(ws->ws(), target);
        if (!r) co_return std::unexpected(r.error());
        co_return std::move(ws);
    }
    auto tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    tls->set_default_verify_paths();
    tls->set_verify_mode(asio::ssl::verify_peer);
    // Taken before tls is moved from; the context stays at the same heap address, so the reference
    // remains valid.
    auto& ctx = *tls;
    auto ws = std::make_unique<WsStream<websocket::stream<beast::ssl_stream<tcp::socket>>>>(
        std::move(tls), std::move(*s), ctx);
    auto& ssl = ws->ws().next_layer();
    // The server name goes out in the first TLS message, so it must be set before the handshake.
    if (!SSL_set_tlsext_host_name(ssl.native_handle(), target.host.c_str()))
        co_return std::unexpected(error_code(int(::ERR_get_error()), asio::error::get_ssl_category()));
    // verify_peer alone accepts a trusted certificate issued for another host; this also requires
    // it to match target.host.
    ssl.set_verify_callback(asio::ssl::host_name_verification(target.host));
    auto [ec] = co_await ssl.async_handshake(asio::ssl::stream_base::client, use_tuple);
    if (ec) co_return std::unexpected(ec);
    auto r = co_await ws_handshake(ws->ws(), target);
    if (!r) co_return std::unexpected(r.error());
    co_return std::move(ws);
}

}  // namespace p2p::transport
