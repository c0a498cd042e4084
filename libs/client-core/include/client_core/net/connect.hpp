#pragma once
// Opening a client connection to a server named by a URL: resolve, TCP connect and, for "wss" and
// "https", the TLS handshake with the built-in root certificates, SNI for host names and a check of
// the certificate against the URL's host. A WebSocket adds its handshake on top.
//
//   client_core::net::Connector connector(executor);
//   Ws ws(executor, **client_core::net::tls_context());   // websocket::stream<FailFastTeardown<ssl_stream<tcp_stream>>>
//   if (auto opened = co_await connector.open_websocket(ws, target); !opened) fail(opened.error().text());
//
// Every failure names its stage: "resolve", "connect", "TLS handshake" or "WebSocket handshake".
// A connector opens one connection at a time, on one strand; `cancel` (on that strand) ends the
// stage under way and every later one. Closing the socket stays with its owner.

#include "client_core/url.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <expected>
#include <string>

namespace client_core::net {

struct ConnectError {
    const char* stage;   // "resolve", "connect", "TLS handshake", "WebSocket handshake"
    std::string detail;  // the failing layer's own description, or "aborted" after `cancel`

    std::string text() const { return std::string(stage) + ": " + detail; }
};

using ConnectResult = std::expected<void, ConnectError>;

class Connector {
public:
    using Executor = boost::asio::any_io_executor;

    explicit Connector(Executor executor) : resolver_(std::move(executor)) {}

    // Resolves and connects `stream`, plain; for a TLS target use the TLS overload.
    boost::asio::awaitable<ConnectResult> open(boost::beast::tcp_stream& stream, const url::Target& target);
    // Resolves, connects and completes the TLS handshake. The stream must have been made with
    // `tls_context()`; its SNI and host-name check are set here.
    boost::asio::awaitable<ConnectResult> open(boost::beast::ssl_stream<boost::beast::tcp_stream>& stream,
                                               const url::Target& target);

    // `open` for the WebSocket's next layer, then the WebSocket handshake with the URL's Host
    // header and target.
    template <class Ws>
    boost::asio::awaitable<ConnectResult> open_websocket(Ws& ws, const url::Target& target) {
        if (auto opened = co_await open(ws.next_layer(), target); !opened) co_return opened;
        auto [ec] = co_await ws.async_handshake(target.host_header, target.target,
                                                boost::asio::as_tuple(boost::asio::use_awaitable));
        if (cancelled_) co_return std::unexpected(ConnectError{"WebSocket handshake", "aborted"});
        if (ec) co_return std::unexpected(ConnectError{"WebSocket handshake", ec.message()});
        co_return ConnectResult{};
    }

    void cancel();
    bool cancelled() const { return cancelled_; }

private:
    boost::asio::awaitable<ConnectResult> connect_tcp(boost::beast::tcp_stream& stream, const url::Target& target);

    boost::asio::ip::tcp::resolver resolver_;
    bool cancelled_ = false;
};

}  // namespace client_core::net
