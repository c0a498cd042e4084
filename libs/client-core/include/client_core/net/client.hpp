#pragma once
// The network thread and its handle.
//
//   auto net = client_core::net::NetHandle::spawn(ConnectOptions{url, "Ann", "main"});
//   net.send(ClientMessage::SpacePing{.id = 1});       // any thread; never blocks
//   for (NetEvent& event : net.poll()) { ... }          // once per frame, at most 256 events
//
// `NetHandle` owns the sending end of the command queue, the receiving end of the event queue
// and the shutdown watch; the thread "tevra-client-net" owns the other ends through the network
// actor. Destroying the handle sets the shutdown flag, closes the queues and detaches the thread
// without waiting for it. `send`, `connect` and `poll` may be called from several threads at once.
//
// Received messages wait for `poll` in a bounded queue: once `event_bound` is reached the session
// reads no further frame until the frame loop has drained half of it, so a server that sends
// faster than the frames take is slowed by TCP instead of growing the client's memory. Nothing is
// dropped, and commands, pings and the session's timing go on while it waits.
//
// Every event carries the id of the connection that produced it; `poll` remembers the id of the
// latest `Connected` and `send` stamps messages with it. A session writes only messages stamped
// with its own id, so nothing queued for one connection reaches the next.

#include "client_core/async/queue.hpp"
#include "client_core/async/service_thread.hpp"

#include <space_protocol/client_messages.hpp>
#include <space_protocol/server_messages.hpp>

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace client_core::net::client {

using space_protocol::messages::ClientMessage;
using space_protocol::messages::ServerMessage;

struct ConnectOptions {
    std::string url;
    std::string name;
    std::string session;  // "main" is the default session: the join then carries no session id

    friend bool operator==(const ConnectOptions&, const ConnectOptions&) = default;
};

struct NetCommand {
    struct Connect {
        ConnectOptions options;
    };
    struct Send {
        ClientMessage message;
        std::uint64_t connection = 0;  // the connection the message was queued for
    };
    struct Disconnect {};
    struct Shutdown {};

    using Variant = std::variant<Connect, Send, Disconnect, Shutdown>;
    Variant value;

    template <class T>
        requires std::is_constructible_v<Variant, T&&>
    NetCommand(T&& command) : value(std::forward<T>(command)) {}
};

struct NetEvent {
    struct Connected {};  // the socket is open and the join was sent
    struct Message {
        ServerMessage message;
    };
    struct Disconnected {
        std::string text;
    };
    struct Error {
        std::string text;
        // An undecodable frame: the connection stays open. Every other error ends the attempt or
        // the connection, and a Disconnected follows.
        bool connection_kept = false;
    };

    using Variant = std::variant<Connected, Message, Disconnected, Error>;
    Variant value;

    template <class T>
        requires std::is_constructible_v<Variant, T&&>
    NetEvent(T&& event) : value(std::forward<T>(event)) {}
};

using StampedEvent = std::pair<std::uint64_t, NetEvent>;

// The sending end that one connection is given.
struct NetEvents {
    async::Sender<StampedEvent> sender;
    std::uint64_t connection = 0;

    // Queues (connection, event), counting `bytes` (the frame's size) against the event bound.
    // True means NOT delivered (the handle is gone); the actor and the session ignore the result.
    bool send(NetEvent event, std::size_t bytes = 0) const;
};

// The time that the actor and the session go by, and their waits on it. Without one they use the
// steady clock; a test gives a clock of its own that it moves by hand, so that a wait is checked to
// the tick rather than against the wall clock.
class NetClock {
public:
    using time_point = std::chrono::steady_clock::time_point;

    virtual ~NetClock() = default;
    virtual time_point now() const = 0;
    // Completes once `now()` has reached `deadline`, or as soon as the awaiting operation is
    // cancelled (a wait raced against others is cancelled when another wins). Awaited on the
    // caller's strand.
    virtual boost::asio::awaitable<void> wait_until(time_point deadline) = 0;
};

// Fixed waits of the network actor and session. Only tests shorten them or give their own clock.
struct NetTiming {
    std::chrono::nanoseconds initial_backoff = std::chrono::milliseconds(250);
    std::chrono::nanoseconds max_backoff = std::chrono::seconds(10);
    std::chrono::nanoseconds ping_period = std::chrono::seconds(2);
    // How long a requested close waits for the server's closing handshake before the socket is
    // dropped anyway.
    std::chrono::nanoseconds close_grace = std::chrono::milliseconds(500);
    // None: the steady clock.
    std::shared_ptr<NetClock> clock;
};

// The wait after the next loss: twice `current`, at most `max`.
std::chrono::nanoseconds next_backoff(std::chrono::nanoseconds current, std::chrono::nanoseconds max);

class NetHandle {
public:
    // Starts the network thread; with options it connects at once. A thread that cannot be
    // started stops the program with "spawn network thread: <error>".
    static NetHandle spawn(std::optional<ConnectOptions> options, NetTiming timing = {});

    NetHandle(NetHandle&&) noexcept = default;
    NetHandle& operator=(NetHandle&&) noexcept = default;

    // Queues a connect; dropped silently once the thread has ended.
    void connect(ConnectOptions options) const;
    // Queues the message stamped with the current connection id; false once the thread has ended.
    bool send(ClientMessage message) const;
    // Takes up to 256 waiting events, oldest first; never blocks on the network thread.
    std::vector<NetEvent> poll() const;

    // The id of the connection that `poll` last saw connect; 0 before the first.
    std::uint64_t connection() const;

    static constexpr std::size_t poll_limit = async::ServiceThread<NetCommand, StampedEvent>::poll_limit;
    // Four frames' worth of events, or 8 MiB of received text, whichever comes first. A message of
    // any size is still read when the queue has room: the bound is passed by one message at most.
    static constexpr async::Bound event_bound{.items = 4 * poll_limit, .weight = 8u << 20};

private:
    using Service = async::ServiceThread<NetCommand, StampedEvent>;

    explicit NetHandle(Service service)
        : service_(std::move(service)), connection_(std::make_unique<std::atomic<std::uint64_t>>(0)) {}

    Service service_;
    std::unique_ptr<std::atomic<std::uint64_t>> connection_;
};

// How one session ended.
struct SessionOutcome {
    struct Lost {};
    struct Switch {
        ConnectOptions options;
    };
    struct Closed {};

    using Variant = std::variant<Lost, Switch, Closed>;
    Variant value;

    template <class T>
        requires std::is_constructible_v<Variant, T&&>
    SessionOutcome(T&& outcome) : value(std::forward<T>(outcome)) {}
};

// The one task of the network thread: runs sessions, numbers connections from 1, reconnects
// with back-off. Ends on `Shutdown` or a closed command queue while idle or waiting. Must run on
// a strand.
boost::asio::awaitable<void> run_actor(std::optional<ConnectOptions> options, async::Receiver<NetCommand> commands,
                                       async::Sender<StampedEvent> events, NetTiming timing = {});

// One connection attempt and, when it succeeds, the whole life of that connection. Must run on
// a strand.
boost::asio::awaitable<SessionOutcome> session(const ConnectOptions& options, async::Receiver<NetCommand>& commands,
                                               const NetEvents& events, std::uint64_t connection,
                                               NetTiming timing = {});

}  // namespace client_core::net::client
