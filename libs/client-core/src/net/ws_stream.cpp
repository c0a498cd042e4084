/*
 * Opens, reads, writes and closes one WebSocket connection; the URL decides whether the variant
 * `ws_` holds a plain or a TLS stream, and it is empty until `open`. What reading yields passes
 * through one slot, `item_`: a finished read or the server's close frame fills it and sets
 * `ready_`, and `take_item` empties it again. The flags `reading_`, `closed_by_server_` and
 * `aborted_` decide who may fill the slot and whether a new read may start. Nothing here locks, so
 * calls and handlers have to run on the one strand.
 */
#include "ws_stream.hpp"

#include "tls.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace client_core::net::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;

namespace {
// Errors come back as values in a tuple instead of being thrown.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

bool is_end_of_stream(const error_code& ec) {
    return ec == asio::error::eof || ec == beast::http::error::end_of_stream ||
           ec == asio::ssl::error::stream_truncated;
}
}  // namespace

WsStream::WsStream(Executor executor) : executor_(executor), connector_(executor) {}

asio::awaitable<std::optional<std::string>> WsStream::open(WsUrl url) {
    ConnectResult opened;
    if (!url.tls) {
        // Stored before the await, so that `abort` can reach the socket while the connect is still
        // running.
        ws_ = std::make_unique<Plain>(executor_);
        opened = co_await connector_.open_websocket(*std::get<std::unique_ptr<Plain>>(ws_), url);
    } else {
        auto context = tls_context();
        if (!context) co_return context.error();
        ws_ = std::make_unique<Tls>(executor_, **context);
        opened = co_await connector_.open_websocket(*std::get<std::unique_ptr<Tls>>(ws_), url);
    }
    // `abort` may have run during the await. Checking it first makes the result "aborted" even if
    // the connect failed because of it or had just succeeded.
    if (aborted_) co_return "aborted";
    if (!opened) co_return opened.error().text();
    std::visit(
        [](auto& ws) {
            if constexpr (!std::is_same_v<std::decay_t<decltype(ws)>, std::monostate>)
                ws->read_message_max(max_message_bytes);
        },
        ws_);
    install_close_callback();
    co_return std::nullopt;
}

void WsStream::install_close_callback() {
    std::visit(
        [this](auto& ws) {
            if constexpr (!std::is_same_v<std::decay_t<decltype(ws)>, std::monostate>) {
                auto* raw = ws.get();
                // The callback is stored inside a stream this object owns, so plain pointers
                // suffice; a shared one would be a cycle that keeps both alive.
                raw->control_callback([this, raw](websocket::frame_type kind, beast::string_view) {
                    if (kind != websocket::frame_type::close) return;
                    // Done for every close frame, even when the slot is taken and nothing is
                    // reported.
                    raw->next_layer().expect_orderly_close();
                    if (closed_by_server_ || item_) return;
                    closed_by_server_ = true;
                    const auto& reason = raw->reason();
                    item_ = ReadClose{reason.reason.empty()
                                          ? std::nullopt
                                          : std::optional<std::string>(std::string(reason.reason.data(),
                                                                                   reason.reason.size()))};
                    // The read is still outstanding here; when it completes, `finish_read` sees
                    // `closed_by_server_` and adds no second item.
                    ready_.set();
                });
            }
        },
        ws_);
}

// Closing the socket makes a pending read complete with an error, which `finish_read` drops
// because the flag is already set.
void WsStream::abort() {
    aborted_ = true;
    connector_.cancel();
    std::visit(
        [](auto& ws) {
            if constexpr (!std::is_same_v<std::decay_t<decltype(ws)>, std::monostate>) {
                error_code ignored;
                beast::get_lowest_layer(*ws).socket().close(ignored);
            }
        },
        ws_);
}

void WsStream::start_read() {
    if (reading_ || closed_by_server_ || item_) return;  // one item at a time
    reading_ = true;
    ready_.reset();
    // The handler keeps the stream alive until the read completes, even after the session let go.
    std::visit(
        [this](auto& ws) {
            if constexpr (!std::is_same_v<std::decay_t<decltype(ws)>, std::monostate>) {
                ws->async_read(buffer_, asio::bind_executor(executor_, [self = shared_from_this()](
                                                                           error_code ec, std::size_t) {
                                   self->finish_read(ec);
                               }));
            }
        },
        ws_);
}

void WsStream::finish_read(error_code ec) {
    reading_ = false;
    if (closed_by_server_ || aborted_) return;  // already reported, or nobody listens
    const bool text = std::visit(
        [](auto& ws) {
            if constexpr (std::is_same_v<std::decay_t<decltype(ws)>, std::monostate>) return false;
            else return ws->got_text();
        },
        ws_);
    if (!ec) {
        if (text) item_ = ReadText{beast::buffers_to_string(buffer_.data())};
        else item_ = ReadIgnored{};
        // The next read appends to this buffer, so bytes left here would become the start of the
        // next message.
        buffer_.consume(buffer_.size());
    } else if (ec == websocket::error::closed) {
        // Reached only if the callback has not reported the close itself; the reason is not
        // carried here.
        item_ = ReadClose{};
    } else if (ec == websocket::error::message_too_big) {
        item_ = ReadTooLarge{};
    } else if (is_end_of_stream(ec)) {
        item_ = ReadEnd{};
    } else {
        item_ = ReadError{ec.message()};
    }
    ready_.set();
}

std::optional<ReadItem> WsStream::take_item() {
    if (!item_) return std::nullopt;
    auto item = std::move(item_);
    // A moved-from optional still holds a value, and `start_read` would refuse to run while it
    // does.
    item_.reset();
    ready_.reset();
    return item;
}

// `text` is not copied, so the caller keeps it alive until the await ends, and starts no second
// write before then.
asio::awaitable<bool> WsStream::write_text(const std::string& text) {
    error_code ec;
    if (auto* plain = std::get_if<std::unique_ptr<Plain>>(&ws_)) {
        (*plain)->text(true);
        std::tie(ec, std::ignore) = co_await (*plain)->async_write(asio::buffer(text), use_tuple);
    } else if (auto* tls = std::get_if<std::unique_ptr<Tls>>(&ws_)) {
        (*tls)->text(true);
        std::tie(ec, std::ignore) = co_await (*tls)->async_write(asio::buffer(text), use_tuple);
    } else {
        co_return false;
    }
    co_return !ec;
}

asio::awaitable<void> WsStream::close(std::chrono::milliseconds grace) {
    using namespace asio::experimental::awaitable_operators;
    auto closing = [this]() -> asio::awaitable<void> {
        if (auto* plain = std::get_if<std::unique_ptr<Plain>>(&ws_)) {
            (*plain)->next_layer().expect_orderly_close();
            co_await (*plain)->async_close(websocket::close_reason(), use_tuple);
        } else if (auto* tls = std::get_if<std::unique_ptr<Tls>>(&ws_)) {
            (*tls)->next_layer().expect_orderly_close();
            co_await (*tls)->async_close(websocket::close_reason(), use_tuple);
        }
    };
    asio::steady_timer timer(executor_, grace);
    // The first side to finish cancels the other. Errors are values here, so a handshake that
    // fails early also ends the wait instead of using up `grace`.
    co_await (closing() || timer.async_wait(use_tuple));
    abort();
}

}  // namespace client_core::net::detail
