// The network handle, actor and session against the scripted test space server, over real
// sockets on 127.0.0.1.
#include "client_core/net/client.hpp"

#include "test_support/space_server.hpp"

#include "test_support/ports.hpp"
#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include <dirent.h>

#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

using namespace client_core::net::client;
using namespace std::chrono_literals;
namespace ts = test_support;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

const std::string reconnect_notice = "接続が切れました。再接続します";

// A short text per event, for comparing sequences.
std::string describe(const NetEvent& event) {
    return std::visit(
        [](const auto& e) -> std::string {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, NetEvent::Connected>) return "Connected";
            else if constexpr (std::is_same_v<T, NetEvent::Disconnected>) return "Disconnected: " + e.text;
            else if constexpr (std::is_same_v<T, NetEvent::Error>) return (e.connection_kept ? "Error, kept: " : "Error: ") + e.text;
            else {
                return std::visit(
                    [](const auto& m) -> std::string {
                        using M = std::decay_t<decltype(m)>;
                        if constexpr (std::is_same_v<M, ServerMessage::SpacePong>) return "pong " + std::to_string(m.id);
                        else if constexpr (std::is_same_v<M, ServerMessage::SpaceWelcome>) return "welcome";
                        else if constexpr (std::is_same_v<M, ServerMessage::SpaceSnapshot>) return "snapshot";
                        else return "message";
                    },
                    e.message.value);
            }
        },
        event.value);
}

// Polls (as the engine does once per frame) until `count` events arrived or the time is up.
std::vector<std::string> poll_events(const NetHandle& net, std::size_t count, std::chrono::milliseconds timeout = 5s) {
    std::vector<std::string> seen;
    const auto end = Clock::now() + timeout;
    while (seen.size() < count && Clock::now() < end) {
        for (auto& event : net.poll()) seen.push_back(describe(event));
        std::this_thread::sleep_for(2ms);
    }
    return seen;
}

std::unique_ptr<ts::SpaceServer> start_server(ts::SpaceServerOptions options = {}) {
    auto server = ts::SpaceServer::start(std::move(options));
    EXPECT_TRUE(server) << server.error();
    return server ? std::move(*server) : nullptr;
}

ConnectOptions options_for(const ts::SpaceServer& server, std::string name = "Ann", std::string session = "main") {
    return {server.ws_url(), std::move(name), std::move(session)};
}

NetTiming slow_reconnect() {
    NetTiming timing;
    timing.initial_backoff = 30s;  // nothing reconnects while a test looks at one connection
    return timing;
}

std::optional<ts::Frame> wait_text(const ts::SpaceServer& server, std::size_t connection, std::string_view prefix,
                                   std::chrono::milliseconds timeout = 5s) {
    return server.wait_for(
        [&](const ts::Frame& f) {
            return f.connection == connection && f.kind == ts::FrameKind::Text && f.data.starts_with(prefix);
        },
        timeout);
}

// A clock that moves only when the test says so. The actor's waits register here, so the test can
// read the deadline that the actor is waiting for and let it pass to the tick.
class ManualClock : public NetClock {
public:
    time_point now() const override {
        std::lock_guard lock(mutex_);
        return now_;
    }

    asio::awaitable<void> wait_until(time_point deadline) override {
        auto wake = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, time_point::max());
        const std::uint64_t id = add(deadline, wake);
        if (id == 0) co_return;  // already due
        co_await wake->async_wait(asio::as_tuple(asio::use_awaitable));  // woken by `advance`, or cancelled
        std::lock_guard lock(mutex_);
        waiters_.erase(id);
        changed_.notify_all();
    }

    // Moves the clock on and wakes every wait that has become due.
    void advance(std::chrono::nanoseconds by) {
        std::lock_guard lock(mutex_);
        now_ += by;
        for (auto& [id, waiter] : waiters_)
            if (waiter.deadline <= now_) asio::post(waiter.wake->get_executor(), [wake = waiter.wake] { wake->cancel(); });
    }

    // Blocks until a wait begun after wait number `after` is waiting for a deadline still to come,
    // and returns how far off that deadline is; none when no such wait shows within 5 s.
    std::optional<std::chrono::nanoseconds> pending_wait(std::uint64_t after = 0) const {
        std::unique_lock lock(mutex_);
        std::optional<std::chrono::nanoseconds> left;
        changed_.wait_for(lock, 5s, [&] {
            for (const auto& [id, waiter] : waiters_)
                if (id > after && waiter.deadline > now_) left = waiter.deadline - now_;
            return left.has_value();
        });
        return left;
    }

    // The number of the latest wait begun.
    std::uint64_t last_wait() const {
        std::lock_guard lock(mutex_);
        return last_id_;
    }

    // Blocks until nothing waits on the clock; false when something still does after 5 s.
    bool idle() const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 5s, [&] { return waiters_.empty(); });
    }

private:
    struct Waiter {
        time_point deadline;
        std::shared_ptr<asio::steady_timer> wake;
    };

    std::uint64_t add(time_point deadline, std::shared_ptr<asio::steady_timer> wake) {
        std::lock_guard lock(mutex_);
        if (deadline <= now_) return 0;
        const std::uint64_t id = ++last_id_;
        waiters_.emplace(id, Waiter{deadline, std::move(wake)});
        changed_.notify_all();
        return id;
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    time_point now_ = time_point{} + std::chrono::hours(1);
    std::map<std::uint64_t, Waiter> waiters_;
    std::uint64_t last_id_ = 0;
};

NetTiming manual_timing(const std::shared_ptr<ManualClock>& clock) {
    NetTiming timing;
    timing.clock = clock;
    return timing;
}

ClientMessage avatar(std::string command) { return ClientMessage::SpaceSetAvatar{std::move(command), std::nullopt}; }

// The actor on a runtime of the test's own, with the test holding the other ends of its queues.
struct ActorRig {
    asio::io_context runtime;
    // The command queue is made here rather than by make_queue, so that the test can see when the
    // actor has taken what was sent.
    std::shared_ptr<client_core::async::detail::QueueState<NetCommand>> command_state =
        std::make_shared<client_core::async::detail::QueueState<NetCommand>>();
    std::optional<client_core::async::Sender<NetCommand>> commands;
    // Bounded as the handle's is; made here too, so that the test can see what waits in it.
    std::shared_ptr<client_core::async::detail::QueueState<StampedEvent>> event_state = [] {
        auto state = std::make_shared<client_core::async::detail::QueueState<StampedEvent>>();
        state->bound = NetHandle::event_bound;
        return state;
    }();
    std::optional<client_core::async::Receiver<StampedEvent>> events;
    std::thread worker;

    ActorRig(std::optional<ConnectOptions> options, NetTiming timing) {
        client_core::async::Sender<NetCommand> command_tx(command_state);
        client_core::async::Receiver<NetCommand> command_rx(command_state);
        client_core::async::Sender<StampedEvent> event_tx(event_state);
        client_core::async::Receiver<StampedEvent> event_rx(event_state);
        commands.emplace(std::move(command_tx));
        events.emplace(std::move(event_rx));
        asio::co_spawn(asio::make_strand(runtime),
                       run_actor(std::move(options), std::move(command_rx), std::move(event_tx), timing), asio::detached);
        worker = std::thread([this] { runtime.run(); });
    }
    ~ActorRig() {
        commands.reset();
        runtime.stop();
        worker.join();
    }

    // Blocks until the actor has taken every command sent; false when one is still queued after 5 s.
    bool commands_taken() const {
        const auto end = Clock::now() + 5s;
        for (;;) {
            {
                std::lock_guard lock(command_state->mutex);
                if (command_state->items.empty()) return true;
            }
            if (Clock::now() >= end) return false;
            std::this_thread::sleep_for(1ms);
        }
    }

    struct Seen {
        std::uint64_t connection;
        std::string text;
        Clock::time_point at;
    };
    std::vector<Seen> take(std::size_t count, std::chrono::milliseconds timeout = 5s) {
        std::vector<Seen> seen;
        const auto end = Clock::now() + timeout;
        while (seen.size() < count && Clock::now() < end) {
            while (auto next = events->try_receive()) seen.push_back({next->first, describe(next->second), Clock::now()});
            std::this_thread::sleep_for(1ms);
        }
        return seen;
    }
};


}  // namespace

TEST(NetSession, JoinTextWithAndWithoutSessionId) {
    struct Row {
        std::string session;
        std::string join;
    };
    const Row rows[] = {
        {"main", R"({"type":"space_join","name":"Ann","templateId":"qelmor-3d","schemaVersion":1})"},
        {"Main", R"({"type":"space_join","name":"Ann","sessionId":"Main","templateId":"qelmor-3d","schemaVersion":1})"},
        {"", R"({"type":"space_join","name":"Ann","sessionId":"","templateId":"qelmor-3d","schemaVersion":1})"},
        {"room-7", R"({"type":"space_join","name":"Ann","sessionId":"room-7","templateId":"qelmor-3d","schemaVersion":1})"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.session);
        auto server = start_server();
        auto net = NetHandle::spawn(options_for(*server, "Ann", row.session));
        auto first = server->wait_frame(0, 5s);
        ASSERT_TRUE(first);
        EXPECT_EQ(first->kind, ts::FrameKind::Text);
        EXPECT_EQ(first->data, row.join);
        EXPECT_EQ(poll_events(net, 3), (std::vector<std::string>{"Connected", "welcome", "snapshot"}));
        EXPECT_EQ(net.connection(), 1u);
    }
}

TEST(NetSession, FirstPingAtOnceThenEveryTwoSeconds) {
    auto server = start_server();
    auto clock = std::make_shared<ManualClock>();
    auto net = NetHandle::spawn(options_for(*server), manual_timing(clock));
    auto join = server->wait_frame(0, 5s);
    auto first = server->wait_frame(1, 5s);  // the clock has not moved
    ASSERT_TRUE(join && first);
    EXPECT_EQ(clock->pending_wait(), 2s);
    clock->advance(2s);
    auto second = server->wait_frame(2, 5s);
    ASSERT_TRUE(second);
    EXPECT_EQ(clock->pending_wait(), 2s);  // the next one on the same grid
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    for (const auto* ping : {&*first, &*second}) {
        ASSERT_TRUE(ping->data.starts_with(R"({"type":"space_ping","id":)")) << ping->data;
        const auto id = std::stoll(ping->data.substr(26));
        EXPECT_NEAR(static_cast<double>(id), static_cast<double>(now_ms), 5000.0);
        EXPECT_EQ(ping->data.back(), '}');
    }
}

TEST(NetSession, BadFramesGiveAnErrorAndTheNextFrameStillArrives) {
    ts::SpaceServerOptions options;
    options.after_join = {
        ts::SendText{R"({"type":"space_pong"})"},
        ts::SendText{R"({"id":42})"},
        ts::SendBinary{std::string("\x01\x02\x00\xff", 4)},
        ts::SendPing{"are you there"},
        ts::SendText{R"({"type":"space_pong","id":42})"},
    };
    auto server = start_server(std::move(options));
    auto net = NetHandle::spawn(options_for(*server), slow_reconnect());
    EXPECT_EQ(poll_events(net, 6), (std::vector<std::string>{
                                       "Connected",
                                       "welcome",
                                       "snapshot",
                                       "Error, kept: サーバーメッセージを解釈できません: missing field `id`",
                                       "Error, kept: サーバーメッセージを解釈できません: missing field `type` at line 1 column 9",
                                       "pong 42",
                                   }));
    // The server's ping was answered with its own payload.
    auto pong = server->wait_for([](const ts::Frame& f) { return f.kind == ts::FrameKind::Pong; }, 2s);
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->data, "are you there");
    EXPECT_FALSE(server->wait_closed(0, 100ms));
}

TEST(NetSession, EndingsReportedByTheServerSide) {
    struct Row {
        const char* what;
        ts::Action action;
        std::string text;
    };
    const Row rows[] = {
        {"close with a reason", ts::Close{1000, "bye"}, "Disconnected: bye"},
        {"close with another code", ts::Close{4001, "kicked"}, "Disconnected: kicked"},
        {"close with a code and no reason", ts::Close{1000, ""}, "Disconnected: サーバーが接続を閉じました"},
        {"close without payload", ts::CloseNoPayload{}, "Disconnected: サーバーが接続を閉じました"},
        {"close keeping the TCP connection open", ts::CloseKeepTcp{"later"}, "Disconnected: later"},
        {"TCP dropped", ts::DropTcp{}, "Disconnected: 接続が終了しました"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        auto server = start_server();
        auto net = NetHandle::spawn(options_for(*server), slow_reconnect());
        ASSERT_EQ(poll_events(net, 3).size(), 3u);
        server->send({row.action});
        EXPECT_EQ(poll_events(net, 2, 3s), (std::vector<std::string>{row.text, "Disconnected: " + reconnect_notice}));
    }
}

// A frame that breaks RFC 6455 is a receive failure: the WebSocket layer's description as an
// error, the socket closed at once although the server answers nothing and keeps its end open (no
// later than a requested close would give up), and a new connection after the back-off.
TEST(NetSession, AFrameThatBreaksTheProtocolIsAReceiveFailure) {
    struct Expected {
        std::string text;
        std::string close;  // the payload of the WebSocket layer's own close frame: the code
    };
    const std::string protocol_error("\x03\xea", 2), bad_payload("\x03\xef", 2);  // 1002, 1007
    const std::map<std::string, Expected> expected = {
        {"continuation without a start", {"The WebSocket continuation frame was unexpected", protocol_error}},
        {"text that is not UTF-8", {"The WebSocket frame payload was not valid utf8", bad_payload}},
        {"reserved bit set", {"The WebSocket frame contained illegal reserved bits", protocol_error}},
        {"control frame over 125 bytes", {"The WebSocket control frame size was invalid", protocol_error}},
        {"fragmented ping", {"The WebSocket control frame was fragmented", protocol_error}},
        {"text frame inside a fragmented message", {"The WebSocket data frame was unexpected", protocol_error}},
        {"masked frame", {"The WebSocket frame was masked", protocol_error}},
        {"reserved opcode", {"The WebSocket frame contained an illegal opcode", protocol_error}},
    };
    NetTiming timing;
    timing.initial_backoff = 100ms;
    timing.close_grace = 500ms;
    const auto frames = ts::protocol_breaking_frames();
    EXPECT_EQ(frames.size(), expected.size());
    for (const auto& frame : frames) {
        SCOPED_TRACE(frame.name);
        const auto row = expected.find(frame.name);
        ASSERT_NE(row, expected.end());
        auto server = start_server();
        auto net = NetHandle::spawn(options_for(*server), timing);
        ASSERT_EQ(poll_events(net, 3), (std::vector<std::string>{"Connected", "welcome", "snapshot"}));
        server->send({ts::SendRaw{frame.bytes}});
        EXPECT_TRUE(server->wait_closed(0, std::chrono::duration_cast<std::chrono::milliseconds>(timing.close_grace)));
        EXPECT_EQ(poll_events(net, 5, 3s), (std::vector<std::string>{"Error: " + row->second.text,
                                                                     "Disconnected: " + reconnect_notice, "Connected",
                                                                     "welcome", "snapshot"}));
        EXPECT_EQ(server->connection_count(), 2u);
        auto close = server->wait_for([](const ts::Frame& f) { return f.kind == ts::FrameKind::Close; }, 0ms);
        ASSERT_TRUE(close);
        EXPECT_EQ(close->connection, 0u);
        EXPECT_EQ(close->data, row->second.close);
    }
}

TEST(NetSession, AMessageStampedForAnOldConnectionNeverReachesTheServer) {
    auto server = start_server();
    NetTiming timing;
    timing.initial_backoff = 20ms;
    auto net = NetHandle::spawn(options_for(*server), timing);
    ASSERT_TRUE(server->wait_frame(0, 5s));
    EXPECT_TRUE(net.send(avatar("before-connected")));  // stamped 0: dropped
    ASSERT_EQ(poll_events(net, 3), (std::vector<std::string>{"Connected", "welcome", "snapshot"}));
    EXPECT_TRUE(net.send(avatar("first")));
    ASSERT_TRUE(wait_text(*server, 0, R"({"type":"space_set_avatar","commandId":"first")"));

    server->send({ts::DropTcp{}});
    ASSERT_TRUE(server->wait_connections(2, 5s));
    ASSERT_TRUE(wait_text(*server, 1, R"({"type":"space_join")"));
    // The second session runs, but the handle has not seen it connect: this one carries id 1.
    EXPECT_TRUE(net.send(avatar("stale")));
    auto events = poll_events(net, 5);
    ASSERT_EQ(events, (std::vector<std::string>{"Disconnected: 接続が終了しました", "Disconnected: " + reconnect_notice,
                                                "Connected", "welcome", "snapshot"}));
    EXPECT_EQ(net.connection(), 2u);
    EXPECT_TRUE(net.send(avatar("fresh")));
    ASSERT_TRUE(wait_text(*server, 1, R"({"type":"space_set_avatar","commandId":"fresh")"));
    for (const auto& frame : server->frames()) {
        EXPECT_EQ(frame.data.find("before-connected"), std::string::npos);
        EXPECT_EQ(frame.data.find("stale"), std::string::npos);
    }
}

TEST(NetSession, PollTakesAtMost256EventsInOrder) {
    ts::SpaceServerOptions options;
    for (int i = 0; i < 300; ++i) options.after_join.push_back(ts::SendText{R"({"type":"space_pong","id":)" + std::to_string(i) + "}"});
    options.after_join.push_back(ts::SendText{R"({"type":"space_pong","id":999})"});
    auto server = start_server(std::move(options));
    auto net = NetHandle::spawn(options_for(*server), slow_reconnect());
    // Joined; give the server time to write every frame and the client to queue every event.
    ASSERT_TRUE(server->wait_frame(0, 5s));
    std::this_thread::sleep_for(700ms);
    auto first = net.poll();
    auto second = net.poll();
    ASSERT_EQ(first.size(), 256u);
    ASSERT_EQ(second.size(), 303u - 256u + 1u);
    EXPECT_EQ(describe(first[0]), "Connected");
    EXPECT_EQ(describe(first[3]), "pong 0");
    EXPECT_EQ(describe(first[255]), "pong 252");
    EXPECT_EQ(describe(second[0]), "pong 253");
    EXPECT_EQ(describe(second.back()), "pong 999");
    EXPECT_TRUE(net.poll().empty());
}

TEST(NetHandle, DroppingTheHandleClosesTheSocketWithoutACloseFrame) {
    auto server = start_server();
    {
        auto net = NetHandle::spawn(options_for(*server));
        ASSERT_EQ(poll_events(net, 3).size(), 3u);
    }
    EXPECT_TRUE(server->wait_closed(0, 3s));
    for (const auto& frame : server->frames()) EXPECT_NE(frame.kind, ts::FrameKind::Close);
}

TEST(NetHandle, IdleUntilConnectAndSendBeforeAnyConnectionIsQueued) {
    auto server = start_server();
    auto net = NetHandle::spawn(std::nullopt);
    EXPECT_TRUE(net.send(avatar("nobody")));
    EXPECT_TRUE(net.poll().empty());
    EXPECT_FALSE(server->wait_connections(1, 200ms));
    net.connect(options_for(*server, "Bob"));
    auto join = server->wait_frame(0, 5s);
    ASSERT_TRUE(join);
    EXPECT_EQ(join->data, R"({"type":"space_join","name":"Bob","templateId":"qelmor-3d","schemaVersion":1})");
    EXPECT_EQ(poll_events(net, 3), (std::vector<std::string>{"Connected", "welcome", "snapshot"}));
    EXPECT_EQ(net.connection(), 1u);
}

TEST(NetHandle, TheThreadCarriesATruncatedName) {
    auto net = NetHandle::spawn(std::nullopt);
    bool found = false;
    for (int attempt = 0; attempt < 100 && !found; ++attempt) {
        if (DIR* tasks = opendir("/proc/self/task")) {
            while (dirent* entry = readdir(tasks)) {
                std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
                std::string name;
                std::getline(comm, name);
                found = found || name == "tevra-client-ne";
            }
            closedir(tasks);
        }
        if (!found) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(found);
}

TEST(NetHandle, TheProcessExitsWhileTheThreadRuns) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ts::SpaceServerOptions busy;
            busy.after_join.assign(20000, ts::SendText{R"({"type":"space_pong","id":1})"});
            auto server = ts::SpaceServer::start(std::move(busy));
            auto* net = new NetHandle(NetHandle::spawn(options_for(**server)));
            (*server)->wait_frame(1, 5s);  // joined and pinging, frames pouring in
            (void)net;
            std::exit(3);  // static destructors run while the network thread is busy
        },
        testing::ExitedWithCode(3), "");
}

TEST(NetActor, BackoffDoublesUpToItsBoundAgainstARefusedPort) {
    EXPECT_EQ(next_backoff(250ms, 10s), 500ms);
    std::vector<std::chrono::milliseconds> real{250ms};
    while (real.size() < 9) real.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(next_backoff(real.back(), 10s)));
    EXPECT_EQ(real, (std::vector<std::chrono::milliseconds>{250ms, 500ms, 1000ms, 2000ms, 4000ms, 8000ms, 10000ms,
                                                           10000ms, 10000ms}));

    // The same rule, followed by the actor: each wait is the one it waits for, and it attempts
    // again only when the clock has gone that far.
    const test_support::RefusingPort refused;
    const std::string url = "ws://127.0.0.1:" + std::to_string(refused.port()) + "/ws";
    auto clock = std::make_shared<ManualClock>();
    ActorRig rig(ConnectOptions{url, "Ann", "main"}, manual_timing(clock));
    for (std::size_t i = 0; i <= real.size(); ++i) {
        SCOPED_TRACE("attempt " + std::to_string(i + 1));
        auto seen = rig.take(2);
        ASSERT_EQ(seen.size(), 2u);
        for (const auto& event : seen) EXPECT_EQ(event.connection, i + 1);
        EXPECT_EQ(seen[0].text, "Error: WebSocket に接続できません: " + url);
        EXPECT_EQ(seen[1].text, "Disconnected: " + reconnect_notice);
        if (i == real.size()) break;
        EXPECT_EQ(clock->pending_wait(), real[i]);
        clock->advance(real[i]);
    }
}

TEST(NetActor, RequestedEndingsAndSwitching) {
    auto server = start_server();
    ActorRig rig(options_for(*server, "Ann"), slow_reconnect());
    ASSERT_EQ(rig.take(3).size(), 3u);  // Connected, welcome, snapshot of connection 1

    // Connect while running: no close frame, the next id, no notice.
    rig.commands->send(NetCommand::Connect{options_for(*server, "Bob")});
    auto second = rig.take(3);
    ASSERT_EQ(second.size(), 3u);
    EXPECT_EQ(second[0].connection, 2u);
    EXPECT_EQ(second[0].text, "Connected");
    ASSERT_TRUE(wait_text(*server, 1, R"({"type":"space_join","name":"Bob")"));
    EXPECT_TRUE(server->wait_closed(0, 2s));

    // Disconnect while running: a close frame without payload, then the closing notice, then idle.
    rig.commands->send(NetCommand::Disconnect{});
    auto closed = rig.take(1);
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].connection, 2u);
    EXPECT_EQ(closed[0].text, "Disconnected: 切断しました");
    auto close = server->wait_for([](const ts::Frame& f) { return f.kind == ts::FrameKind::Close; }, 2s);
    ASSERT_TRUE(close);
    EXPECT_EQ(close->connection, 1u);
    EXPECT_EQ(close->data, "");
    for (const auto& frame : server->frames()) {
        if (frame.kind == ts::FrameKind::Close) {
            EXPECT_EQ(frame.connection, 1u);
        }
    }

    // Idle: Send and Disconnect are dropped without events; Connect takes the next id.
    rig.commands->send(NetCommand::Send{avatar("idle"), 2});
    rig.commands->send(NetCommand::Disconnect{});
    EXPECT_TRUE(rig.take(1, 200ms).empty());
    rig.commands->send(NetCommand::Connect{options_for(*server, "Cy")});
    auto third = rig.take(3);
    ASSERT_EQ(third.size(), 3u);
    EXPECT_EQ(third[0].connection, 3u);
    EXPECT_EQ(third[0].text, "Connected");
    // Shutdown while running only ends the session: the closing notice, and the actor stays.
    rig.commands->send(NetCommand::Shutdown{});
    auto shut = rig.take(1);
    ASSERT_EQ(shut.size(), 1u);
    EXPECT_EQ(shut[0].connection, 3u);
    EXPECT_EQ(shut[0].text, "Disconnected: 切断しました");
    rig.commands->send(NetCommand::Connect{options_for(*server, "Di")});
    auto fourth = rig.take(3);
    ASSERT_FALSE(fourth.empty());
    EXPECT_EQ(fourth[0].connection, 4u);
    EXPECT_EQ(fourth[0].text, "Connected");
}

namespace {

// Accepts TCP connections (through the backlog) and never answers the WebSocket handshake.
struct SilentServer {
    asio::io_context ioc;
    asio::ip::tcp::acceptor acceptor{ioc, {asio::ip::make_address("127.0.0.1"), 0}};
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/ws"; }
};

}  // namespace

TEST(NetActor, ConnectOrDisconnectWhileConnectingAbandonsTheAttemptSilently) {
    SilentServer silent;
    auto server = start_server();
    ActorRig rig(ConnectOptions{silent.url(), "Ann", "main"}, slow_reconnect());
    EXPECT_TRUE(rig.take(1, 300ms).empty());  // still connecting
    rig.commands->send(NetCommand::Send{avatar("while-connecting"), 1});
    rig.commands->send(NetCommand::Connect{options_for(*server)});
    auto switched = rig.take(3);
    ASSERT_EQ(switched.size(), 3u);
    EXPECT_EQ(switched[0].connection, 2u);  // no event at all from the abandoned attempt
    EXPECT_EQ(switched[0].text, "Connected");

    rig.commands->send(NetCommand::Connect{ConnectOptions{silent.url(), "Ann", "main"}});
    ASSERT_TRUE(server->wait_closed(0, 2s));  // switching dropped the running connection
    EXPECT_TRUE(rig.take(1, 300ms).empty());
    rig.commands->send(NetCommand::Disconnect{});
    auto closed = rig.take(1);
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].connection, 3u);
    EXPECT_EQ(closed[0].text, "Disconnected: 切断しました");
    for (const auto& frame : server->frames()) EXPECT_EQ(frame.data.find("while-connecting"), std::string::npos);
}

TEST(NetActor, CommandsDuringTheBackoffWait) {
    const test_support::RefusingPort first, other;
    const std::string first_url = "ws://127.0.0.1:" + std::to_string(first.port()) + "/a";
    const std::string other_url = "ws://127.0.0.1:" + std::to_string(other.port()) + "/b";
    auto clock = std::make_shared<ManualClock>();
    NetTiming timing = manual_timing(clock);
    timing.initial_backoff = 300ms;
    ActorRig rig(ConnectOptions{first_url, "Ann", "main"}, timing);
    auto error_of = [](const std::string& url) { return "Error: WebSocket に接続できません: " + url; };

    auto one = rig.take(2);
    ASSERT_EQ(one.size(), 2u);
    ASSERT_EQ(clock->pending_wait(), 300ms);
    // A Send neither shortens nor lengthens the wait: the actor waits again for the same deadline.
    const auto before_send = clock->last_wait();
    rig.commands->send(NetCommand::Send{avatar("dropped"), 1});
    EXPECT_EQ(clock->pending_wait(before_send), 300ms);
    clock->advance(300ms);
    auto two = rig.take(2);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].connection, 2u);
    EXPECT_EQ(two[0].text, error_of(first_url));

    // Connect during the 600 ms wait connects at once (the clock does not move), with the new options.
    ASSERT_EQ(clock->pending_wait(), 600ms);
    rig.commands->send(NetCommand::Connect{ConnectOptions{other_url, "Ann", "main"}});
    auto three = rig.take(2);
    ASSERT_EQ(three.size(), 2u);
    EXPECT_EQ(three[0].connection, 3u);
    EXPECT_EQ(three[0].text, error_of(other_url));

    // Disconnect during the 1200 ms wait: idle, without a further notice, also once the wait is over.
    // The clock moves only once the actor has taken the Disconnect: an expired timer beside it
    // would be a fair choice too.
    ASSERT_EQ(clock->pending_wait(), 1200ms);
    rig.commands->send(NetCommand::Disconnect{});
    ASSERT_TRUE(rig.commands_taken());
    ASSERT_TRUE(clock->idle());
    clock->advance(1200ms);
    EXPECT_TRUE(rig.take(1, 500ms).empty());

    // A Connect while idle does not reset the back-off: the next wait is 2400 ms.
    rig.commands->send(NetCommand::Connect{ConnectOptions{first_url, "Ann", "main"}});
    auto four = rig.take(2);
    ASSERT_EQ(four.size(), 2u);
    EXPECT_EQ(four[0].connection, 4u);
    EXPECT_EQ(four[1].text, "Disconnected: " + reconnect_notice);
    EXPECT_EQ(clock->pending_wait(), 2400ms);
    clock->advance(2400ms);
    auto five = rig.take(1);
    ASSERT_FALSE(five.empty());
    EXPECT_EQ(five[0].connection, 5u);
}

TEST(NetSession, ALoopHeldUpSendsOnePingWhenItResumes) {
    auto server = start_server();
    auto clock = std::make_shared<ManualClock>();
    NetTiming timing = manual_timing(clock);
    timing.initial_backoff = 30s;
    timing.ping_period = 100ms;
    ActorRig rig(options_for(*server), timing);
    auto is_ping = [](const std::optional<ts::Frame>& frame) {
        return frame && frame->data.starts_with(R"({"type":"space_ping","id":)");
    };
    ASSERT_TRUE(is_ping(server->wait_frame(1, 5s)));  // joined, the first ping at once
    ASSERT_EQ(clock->pending_wait(), 100ms);

    // Held up past four ticks: the late tick once, then the grid again (the next point is 500 ms).
    clock->advance(450ms);
    EXPECT_TRUE(is_ping(server->wait_frame(2, 5s)));
    EXPECT_EQ(clock->pending_wait(), 50ms);
    // Nothing else was sent for the missed ticks: the next frame is a message sent now.
    rig.commands->send(NetCommand::Send{avatar("after the hold"), 1});
    auto marker = server->wait_frame(3, 5s);
    ASSERT_TRUE(marker);
    EXPECT_TRUE(marker->data.find("after the hold") != std::string::npos) << marker->data;
    clock->advance(50ms);
    EXPECT_TRUE(is_ping(server->wait_frame(4, 5s)));  // and the ticks go on
}

TEST(NetActor, ClosingTheCommandQueueEndsTheSessionWithoutACloseFrame) {
    auto server = start_server();
    ActorRig rig(options_for(*server), slow_reconnect());
    ASSERT_EQ(rig.take(3).size(), 3u);
    rig.commands.reset();
    auto seen = rig.take(1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].connection, 1u);
    EXPECT_EQ(seen[0].text, "Disconnected: 切断しました");
    EXPECT_TRUE(server->wait_closed(0, 2s));
    for (const auto& frame : server->frames()) EXPECT_NE(frame.kind, ts::FrameKind::Close);
    EXPECT_TRUE(rig.take(1, 200ms).empty());
    EXPECT_TRUE(rig.events->is_closed());  // the actor ended and let go of its sender
}

TEST(NetActor, SwitchingResetsTheBackoff) {
    auto server = start_server();
    const test_support::RefusingPort refused_port;
    const std::string refused = "ws://127.0.0.1:" + std::to_string(refused_port.port()) + "/ws";
    auto clock = std::make_shared<ManualClock>();
    NetTiming timing = manual_timing(clock);
    timing.initial_backoff = 100ms;
    ActorRig rig(ConnectOptions{refused, "Ann", "main"}, timing);
    for (auto wait : {100ms, 200ms, 400ms}) {
        ASSERT_EQ(rig.take(2).size(), 2u);
        ASSERT_EQ(clock->pending_wait(), wait);
        clock->advance(wait);
    }
    ASSERT_EQ(rig.take(2).size(), 2u);  // four failed attempts: the wait has grown to 800 ms
    ASSERT_EQ(clock->pending_wait(), 800ms);
    rig.commands->send(NetCommand::Connect{options_for(*server)});
    auto joined = rig.take(3);
    ASSERT_EQ(joined.size(), 3u);
    EXPECT_EQ(joined[0].connection, 5u);
    EXPECT_EQ(joined[0].text, "Connected");

    rig.commands->send(NetCommand::Connect{ConnectOptions{refused, "Ann", "main"}});
    auto lost = rig.take(2);
    ASSERT_EQ(lost.size(), 2u);
    EXPECT_EQ(lost[0].connection, 6u);
    EXPECT_EQ(clock->pending_wait(), 100ms);  // back at the initial wait, not 1600 ms
    clock->advance(100ms);
    auto again = rig.take(2);
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[0].connection, 7u);
}

// A server that sends faster than the frames take: once the event queue is full the session reads
// no further, so the server's writes stall in TCP while the pings go on; taking the events lets it
// read on, and every frame arrives, in order.
TEST(NetSession, AFullEventQueueHoldsTheServerBackAndLosesNothing) {
    struct Row {
        const char* what;
        std::size_t padding;  // bytes in each delta beside its ~300 of JSON
        std::size_t count;    // deltas: far more than the sockets and the queue hold
    };
    const Row rows[] = {
        {"small deltas: the count bounds the queue", 0, 200000},
        {"large deltas: the bytes bound it", 64 << 10, 3000},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ts::SpaceServerOptions options;
        options.after_join = {ts::Flood{row.count, 600s, row.padding}};
        auto server = start_server(std::move(options));
        NetTiming timing = slow_reconnect();
        timing.ping_period = 100ms;
        ActorRig rig(options_for(*server), timing);

        // Nothing takes the events: the server's writes stop once the sockets are full.
        std::size_t sent = 0;
        for (auto end = Clock::now() + 30s; Clock::now() < end;) {
            const std::size_t before = server->sent_messages();
            std::this_thread::sleep_for(300ms);
            sent = server->sent_messages();
            if (sent == before && sent > 2) break;
        }
        EXPECT_LT(sent, row.count) << "the server was never held back";
        {
            std::lock_guard lock(rig.event_state->mutex);
            EXPECT_TRUE(rig.event_state->full);
            EXPECT_LE(rig.event_state->items.size(), NetHandle::event_bound.items);
            EXPECT_LT(rig.event_state->weight, NetHandle::event_bound.weight + row.padding + 400);
        }
        // The session's own timing goes on meanwhile.
        const auto held = Clock::now();
        std::size_t pings = 0;
        server->wait_for(
            [&](const ts::Frame& f) {
                pings += f.at > held && f.data.starts_with(R"({"type":"space_ping")");
                return pings >= 3;
            },
            5s);
        EXPECT_GE(pings, 3u);

        // Taken as the frame loop takes them, every delta comes, numbered without a gap, up to the last.
        std::uint64_t next_seq = 2;
        bool last = false;
        for (auto end = Clock::now() + 120s; !last && Clock::now() < end;) {
            auto next = rig.events->try_receive();
            if (!next) {
                std::this_thread::sleep_for(1ms);
                continue;
            }
            auto* message = std::get_if<NetEvent::Message>(&next->second.value);
            if (!message) continue;  // Connected
            auto* delta = std::get_if<ServerMessage::SpaceDelta>(&message->message.value);
            if (!delta) continue;  // the welcome and the snapshot
            ASSERT_EQ(delta->seq, next_seq++);
            last = delta->changes.size() == 2;  // the flood's end
        }
        EXPECT_TRUE(last);
        EXPECT_EQ(next_seq, 2 + row.count + 1);
    }
}

// The read limit is 64 MiB a message: a welcome of a large space is joined, and a larger message
// ends the connection with a text that names the limit.
TEST(NetSession, MessagesUpTo64MiBAreReadAndALargerOneEndsTheConnectionNamingIt) {
    const std::size_t limit = std::size_t{64} << 20;
    // A pong padded with white space to `size` bytes.
    auto padded_pong = [](std::size_t size) {
        std::string text = R"({"type":"space_pong","id":7})";
        text.resize(size, ' ');
        return text;
    };
    // The default welcome with one more entity that carries 20 MB.
    auto large_welcome = [] {
        ts::SpaceFixture fixture = ts::default_fixture();
        const std::string entities = R"("entities":[)";
        const auto at = fixture.welcome.find(entities);
        fixture.welcome.insert(at + entities.size(), R"({"id":"note","version":1,"dimensions":{"entity.kind":"note","note.text":")" +
                                                         std::string(20'000'000, 'n') + R"("}},)");
        return fixture;
    };
    struct Row {
        const char* what;
        ts::SpaceFixture fixture;
        std::vector<ts::Action> after_join;
        std::vector<std::string> events;  // after "Connected"
    };
    const Row rows[] = {
        {"a welcome of 20 MB", large_welcome(), {}, {"welcome", "snapshot"}},
        {"a message of exactly 64 MiB", ts::default_fixture(), {ts::SendText{padded_pong(limit)}}, {"welcome", "snapshot", "pong 7"}},
        {"one byte more",
         ts::default_fixture(),
         {ts::SendText{padded_pong(limit + 1)}},
         {"welcome", "snapshot", "Error: サーバーメッセージが大きすぎます (上限 64 MiB)", "Disconnected: " + reconnect_notice}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ts::SpaceServerOptions options;
        options.fixture = row.fixture;
        options.after_join = row.after_join;
        auto server = start_server(std::move(options));
        auto net = NetHandle::spawn(options_for(*server), slow_reconnect());
        std::vector<std::string> want = {"Connected"};
        want.insert(want.end(), row.events.begin(), row.events.end());
        EXPECT_EQ(poll_events(net, want.size(), 30s), want);
        EXPECT_EQ(server->wait_closed(0, 500ms), row.events.back().starts_with("Disconnected"));
    }
}
