/*
 * Keeps at most one WebSocket session going, driven by a command queue and answering through a
 * queue of events stamped with a connection number. NetHandle::spawn starts network_task, which
 * runs run_actor until shutdown; run_actor idles, runs a session, then acts on its outcome: Closed
 * returns to idle, Switch connects with new options at once, and Lost retries after a backoff. A
 * session opens the stream, sends the join and then serves commands, reads and pings. The number
 * seen by poll comes back on each sent message, so one meant for an earlier connection is dropped.
 */
#include "client_core/net/client.hpp"

#include "client_core/async/fair.hpp"
#include "client_core/net/ws_url.hpp"
#include "ws_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>


namespace client_core::net::client {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using std::chrono::steady_clock;

namespace {

// Errors come back as values instead of exceptions. In a wait joined by ||, any completion then
// ends the wait, and the code afterwards checks for itself what is ready.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr async::ServiceTexts service_texts{
    .thread_name = "tevra-client-net",
    .spawn_failed = "spawn network thread",
    .runtime_failed = "network runtime",
    .lock_broken = "net events lock",
    .with_cause = true,
};

// Plain literals: no static destructor may run under a network thread that outlives main.
constexpr const char* text_closed = "切断しました";
constexpr const char* text_reconnect = "接続が切れました。再接続します";
constexpr const char* text_cannot_connect = "WebSocket に接続できません: ";
constexpr const char* text_bad_frame = "サーバーメッセージを解釈できません: ";
constexpr const char* text_server_closed = "サーバーが接続を閉じました";
constexpr const char* text_stream_ended = "接続が終了しました";
constexpr const char* text_too_large = "サーバーメッセージが大きすぎます (上限 64 MiB)";
static_assert(detail::max_message_bytes == 64u << 20, "the text names the limit");

// Deadlines must be computed with this and waited for with wait_until, so that both use the same
// clock when timing supplies its own.
NetClock::time_point now_on(const NetTiming& timing) {
    return timing.clock ? timing.clock->now() : steady_clock::now();
}

asio::awaitable<void> wait_until(const NetTiming& timing, NetClock::time_point deadline) {
    if (timing.clock) {
        co_await timing.clock->wait_until(deadline);
    } else {
        // A deadline already past completes at once. The error of a cancelled wait is discarded
        // here, so callers ask cancelled() afterwards.
        asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
        co_await timer.async_wait(use_tuple);
    }
}

asio::awaitable<bool> cancelled() {
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

// Wall-clock milliseconds since the Unix epoch; 0 before it.
std::uint64_t ping_id() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// The session named "main" is sent as no session_id at all; any other name is sent as it stands.
ClientMessage join_message(const ConnectOptions& options) {
    return ClientMessage::SpaceJoin{
        .name = options.name,
        .session_id = options.session == "main" ? std::nullopt : std::optional<std::string>(options.session),
        .template_id = "qelmor-3d",
        .schema_version = 1,
    };
}

// False covers both a message that cannot be turned into JSON and a failed write; callers end the
// session as Lost in either case.
asio::awaitable<bool> send_message(detail::WsStream& stream, const ClientMessage& message) {
    auto text = message.to_json();
    if (!text) co_return false;
    co_return co_await stream.write_text(*text);
}

// Aborts the connection on every way out of a session, the socket included.
struct AbortOnExit {
    std::shared_ptr<detail::WsStream> stream;
    ~AbortOnExit() { stream->abort(); }
};

// Runs until the shutdown watch changes or run_actor returns; whichever ends first cancels the
// other. watch takes its receiver as a parameter rather than a capture, so the coroutine frame
// owns it for the whole wait.
asio::awaitable<void> network_task(std::optional<ConnectOptions> options, async::Receiver<NetCommand> commands,
                                   async::Sender<StampedEvent> events, async::WatchReceiver<bool> shutdown,
                                   NetTiming timing) {
    auto watch = [](async::WatchReceiver<bool> shutdown) -> asio::awaitable<void> { co_await shutdown.changed(); };
    co_await (watch(std::move(shutdown)) ||
              run_actor(std::move(options), std::move(commands), std::move(events), timing));
}

}  // namespace

bool NetEvents::send(NetEvent event, std::size_t bytes) const {
    return !sender.send({connection, std::move(event)}, bytes);
}

// Comparing with half of max first keeps the doubling from overflowing or passing max. With a max
// of 30 s, 8 s becomes 16 s, and 16 s becomes 30 s because it is above 15 s.
std::chrono::nanoseconds next_backoff(std::chrono::nanoseconds current, std::chrono::nanoseconds max) {
    return current > max / 2 ? max : current * 2;
}

// --- Handle ---------------------------------------------------------------------------------------

NetHandle NetHandle::spawn(std::optional<ConnectOptions> options, NetTiming timing) {
    // The options are copied into network_task, whose coroutine frame then owns them, so nothing
    // refers back to this lambda.
    return NetHandle(Service::spawn(service_texts, [options = std::move(options), timing](Service::Ends ends,
                                                                                         asio::any_io_executor) {
        return network_task(options, std::move(ends.commands), std::move(ends.events), std::move(ends.shutdown),
                            timing);
    }, event_bound));
}

void NetHandle::connect(ConnectOptions options) const { service_.send(NetCommand::Connect{std::move(options)}); }

// Stamps the message with the last connection whose Connected the caller has polled, not with the
// one the network side has reached. If connection 2 is open but its Connected is still queued, the
// message carries 1 and serve_command drops it.
bool NetHandle::send(ClientMessage message) const {
    return service_.send(NetCommand::Send{std::move(message), connection()});
}

std::vector<NetEvent> NetHandle::poll() const {
    // The number is stored before the events are returned, so a message sent in answer to
    // Connected already carries the new connection. Relaxed order is enough because the atomic
    // passes on nothing but the number.
    auto stamped = service_.poll([this](const StampedEvent& event) {
        if (std::holds_alternative<NetEvent::Connected>(event.second.value))
            connection_->store(event.first, std::memory_order_relaxed);
    });
    std::vector<NetEvent> taken;
    taken.reserve(stamped.size());
    for (auto& event : stamped) taken.push_back(std::move(event.second));
    return taken;
}

std::uint64_t NetHandle::connection() const {
    // run_actor numbers connections from 1, so a message stamped 0 matches no session.
    return connection_ ? connection_->load(std::memory_order_relaxed) : 0;
}

// --- Actor ----------------------------------------------------------------------------------------

asio::awaitable<void> run_actor(std::optional<ConnectOptions> options, async::Receiver<NetCommand> commands,
                                async::Sender<StampedEvent> events, NetTiming timing) {
    auto backoff = timing.initial_backoff;
    std::uint64_t last_connection = 0;
    for (;;) {
        // Takes the options and leaves none behind, so any path that loops without setting them
        // again ends up idle.
        auto current = std::exchange(options, std::nullopt);
        if (!current) {
            auto command = co_await commands.receive();
            // An empty result means that the command queue is closed, which ends the actor.
            if (!command || co_await cancelled()) co_return;
            if (auto* connect = std::get_if<NetCommand::Connect>(&command->value)) options = std::move(connect->options);
            else if (std::holds_alternative<NetCommand::Shutdown>(command->value)) co_return;
            continue;  // Send and Disconnect are dropped while idle
        }

        // Raised for every attempt, failed ones included, so a number is never shared by two
        // sessions.
        ++last_connection;
        const NetEvents connection_events{events, last_connection};
        SessionOutcome outcome = co_await session(*current, commands, connection_events, last_connection, timing);
        if (co_await cancelled()) co_return;

        if (std::holds_alternative<SessionOutcome::Closed>(outcome.value)) {
            connection_events.send(NetEvent::Disconnected{std::string(text_closed)});
            continue;
        }
        // A Switch sends no Disconnected, starts the backoff afresh and connects in the next pass
        // without waiting.
        if (auto* change = std::get_if<SessionOutcome::Switch>(&outcome.value)) {
            backoff = timing.initial_backoff;
            options = std::move(change->options);
            continue;
        }

        connection_events.send(NetEvent::Disconnected{std::string(text_reconnect)});
        // Fixed once before the loop, so commands that are dropped do not prolong the wait: with a
        // backoff of 4 s, a Send after 1 s leaves 3 s.
        const auto deadline = now_on(timing) + backoff;
        bool waiting = true;
        while (waiting) {
            co_await (commands.async_wait(use_tuple) || wait_until(timing, deadline));
            if (co_await cancelled()) co_return;
            // Readiness is tested again instead of relying on which wait finished, because both
            // may be ready by now. If neither is, the loop simply waits again.
            const auto source = async::fair_pick({now_on(timing) >= deadline, commands.ready()});
            if (source == 0) {  // the timer
                options = *current;
                waiting = false;
            } else if (source == 1) {
                auto command = commands.try_receive();
                if (!command) co_return;  // closed
                if (auto* connect = std::get_if<NetCommand::Connect>(&command->value)) {
                    options = std::move(connect->options);
                    waiting = false;
                } else if (std::holds_alternative<NetCommand::Disconnect>(command->value)) {
                    // Leaves options empty, so the next pass is idle. No event is needed, as
                    // Disconnected went out before the wait.
                    waiting = false;
                } else if (std::holds_alternative<NetCommand::Shutdown>(command->value)) {
                    co_return;
                }
                // a Send is dropped; wait again for the same deadline
            }
        }
        backoff = next_backoff(backoff, timing.max_backoff);
    }
}

// --- Session --------------------------------------------------------------------------------------

namespace {

// Returns Lost even for a URL that does not parse, so run_actor follows the Error with a
// Disconnected and tries again after the backoff.
SessionOutcome cannot_connect(const ConnectOptions& options, const NetEvents& events) {
    events.send(NetEvent::Error{std::string(text_cannot_connect) + options.url});
    return SessionOutcome::Lost{};
}

// Opening: the connection attempt runs beside the commands, which may replace or end it. Empty once
// the stream is open, else how the session ended.
asio::awaitable<std::optional<SessionOutcome>> open_session(const ConnectOptions& options, const WsUrl& url,
                                                            std::shared_ptr<detail::WsStream> stream,
                                                            async::Receiver<NetCommand>& commands,
                                                            const NetEvents& events) {
    // Shared with the completion handler, which may run after open_session has returned because of
    // a command or a cancellation.
    struct Attempt {
        async::Event done;
        std::optional<std::string> failure;
    };
    auto attempt = std::make_shared<Attempt>();
    // Spawned on its own rather than awaited in the || below, where an arriving command would
    // cancel it. A Send that is merely dropped must leave the attempt running.
    asio::co_spawn(stream->executor(), stream->open(url),
                   [stream, attempt](std::exception_ptr error, std::optional<std::string> failure) {
                       // The failure is written before done is set, since the waiting side reads
                       // it as soon as it sees the event. An exception becomes a plain failure
                       // text.
                       attempt->failure = error ? std::optional<std::string>("connection attempt failed") : failure;
                       attempt->done.set();
                   });
    for (;;) {
        co_await (commands.async_wait(use_tuple) || attempt->done.async_wait(use_tuple));
        if (co_await cancelled()) co_return SessionOutcome::Closed{};
        const auto source = async::fair_pick({attempt->done.is_set(), commands.ready()});
        if (source == 0) {  // the attempt
            if (attempt->failure) co_return cannot_connect(options, events);
            co_return std::nullopt;
        }
        if (source == 1) {
            auto command = commands.try_receive();
            if (!command) co_return SessionOutcome::Closed{};  // closed
            if (auto* connect = std::get_if<NetCommand::Connect>(&command->value))
                co_return SessionOutcome::Switch{std::move(connect->options)};
            // Whatever is neither Connect nor Send ends the session here.
            if (!std::holds_alternative<NetCommand::Send>(command->value)) co_return SessionOutcome::Closed{};
            // a Send while connecting is dropped, whatever its id
        }
    }
}

// Running, one command: empty while the session goes on, else how it ended.
asio::awaitable<std::optional<SessionOutcome>> serve_command(detail::WsStream& stream, NetCommand command,
                                                             std::uint64_t connection, const NetTiming& timing) {
    if (auto* send = std::get_if<NetCommand::Send>(&command.value)) {
        // The stamp is compared first, so a stale message is never written: in session 3, a Send
        // stamped 2 is dropped and the session goes on. Only a failed write for the current
        // connection gives Lost.
        if (send->connection == connection && !co_await send_message(stream, send->message))
            co_return SessionOutcome::Lost{};
        co_return std::nullopt;  // sent, or stamped for another connection and dropped
    }
    if (auto* connect = std::get_if<NetCommand::Connect>(&command.value))
        co_return SessionOutcome::Switch{std::move(connect->options)};
    co_await stream.close(std::chrono::duration_cast<std::chrono::milliseconds>(timing.close_grace));
    co_return SessionOutcome::Closed{};
}

// Running, one item of the read: empty while the session goes on, else how it ended.
std::optional<SessionOutcome> serve_item(detail::ReadItem item, const NetEvents& events) {
    if (auto* text = std::get_if<detail::ReadText>(&item)) {
        // A text that cannot be parsed is reported as an Error but does not end the session. Both
        // events are queued with the size of the received text.
        auto message = ServerMessage::from_json(text->text);
        if (message) events.send(NetEvent::Message{std::move(*message)}, text->text.size());
        else events.send(NetEvent::Error{std::string(text_bad_frame) + message.error(), true}, text->text.size());
        return std::nullopt;
    }
    // From here on the outcomes are Lost, so run_actor adds its own Disconnected and reconnects
    // after the backoff.
    if (auto* close = std::get_if<detail::ReadClose>(&item)) {
        events.send(NetEvent::Disconnected{close->reason.value_or(std::string(text_server_closed))});
        return SessionOutcome::Lost{};
    }
    if (auto* error = std::get_if<detail::ReadError>(&item)) {
        events.send(NetEvent::Error{error->description});
        return SessionOutcome::Lost{};
    }
    if (std::holds_alternative<detail::ReadEnd>(item)) {
        events.send(NetEvent::Disconnected{std::string(text_stream_ended)});
        return SessionOutcome::Lost{};
    }
    // Unlike a text that fails to parse, an oversized message ends the session.
    if (std::holds_alternative<detail::ReadTooLarge>(item)) {
        events.send(NetEvent::Error{std::string(text_too_large)});
        return SessionOutcome::Lost{};
    }
    return std::nullopt;  // a binary frame
}

// Running, the read side of the wait: the next item of the stream. While the event queue is full
// no new read starts: this waits for the read under way, if any, or else for the frame loop to make
// room, so that the server is held back by TCP. The pending read is never cancelled.
asio::awaitable<void> next_item(detail::WsStream& stream, const async::Sender<StampedEvent>& events) {
    if (!events.full()) {
        stream.start_read();
        co_await stream.ready().async_wait(use_tuple);
    } else {
        co_await (stream.ready().async_wait(use_tuple) || events.async_wait_room(use_tuple));
    }
}

// Running: waits on the commands, the read and the ping timer, and serves the first ready of them
// in the rotation commands, read, timer from a random start, so that a steady stream of frames
// cannot starve commands or pings, nor the reverse.
asio::awaitable<SessionOutcome> run_session(detail::WsStream& stream, async::Receiver<NetCommand>& commands,
                                            const NetEvents& events, std::uint64_t connection, NetTiming timing) {
    auto next_tick = now_on(timing);  // the first ping is due at once
    for (;;) {
        co_await (commands.async_wait(use_tuple) || next_item(stream, events.sender) || wait_until(timing, next_tick));
        if (co_await cancelled()) co_return SessionOutcome::Closed{};
        const auto now = now_on(timing);
        // The order of this list fixes the meaning of source below: 0 is a command, 1 a read item,
        // 2 the ping timer. If none is ready, no branch runs and the loop waits again.
        const auto source = async::fair_pick({commands.ready(), stream.has_item(), now >= next_tick});
        std::optional<SessionOutcome> ended;
        if (source == 0) {
            auto command = commands.try_receive();
            if (!command) co_return SessionOutcome::Closed{};  // closed
            ended = co_await serve_command(stream, std::move(*command), connection, timing);
        } else if (source == 1) {
            // Dereferenced without a test because this source is picked only when has_item() was
            // true, and nothing is awaited in between.
            ended = serve_item(*stream.take_item(), events);
        } else if (source == 2) {
            if (!co_await send_message(stream, ClientMessage::SpacePing{.id = ping_id()}))
                co_return SessionOutcome::Lost{};
            // Late ticks are skipped: the next one is the first point of the grid after now.
            next_tick += timing.ping_period;
            // Requires a ping_period above zero. With a period of 10 s, a tick due at 100 s and
            // now at 137 s, next_tick is first 110 s; 27 / 10 + 1 gives 3 periods, so it becomes
            // 140 s. A tick equal to now also moves one period on.
            if (next_tick <= now) next_tick += ((now - next_tick) / timing.ping_period + 1) * timing.ping_period;
        }
        if (ended) co_return std::move(*ended);
    }
}

}  // namespace

// Runs one connection from the URL to its end and returns how it ended; run_actor decides what
// follows. The steps are strictly ordered: the stream is open before the join, and commands are
// served only after it.
asio::awaitable<SessionOutcome> session(const ConnectOptions& options, async::Receiver<NetCommand>& commands,
                                        const NetEvents& events, std::uint64_t connection, NetTiming timing) {
    auto url = parse_ws_url(options.url);
    if (!url) co_return cannot_connect(options, events);
    auto executor = co_await asio::this_coro::executor;
    auto stream = std::make_shared<detail::WsStream>(executor);
    // Set up before the stream is opened, so a failed, replaced or cancelled attempt is aborted as
    // well. The spawned attempt holds its own pointer to the stream, so dropping this one would
    // not be enough to end it.
    AbortOnExit abort_on_exit{stream};

    std::optional<SessionOutcome> ended = co_await open_session(options, *url, stream, commands, events);
    if (ended) co_return std::move(*ended);

    // Joining: the join is the first frame.
    const bool joined = co_await send_message(*stream, join_message(options));
    // No Error is sent here; the caller only sees the Disconnected that run_actor sends for Lost.
    if (!joined) co_return SessionOutcome::Lost{};
    // Sent once the join is written, without waiting for the server's answer. Messages stamped
    // with this connection can therefore only follow the join.
    events.send(NetEvent::Connected{});

    co_return co_await run_session(*stream, commands, events, connection, timing);
}

}  // namespace client_core::net::client
