// The network pump on the engine core: a real handle joined to the scripted space server, and
// event sequences applied as one frame's worth.

#include "net_world.hpp"

#include <gmock/gmock.h>

#include <fstream>

using namespace net_test;
using client_core::net::client::NetEvent;
using space_protocol::messages::ServerMessage;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace {

// The scripted server greets a joining client with the default welcome. The tests build on what it
// sets up: entity "self-entity", session "main", subscription "sub-main", the object "box-1" and a
// sequence number of 1, so the next delta in order has seq 2.
test_support::SpaceServerOptions plain_welcome() {
    test_support::SpaceServerOptions options;
    options.fixture = {welcome_json(), ""};
    return options;
}

// Runs the text through the real decoder. A text that doesn't decode throws, because gtest's
// ASSERT macros can't be used in a function that returns a value.
NetEvent message(const std::string& json) {
    auto decoded = ServerMessage::from_json(json);
    if (!decoded) throw std::runtime_error(decoded.error());
    return NetEvent::Message{std::move(*decoded)};
}

// A delta that upserts a single box. Its `at` lies 1000 ms after the server time in the default
// welcome, so a test can tell which of the two last set the clock.
std::string delta(const std::string& subscription, unsigned seq, const std::string& id = "box-2") {
    return R"({"type":"space_delta","subscriptionId":")" + subscription + R"(","version":2,"seq":)" +
           std::to_string(seq) + R"(,"at":1700000001000.0,"changes":[{"op":"upsert","entity":{"id":")" + id +
           R"(","version":1,"dimensions":{"entity.kind":"box"}}}]})";
}

// The exact text expected when the client subscribes again after a gap. It names the same
// subscription id and filters on the session from the welcome.
const std::string subscribe =
    R"({"type":"space_subscribe","subscriptionId":"sub-main","filter":{"all":[{"dim":"session.id","eq":"main"}]}})";

// Events from short texts: "connected", "disconnected:<text>", "error:<text>" (the connection
// lost), "kept-error:<text>" (an unreadable frame) or a server message's JSON.
std::vector<NetEvent> events_of(const std::vector<std::string>& texts) {
    std::vector<NetEvent> events;
    for (const auto& e : texts) {
        // The numbers passed to substr are the prefix lengths: 13, 6 and 11. "kept-error:" can't
        // be taken for "error:", since the test looks at the start of the text. Whatever matches
        // no prefix is parsed as JSON, so a misspelt word throws and doesn't go unnoticed.
        if (e == "connected") events.push_back(NetEvent::Connected{});
        else if (e.starts_with("disconnected:")) events.push_back(NetEvent::Disconnected{e.substr(13)});
        else if (e.starts_with("error:")) events.push_back(NetEvent::Error{e.substr(6), false});
        else if (e.starts_with("kept-error:")) events.push_back(NetEvent::Error{e.substr(11), true});
        else events.push_back(message(e));
    }
    return events;
}

}  // namespace

// Joins over a real socket and checks the whole effect of one welcome: identity, clock, bootstrap
// list, projected objects, log and requested state.
TEST(NetPump, WelcomeFromTheServerSetsTheSessionAndRequestsTheWorld) {
    NetWorld w(plain_welcome());
    w.join();
    const auto& s = w.cstate();
    EXPECT_EQ(s.entity_id, "self-entity");
    EXPECT_EQ(s.session_id, "main");
    EXPECT_EQ(s.subscription_id, "sub-main");
    EXPECT_EQ(s.tick_rate, 15u);
    EXPECT_FALSE(s.avatar_synced);
    // The offset is server time minus local time. The 5 s of tolerance cover the time that passes
    // between handling the welcome and reading the clock here.
    EXPECT_NEAR(s.clock_offset_ms, 1700000000000.0 - double(net::now_ms()), 5000.0);
    // Both addresses, plain TCP and WebSocket, must end in the server's own peer id.
    EXPECT_THAT(s.ipfs_bootstrap, ElementsAre(std::string("/ip4/127.0.0.1/tcp/4001/p2p/") + server_peer,
                                              std::string("/ip4/127.0.0.1/tcp/4002/ws/p2p/") + server_peer));
    // The objects that come with the welcome are projected within the join itself, without a
    // delta.
    EXPECT_TRUE(s.projected_world.objects.contains("box-1"));
    EXPECT_THAT(w.log(), ElementsAre("WebSocket に接続しました", "ワールドに入りました"));
    EXPECT_EQ(w.requested(), AppState::InWorld);
    // No content service: nothing is started, and a later welcome may still try.
    EXPECT_FALSE(s.ipfs_requested);
}

// One frame's events and the state expected after it. `log` holds just the lines that the frame
// adds, and an empty `requested` means that the frame asked for no change of state.
struct Row {
    const char* what;
    // "connected", "disconnected:<text>", "error:<text>" (an attempt or connection that ended),
    // "kept-error:<text>" (an undecodable frame, the connection open), or a server message
    std::vector<std::string> events;
    net::NetStatus status;
    std::vector<std::string> log;     // lines added by the frame
    std::optional<std::string> notice;
    std::optional<AppState> requested;
    bool placements_kept;
    std::vector<std::string> sent;
    std::optional<std::string> failed_command = std::nullopt;
};

class NetPumpFrames : public ::testing::TestWithParam<Row> {};

// Joins first, so that each row starts online with one placement waiting, then applies the row's
// events in a single call and compares everything they may touch.
TEST_P(NetPumpFrames, OneFrameOfEvents) {
    const Row& row = GetParam();
    NetWorld w(plain_welcome());
    w.join();
    // The join has already requested InWorld. Without overwriting that, a row that requests
    // nothing would look the same as one whose welcome requests InWorld again.
    w.world().resource_mut<engine::NextState<AppState>>().set(AppState::Lobby);  // a marker: "nothing requested"
    // The join's own lines are counted here so that they can be left out of the comparison below.
    const std::size_t log_before = w.log().size();
    // A waiting placement shows whether the frame dropped it; no event in the table refers to its
    // path.
    w.world().resource_mut<net::PendingPlacements>().by_path["/tmp/a.png"] = {1, 2, 3, 0.5};

    net::apply_net_events(w.world(), events_of(row.events));

    const auto& s = w.cstate();
    EXPECT_EQ(s.status, row.status);
    auto log = w.log();
    // The min keeps the start of the range within the log: if the log were shorter than before,
    // the start would lie past its end.
    EXPECT_THAT(std::vector<std::string>(log.begin() + std::ptrdiff_t(std::min(log_before, log.size())), log.end()),
                ElementsAreArray(row.log));
    EXPECT_EQ(s.notice, row.notice);
    EXPECT_EQ(s.failed_command, row.failed_command);
    EXPECT_EQ(w.requested(), row.requested.value_or(AppState::Lobby));
    EXPECT_EQ(w.world().resource<net::PendingPlacements>().by_path.size(), row.placements_kept ? 1u : 0u);
    // A row with expected frames allows them 5 s. A row without any can only wait and see that
    // nothing comes, so its time is kept to 300 ms.
    EXPECT_THAT(w.sent(row.sent.size(), row.sent.empty() ? 300ms : 5s), ElementsAreArray(row.sent));
}

// Several rows depend on the batch as a whole. A loss drops the placements, but not when
// "connected" follows in the same frame. A welcome removes the notice left by an unreadable frame,
// yet keeps a server error that has replaced it. A delta with a gap doesn't advance the sequence:
// after seq 1, both 3 and 4 are reported against an expected 2, and each one sends a new
// subscription.
INSTANTIATE_TEST_SUITE_P(
    Events, NetPumpFrames,
    ::testing::Values(
        Row{"connected_then_welcome_the_later_request_wins",
            {"connected", welcome_json()},
            net::NetStatus::Online,
            {"WebSocket に接続しました", "ワールドに入りました"},
            {},
            AppState::InWorld,
            true,
            {}},
        Row{"disconnected_then_connected_keeps_placements",
            {"disconnected:接続が切れました。再接続します", "connected"},
            net::NetStatus::Connecting,
            {"接続が切れました。再接続します", "WebSocket に接続しました"},
            {},
            AppState::Connecting,
            true,
            {}},
        Row{"disconnected_drops_placements",
            {"disconnected:サーバーが接続を閉じました"},
            net::NetStatus::Reconnecting,
            {"サーバーが接続を閉じました"},
            {},
            {},
            false,
            {}},
        // The connection stays open after an unreadable frame: a notice, not a lost connection.
        Row{"error_alone_keeps_the_status",
            {"kept-error:サーバーメッセージを解釈できません: bad"},
            net::NetStatus::Online,
            {"サーバーメッセージを解釈できません: bad"},
            "サーバーメッセージを解釈できません: bad",
            {},
            true,
            {}},
        // A failed attempt or a lost connection: reconnecting, in the log only.
        Row{"failed_attempt_is_reconnecting_without_a_notice",
            {"error:WebSocket に接続できません: ws://127.0.0.1:9/ws", "disconnected:接続が切れました。再接続します"},
            net::NetStatus::Reconnecting,
            {"WebSocket に接続できません: ws://127.0.0.1:9/ws", "接続が切れました。再接続します"},
            {},
            {},
            false,
            {}},
        Row{"read_error_alone_is_reconnecting",
            {"error:stream truncated"},
            net::NetStatus::Reconnecting,
            {"stream truncated"},
            {},
            {},
            false,
            {}},
        Row{"welcome_takes_down_the_frame_error_notice",
            {"kept-error:サーバーメッセージを解釈できません: bad", welcome_json()},
            net::NetStatus::Online,
            {"サーバーメッセージを解釈できません: bad", "ワールドに入りました"},
            {},
            AppState::InWorld,
            true,
            {}},
        Row{"welcome_keeps_a_notice_that_replaced_the_frame_error",
            {"kept-error:サーバーメッセージを解釈できません: bad",
             R"({"type":"space_error","code":"denied","message":"だめです"})", welcome_json()},
            net::NetStatus::Online,
            {"サーバーメッセージを解釈できません: bad", "サーバーエラー: だめです (denied)", "ワールドに入りました"},
            "だめです (denied)",
            AppState::InWorld,
            true,
            {}},
        Row{"server_error_with_command",
            {R"({"type":"space_error","commandId":"c-1","code":"denied","message":"だめです"})"},
            net::NetStatus::Online,
            {"サーバーエラー: だめです (denied)"},
            "だめです (denied)",
            {},
            true,
            {},
            "c-1"},
        Row{"server_error_without_command",
            {R"({"type":"space_error","code":"rate","message":"slow down"})"},
            net::NetStatus::Online,
            {"サーバーエラー: slow down (rate)"},
            "slow down (rate)",
            {},
            true,
            {}},
        Row{"file_failed",
            {R"({"type":"file_failed","message":"too big"})"},
            net::NetStatus::Online,
            {"ファイル: too big"},
            "too big",
            {},
            true,
            {}},
        Row{"acks_results_and_progress_change_nothing",
            {R"({"type":"space_ack","commandId":"c","version":3})",
             R"({"type":"space_query_result","requestId":"q","version":1,"entities":[]})",
             R"({"type":"file_progress","loaded":5})"},
            net::NetStatus::Online,
            {},
            {},
            {},
            true,
            {}},
        Row{"gap_resubscribes_each_time",
            {delta("sub-main", 3), delta("sub-main", 4)},
            net::NetStatus::Online,
            {"更新を取りこぼしました (3、期待 2)。再購読します", "更新を取りこぼしました (4、期待 2)。再購読します"},
            {},
            {},
            true,
            {subscribe, subscribe}},
        Row{"other_subscription_is_ignored",
            {delta("sub-other", 2)},
            net::NetStatus::Online,
            {},
            {},
            {},
            true,
            {}}),
    [](const auto& info) { return std::string(info.param.what); });

// The lobby shows what ended a connection: the first text of each loss, not the reconnect notice
// that follows it.
TEST(NetPump, TheLossTextIsWhatEndedTheConnection) {
    // The general reconnect message that follows a loss; it may become the loss text only when
    // nothing came before it.
    const std::string notice = "disconnected:接続が切れました。再接続します";
    // This local type hides the Row of the table above within this test.
    struct Row {
        const char* what;
        std::vector<std::string> events;
        std::optional<std::string> loss;
    };
    // The first text after a connection wins and later ones are ignored until "connected" starts
    // over. In the fifth row "first" is therefore replaced by "second", not by the notices in
    // between. A kept error isn't a loss and leaves the text empty.
    const Row rows[] = {
        {"a failed attempt", {"error:WebSocket に接続できません: ws://h/ws", notice}, "WebSocket に接続できません: ws://h/ws"},
        {"a message over the limit",
         {"error:サーバーメッセージが大きすぎます (上限 64 MiB)", notice},
         "サーバーメッセージが大きすぎます (上限 64 MiB)"},
        {"the server's close", {"disconnected:bye", notice}, "bye"},
        {"a write failure: only the notice", {notice}, "接続が切れました。再接続します"},
        {"the latest loss after a reconnection", {"error:first", notice, "connected", "error:second", notice}, "second"},
        {"an unreadable frame loses nothing", {"kept-error:サーバーメッセージを解釈できません: bad"}, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // A fresh client for each row, so that no loss text carries over from the row before.
        NetWorld w(plain_welcome());
        w.join();
        net::apply_net_events(w.world(), events_of(row.events));
        EXPECT_EQ(w.cstate().loss_text, row.loss);
    }
}

// A delta has two separate effects, objects and clock, and the second half shows that only the
// first depends on the subscription.
TEST(NetPump, DeltasProjectAndMoveTheClock) {
    NetWorld w(plain_welcome());
    w.join();
    net::apply_net_events(w.world(), [] {
        std::vector<NetEvent> v;
        // Sequence 2 directly follows the welcome's 1, so the delta is applied and no new
        // subscription is sent.
        v.push_back(message(delta("sub-main", 2)));
        return v;
    }());
    const auto& s = w.cstate();
    EXPECT_TRUE(s.projected_world.objects.contains("box-2"));
    // The expected time is that of the delta, one second later than the welcome's. The tolerance
    // is wider than that second, so the check after the reset to zero is the one that proves a
    // delta sets the clock.
    EXPECT_NEAR(s.clock_offset_ms, 1700000001000.0 - double(net::now_ms()), 5000.0);

    // Another subscription's delta changes the clock only.
    w.state().clock_offset_ms = 0;
    std::vector<NetEvent> other;
    // Sequence 3 would also be next in order for "sub-main", so the foreign subscription id is the
    // one reason why "box-3" must not appear.
    other.push_back(message(delta("sub-other", 3, "box-3")));
    net::apply_net_events(w.world(), std::move(other));
    EXPECT_NE(w.cstate().clock_offset_ms, 0.0);
    EXPECT_FALSE(w.cstate().projected_world.objects.contains("box-3"));
}

// The id of a pong is read as the local time in milliseconds at which its ping was sent, and the
// round trip is the current time minus that id.
TEST(NetPump, PongsGiveTheRoundTripOnlyFromThePast) {
    NetWorld w(plain_welcome());
    w.join();
    const auto now = net::now_ms();
    std::vector<NetEvent> later;
    // An id 60 s ahead would give a negative round trip, which the unsigned value can't hold, so
    // the measurement has to stay unset.
    later.push_back(message(R"({"type":"space_pong","id":)" + std::to_string(now + 60000) + "}"));
    net::apply_net_events(w.world(), std::move(later));
    EXPECT_EQ(w.cstate().rtt_ms, std::nullopt);
    std::vector<NetEvent> earlier;
    // Sent 40 ms before `now`, and handled at `now` or later, so the result can't fall below 40;
    // the upper bound leaves room for a slow machine.
    earlier.push_back(message(R"({"type":"space_pong","id":)" + std::to_string(now - 40) + "}"));
    net::apply_net_events(w.world(), std::move(earlier));
    // Asserted, not just expected, because the next lines dereference the optional.
    ASSERT_TRUE(w.cstate().rtt_ms);
    EXPECT_GE(*w.cstate().rtt_ms, 40u);
    EXPECT_LT(*w.cstate().rtt_ms, 5000u);
}

// A bad peer id costs the client its bootstrap list but not the session: the world is still
// entered, and the log names the id in between.
TEST(NetPump, AServerPeerIdThatDoesNotParseBuildsNoList) {
    test_support::SpaceServerOptions options;
    options.fixture = {welcome_json("main", "self-entity", "not-a-peer"), ""};
    NetWorld w(options);
    w.join();
    EXPECT_TRUE(w.cstate().ipfs_bootstrap.empty());
    EXPECT_THAT(w.log(), ElementsAre("WebSocket に接続しました", "IPFS ピア ID を解釈できません: not-a-peer",
                                     "ワールドに入りました"));
}

// Here the gap arrives over the socket, not through a direct call, so the polling path and the
// reply are tested together.
TEST(NetPump, AGapFromTheServerSendsTheExactSubscription) {
    test_support::SpaceServerOptions options = plain_welcome();
    // Sequence 5 comes straight after the welcome, where 2 would be next.
    options.after_join = {test_support::SendText{delta("sub-main", 5)}};
    NetWorld w(options);
    // Waits for three log lines: the two of a normal join and the one about the gap.
    ASSERT_TRUE(w.run_until(net::poll_network, [&] { return w.log().size() >= 3; }));
    EXPECT_EQ(w.log().back(), "更新を取りこぼしました (5、期待 2)。再購読します");
    EXPECT_THAT(w.sent(1), ElementsAre(subscribe));
}

// Start-up knew one server; the lobby connected to another. Media come from the connected one.
TEST(NetPump, WelcomeMovesHttpDownloadsToTheConnectedServer) {
    const std::string key = "QmYwAPJzv5CZsnA625s3Xf2nemtYgPpHdWEz79ojWnPbdG";
    // Declared before both servers and therefore destroyed after them, so the media folders exist
    // for as long as a server can read from them.
    TempHome media;
    // Both servers offer the same key with different bytes, so the content that arrives tells
    // which one answered.
    auto serving = [&](const std::string& folder, const std::string& bytes) {
        std::filesystem::create_directories(media.root / folder);
        std::ofstream(media.root / folder / key, std::ios::binary) << bytes;
        auto options = plain_welcome();
        options.media_dir = media.root / folder;
        return options;
    };
    auto startup = test_support::SpaceServer::start(serving("startup", "from the start-up server"));
    ASSERT_TRUE(startup) << startup.error();
    NetWorld w(serving("connected", "from the connected server"));
    // No node, so the download is the HTTP fallback.
    w.state().ipfs_requested = true;
    // The service starts out with the other server's address and is inserted before the join, so
    // the welcome is what has to redirect it.
    w.app.insert_resource(net::ContentService{client_core::content::ContentService::spawn((*startup)->http_base())});
    w.join();

    w.world().resource_mut<net::ContentService>().value.fetch(key);
    const auto& cache = w.world().resource<net::ContentCache>().bytes;
    // The wait ends on success or on a notice, so a failed download is reported at once and
    // doesn't run into the time limit.
    ASSERT_TRUE(w.run_until(net::poll_content, [&] { return cache.contains(key) || w.cstate().notice; }))
        << "no download ended";
    // If the key is missing here, the wait ended because of a notice, so dereferencing it for the
    // message is valid.
    ASSERT_TRUE(cache.contains(key)) << *w.cstate().notice;
    const std::string bytes = "from the connected server";
    EXPECT_EQ(cache.at(key), std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    // The right bytes alone wouldn't exclude an earlier try at the other server; its empty request
    // list does.
    EXPECT_TRUE((*startup)->media_requests().empty());
    // Asserted first, because the next line reads element 0.
    ASSERT_EQ(w.server->media_requests().size(), 1u);
    EXPECT_EQ(w.server->media_requests()[0].target, "/media/" + key);
}
