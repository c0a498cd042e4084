#pragma once
// yamux over a secured stream: many flow-controlled streams on one connection, ping and go-away.
//
//   auto session = yamux::Session::create(std::move(secured), /*is_client=*/true);
//   session->start();
//   auto s = co_await session->open_stream();        // we open
//   auto in = co_await session->accept_stream();     // the remote opened
//
// A session and its streams live on the executor of the stream they were made from (a strand when
// the io_context has several threads); use them only from coroutines running there.

#include "p2p/error.hpp"
#include "p2p/transport/stream.hpp"

#include <chrono>
#include <memory>

namespace p2p::yamux {

enum class yamux_error {
    session_closed = 1,
    stream_reset,
    protocol_error,
    window_exceeded,
    too_many_streams,
    went_away,
};

// The window every stream starts with; we raise ours at once to receive_window.
inline constexpr std::uint32_t initial_window = 256 * 1024;
inline constexpr std::uint32_t receive_window = 16 * 1024 * 1024;
// Unread bytes all streams of one connection may hold; the stream whose data would pass it is reset.
inline constexpr std::size_t max_buffered = 32 * 1024 * 1024;
// Ping answers waiting to be written; a peer that pings and does not read gets no more.
inline constexpr std::size_t max_queued_pongs = 32;
// Other frames we owe the peer (window updates, resets) waiting to be written; past this the
// peer has stopped reading while it makes us answer, and the connection is closed.
inline constexpr std::size_t max_control_backlog = 1024 * 1024;

class Session : public std::enable_shared_from_this<Session> {
public:
    static std::shared_ptr<Session> create(StreamPtr secured, bool is_client);
    virtual ~Session() = default;
    // Starts the read and write loops.
    virtual void start() = 0;
    virtual Task<Result<StreamPtr>> open_stream() = 0;
    // Waits for the next stream the remote opens; fails once the session is closed.
    virtual Task<Result<StreamPtr>> accept_stream() = 0;
    // Round-trip time of one yamux ping.
    virtual Task<Result<std::chrono::nanoseconds>> ping() = 0;
    // Sends go-away and closes the connection; every stream is reset.
    virtual Task<void> close() = 0;
    virtual bool is_closed() const = 0;
    // Why the session ended (empty while it runs).
    virtual error_code close_reason() const = 0;
    virtual asio::any_io_executor get_executor() = 0;
};

}  // namespace p2p::yamux

P2P_ERROR_ENUM(p2p::yamux, yamux_error)
