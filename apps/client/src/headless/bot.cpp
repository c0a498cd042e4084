/*
 * Runs one bot session as a coroutine: parse the URL, open a plain or TLS WebSocket, then hand it
 * to a session that is the same for both stream types. The session sends the join, then alternates
 * between one outstanding read and a timer that ends the wait at a message or the deadline. Each
 * text message is decoded and goes to standard output as a JSON line, except pongs; the first
 * welcome may also trigger a box placement. Failures travel up as error text, which the blocking
 * entry point turns into an exit status. The session must see its last read finish before it
 * returns, because the read's handler uses the session's locals.
 */
#include "headless/bot.hpp"
#include "headless/runtime.hpp"
#include "uuid.hpp"

#include <client_core/net/connect.hpp>
#include <client_core/net/fail_fast_teardown.hpp>
#include <client_core/net/tls.hpp>
#include <client_core/net/ws_url.hpp>
#include <space_protocol/client_messages.hpp>
#include <space_protocol/json.hpp>
#include <space_protocol/server_messages.hpp>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <array>
#include <chrono>
#include <optional>
#include <random>
#include <thread>
#include <vector>

namespace headless {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace proto = space_protocol::messages;
using space_protocol::Json;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
// Operations awaited with this token return their error code in a tuple instead of throwing, so
// each call site decides whether to report the error or drop it.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

using Result = std::expected<void, std::string>;
// A frame that breaks the protocol fails the read at once, without waiting for the server.
using client_core::net::FailFastTeardown;

Clock::time_point deadline_after(std::uint64_t seconds) {
    // A duration past the clock's range listens without a deadline.
    const Clock::time_point now = Clock::now();
    // Compared in whole seconds, because converting a huge duration to clock ticks first could
    // overflow. The cast rounds the room down, so any smaller value can be added to now: 5 gives
    // now + 5 s, while 18446744073709551615 gives the clock's maximum.
    const auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now).count();
    if (seconds >= static_cast<std::uint64_t>(room)) return Clock::time_point::max();
    return now + std::chrono::seconds(seconds);
}

// The line for one decoded message; none for a pong.
std::optional<Json> line_for(const proto::ServerMessage& message) {
    using M = proto::ServerMessage;
    // The visitor covers every alternative of the variant; a type without a branch of its own ends
    // in the final else and still prints a line.
    return std::visit(
        [&](const auto& m) -> std::optional<Json> {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, M::SpacePong>) {
                return std::nullopt;
            } else if constexpr (std::is_same_v<T, M::SpaceWelcome>) {
                return Json{{"entities", m.entities.size()}, {"entityId", m.self.entity_id}, {"event", "welcome"},
                            {"name", m.self.name},           {"peerId", m.self.peer_id},     {"seq", m.seq},
                            {"sessionId", m.session_id}};
            } else if constexpr (std::is_same_v<T, M::SpaceDelta>) {
                return Json{{"changes", m.changes.size()}, {"event", "delta"}, {"seq", m.seq}};
            } else if constexpr (std::is_same_v<T, M::SpaceAck>) {
                return Json{{"commandId", m.command_id},
                            {"entityId", m.entity_id ? Json(*m.entity_id) : Json(nullptr)},
                            {"event", "ack"}};
            } else if constexpr (std::is_same_v<T, M::SpaceError>) {
                return Json{{"code", m.code}, {"event", "error"}, {"message", m.message}};
            } else {
                // The number is the alternative's position in the variant, so reordering the
                // message types changes this output.
                return Json{{"event", "message"}, {"type", "Discriminant(" + std::to_string(message.value.index()) + ")"}};
            }
        },
        message.value);
}

// Both ids are new on each call, so two boxes never share an entity or command id. The box sits at
// x 0, y 0, z -2 with yaw 0.
std::string place_box_text() {
    const std::string entity_id = new_uuid();
    const std::string command_id = new_uuid();
    Json dimensions = Json::object();
    dimensions["entity.kind"] = "box";
    dimensions["space.position"] = Json::array({0.0, 0.0, -2.0});
    dimensions["space.yaw"] = 0.0;
    dimensions["box.size"] = 1.0;
    dimensions["box.color"] = "#44aa88";
    proto::ClientMessage message = proto::ClientMessage::SpaceMutate{
        proto::SpaceMutation{proto::SpaceMutation::Create{command_id, entity_id, std::move(dimensions)}}};
    return message.to_json().value_or("");
}

// A masked Close frame without a body, written straight to the transport: the bot leaves without
// waiting for the server's answering Close, which the WebSocket layer's own close would await.
template <class Ws>
asio::awaitable<void> send_close_frame(Ws& ws) {
    std::random_device rd;
    const std::uint32_t key = rd();
    // 0x88 is a final frame with the Close opcode; 0x80 sets the mask bit with a payload length of
    // 0. The four key bytes must still follow, since a client's frames are masked, but with no
    // payload there is nothing to apply them to. The write's result is dropped, as the session
    // ends either way.
    const std::array<unsigned char, 6> frame = {0x88, 0x80, static_cast<unsigned char>(key >> 24),
                                                static_cast<unsigned char>(key >> 16),
                                                static_cast<unsigned char>(key >> 8), static_cast<unsigned char>(key)};
    (void)co_await asio::async_write(ws.next_layer(), asio::buffer(frame), use_tuple);
}

// What one finished read left behind, copied out in the handler so that the shared buffer can be
// emptied at once. The payload is meaningful only when ec is clear.
struct ReadOutcome {
    beast::error_code ec;
    bool text = false;
    std::string payload;
};

// Join, listen until the deadline or the end of the stream, close.
template <class Ws>
asio::awaitable<Result> session(Ws& ws, const std::string& name, const std::string& scenario,
                                std::uint64_t duration) {
    proto::ClientMessage join = proto::ClientMessage::SpaceJoin{name, std::nullopt, "qelmor-3d", 1};
    auto join_text = join.to_json();
    if (!join_text) co_return std::unexpected(join_text.error());
    // Outgoing messages are marked as text, since the protocol's messages are JSON.
    ws.text(true);
    if (auto [ec, n] = co_await ws.async_write(asio::buffer(*join_text), use_tuple); ec)
        co_return std::unexpected(ec.message());
    // The server's Close starts a closing handshake: its end of the stream is awaited as usual.
    ws.control_callback([&ws](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::close) ws.next_layer().expect_orderly_close();
    });

    // Taken after the join has been written, so connecting does not use up listening time. A
    // duration of 0 listens for 1 second.
    const Clock::time_point deadline = deadline_after(std::max<std::uint64_t>(duration, 1));
    bool placed = false;
    // The timer has two uses: it expires at the deadline, and the read handler cancels it to wake
    // the loop early.
    asio::steady_timer wake(co_await asio::this_coro::executor);
    beast::flat_buffer buffer;
    // A one-place mailbox from the read handler to the loop. It is emptied before the next read
    // starts, so a message cannot overwrite an earlier one.
    std::optional<ReadOutcome> item;
    bool reading = false;

    for (;;) {
        // One read stays outstanding across passes and is never cancelled.
        if (!reading) {
            reading = true;
            // A callback rather than an awaited read, so the loop can wait for a message and the
            // deadline together. The handler shares item, reading, buffer and wake with the loop
            // without a lock, which requires the executor to run the two one at a time.
            ws.async_read(buffer, [&](beast::error_code ec, std::size_t) {
                item = ReadOutcome{ec, ws.got_text(), beast::buffers_to_string(buffer.data())};
                buffer.consume(buffer.size());
                reading = false;
                wake.cancel();
            });
        }
        // Checked again after each wake-up, because a wait ends the same way for a cancellation
        // and for an expiry. Testing item before waiting also covers a read that finished while no
        // wait was pending. A message already delivered when the deadline passes is still handled;
        // the loop ends on the next pass that finds item empty.
        while (!item && Clock::now() < deadline) {
            wake.expires_at(deadline);
            (void)co_await wake.async_wait(use_tuple);
        }
        if (!item) break;  // deadline
        ReadOutcome got = std::move(*item);
        // Moving the value out leaves the optional engaged, so it needs this reset to count as
        // empty.
        item.reset();
        if (got.ec == websocket::error::closed) break;  // closing handshake done: end of stream
        // No read is outstanding while a message is being handled: the handler cleared reading,
        // and the next read starts only at the top of the loop. The error returns from here on
        // therefore leave no handler pointing at dead locals.
        if (got.ec) co_return std::unexpected(got.ec.message());
        if (!got.text) continue;

        auto message = proto::ServerMessage::from_json(got.payload);
        if (!message) {
            // Text that cannot be decoded is reported and the session goes on; binary messages are
            // skipped without a line.
            print_json_line(Json{{"error", "unparsed"}});
            continue;
        }
        if (auto line = line_for(*message)) print_json_line(*line);
        // Any scenario containing "place" qualifies, so "join-place" places a box and the default
        // "join" does not. The flag limits it to one box even if further welcomes arrive.
        if (std::holds_alternative<proto::ServerMessage::SpaceWelcome>(message->value) && !placed &&
            scenario.find("place") != std::string::npos) {
            placed = true;
            const std::string text = place_box_text();
            ws.text(true);
            if (auto [ec, n] = co_await ws.async_write(asio::buffer(text), use_tuple); ec)
                co_return std::unexpected(ec.message());
        }
    }
    co_await send_close_frame(ws);
    // The outstanding read still refers to this frame's locals: end it before they go.
    beast::get_lowest_layer(ws).close();
    // Closing the socket makes the pending read complete with an error; its handler clears reading
    // and cancels the timer, which ends this wait. The timer has no real deadline here, so only
    // that handler can end the loop.
    while (reading) {
        wake.expires_at(Clock::time_point::max());
        (void)co_await wake.async_wait(use_tuple);
    }
    co_return Result{};
}

}  // namespace

// The strings are taken by value so that the coroutine's frame owns them; the session refers to
// them for as long as it runs.
asio::awaitable<Result> run_inner(std::string server_url, std::string display_name, std::string scenario,
                                  std::uint64_t duration) {
    const std::string name = display_name.empty() ? "bot" : display_name;
    auto url = client_core::net::parse_ws_url(server_url);
    if (!url) co_return std::unexpected(url.error());

    // The built-in public roots, as the network session uses them; never the system's store.
    auto executor = co_await asio::this_coro::executor;
    client_core::net::Connector connector(executor);
    if (!url->tls) {
        websocket::stream<FailFastTeardown<beast::tcp_stream>> ws(executor);
        if (auto opened = co_await connector.open_websocket(ws, *url); !opened)
            co_return std::unexpected(opened.error().text());
        // Small messages leave at once instead of being held back to be merged with later ones.
        beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true));
        co_return co_await session(ws, name, scenario, duration);
    }
    auto ctx = client_core::net::tls_context();
    if (!ctx) co_return std::unexpected(ctx.error());
    websocket::stream<FailFastTeardown<beast::ssl_stream<beast::tcp_stream>>> ws(executor, **ctx);
    if (auto opened = co_await connector.open_websocket(ws, *url); !opened)
        co_return std::unexpected(opened.error().text());
    co_return co_await session(ws, name, scenario, duration);
}

int run(const std::string& server_url, const std::string& display_name, const std::string& scenario,
        std::uint64_t duration) {
    return exit_status(block_on(run_inner(server_url, display_name, scenario, duration)), "headless: ");
}

}  // namespace headless
