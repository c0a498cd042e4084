#pragma once
// One WebSocket client connection, plain or TLS, living on one strand.
//
// Reading follows one rule: at most one read is outstanding and it is never cancelled while the
// connection is in use. `start_read` begins it; its completion is stored and `ready` is set, so a
// coroutine can wait for it next to other sources and take the item with `take_item`.
// A close frame from the server is reported as soon as it is parsed (before the client's own
// closing handshake and teardown), so a server that keeps the TCP connection open after its
// close frame cannot hold the session up. A frame that breaks the protocol ends the read at once
// with its error (FailFastTeardown), whatever the server does next.

#include "client_core/async/event.hpp"
#include "client_core/net/connect.hpp"
#include "client_core/net/fail_fast_teardown.hpp"
#include "client_core/net/ws_url.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace client_core::net::detail {

struct ReadText {
    std::string text;
};
struct ReadIgnored {};  // binary frame (pings and pongs are answered and dropped inside the read)
struct ReadClose {
    std::optional<std::string> reason;  // none: no payload or an empty reason
};
struct ReadError {
    std::string description;
};
struct ReadEnd {};
struct ReadTooLarge {};  // a message over `max_message_bytes`; the connection is failed
using ReadItem = std::variant<ReadText, ReadIgnored, ReadClose, ReadError, ReadEnd, ReadTooLarge>;

// The largest message read, 64 MiB: a welcome of a large space fits, and no message can take more.
inline constexpr std::size_t max_message_bytes = std::size_t{64} << 20;

class WsStream : public std::enable_shared_from_this<WsStream> {
public:
    using Executor = boost::asio::any_io_executor;  // a strand
    using Plain = boost::beast::websocket::stream<FailFastTeardown<boost::beast::tcp_stream>>;
    using Tls = boost::beast::websocket::stream<FailFastTeardown<boost::beast::ssl_stream<boost::beast::tcp_stream>>>;

    explicit WsStream(Executor executor);

    // Resolve, TCP connect, TLS handshake (wss), WebSocket handshake. Empty on success, else
    // "<stage>: <error>", or "aborted" after `abort`. Must be awaited on the stream's strand.
    boost::asio::awaitable<std::optional<std::string>> open(WsUrl url);

    // Aborts whatever is pending and closes the socket. The stream is unusable afterwards.
    void abort();

    void start_read();
    async::Event& ready() { return ready_; }
    bool has_item() const { return item_.has_value(); }
    std::optional<ReadItem> take_item();

    // One text frame, written and flushed. Returns false on failure.
    boost::asio::awaitable<bool> write_text(const std::string& text);
    // A close frame without payload; waits at most `grace` for the closing handshake, then
    // closes the socket either way.
    boost::asio::awaitable<void> close(std::chrono::milliseconds grace);

    const Executor& executor() const { return executor_; }

private:
    void install_close_callback();
    void finish_read(boost::system::error_code ec);

    Executor executor_;
    Connector connector_;
    std::variant<std::monostate, std::unique_ptr<Plain>, std::unique_ptr<Tls>> ws_;
    boost::beast::flat_buffer buffer_;
    bool reading_ = false;
    bool closed_by_server_ = false;
    bool aborted_ = false;
    std::optional<ReadItem> item_;
    async::Event ready_;
};

}  // namespace client_core::net::detail
