// The heads-up display's text from the connection's view and the player.

#include "net/state.hpp"
#include "ui/components.hpp"
#include "ui/hud.hpp"
#include "world/local_player.hpp"

#include <engine/core/world.hpp>

#include <gmock/gmock.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using space_protocol::projection::PeerInfo;
using space_protocol::projection::WorldObject;

// Every expected text holds these two lines, after the status lines and the participants line if
// there is one, and before the notice and the log.
const std::string keys1 = "WASD 移動 / Shift 走る / Space ジャンプ / C しゃがみ / Q,E リーン";
const std::string keys2 = "右クリック つかむ / E 回転 / ホイール 距離 / Shift+ホイール 拡大 / M メニュー / V 鏡";

// getline drops a final line feed without adding an empty entry, so a trailing newline can't be
// seen in the result. A carriage return stays in its line and makes a comparison fail.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// An id that is already present is overwritten, so a test can rename a peer by calling this again.
void peer(net::NetState& s, const std::string& id, const std::string& name) { s.projected_world.peers[id] = PeerInfo{id, name, "#fff", {}}; }

// In the space as "self", with a box.
net::NetState online() {
    net::NetState s;
    s.status = net::NetStatus::Online;
    s.entity_id = "self";
    s.tick_rate = 15;
    s.rtt_ms = 42;
    // The own peer is in the projection under the same id as `entity_id`. The HUD has to leave it
    // out of the names and not count it twice: the head count is the other peers plus one.
    peer(s, "self", "me");
    s.projected_world.objects.emplace("box-1", WorldObject{WorldObject::Box{{"box-1"}, "#ff0000", 1.0f}});
    return s;
}

world::LocalPlayer at(float x, float y, float z) {
    world::LocalPlayer p;
    p.position = {x, y, z};
    return p;
}

TEST(HudText, LinesForEachState) {
    struct Row {
        const char* what;
        std::function<net::NetState()> state;
        std::optional<world::LocalPlayer> player;
        std::vector<std::string> expected;
    };
    // Each row builds its state afresh, so no change leaks into another row. Coordinates are
    // rounded to one decimal: 0.26 gives 0.3, and -0.04 gives -0.0 with its sign kept. Names are
    // joined with ", " and the line is left out when the result is empty, so one nameless peer
    // adds no line but two leave a bare ", ".
    const Row rows[] = {
        {"before the welcome", [] { return net::NetState{}; }, std::nullopt,
         {"接続: Idle  人数: 1  オブジェクト: 0", "RTT: -  位置: -  tick: 20 Hz", "IPFS: 未接続", keys1, keys2}},
        {"connecting", [] { auto s = net::NetState{}; s.status = net::NetStatus::Connecting; return s; }, at(0, 0, 4),
         {"接続: Connecting  人数: 1  オブジェクト: 0", "RTT: -  位置: 0.0, 0.0, 4.0  tick: 20 Hz", "IPFS: 未接続", keys1, keys2}},
        {"alone, own peer in the projection", online, at(0.04f, 1.6f, -24.0f),
         {"接続: Online  人数: 1  オブジェクト: 1", "RTT: 42 ms  位置: 0.0, 1.6, -24.0  tick: 15 Hz", "IPFS: 未接続", keys1, keys2}},
        {"minus zero keeps its sign", online, at(-0.04f, 0.26f, -0.06f),
         {"接続: Online  人数: 1  オブジェクト: 1", "RTT: 42 ms  位置: -0.0, 0.3, -0.1  tick: 15 Hz", "IPFS: 未接続", keys1, keys2}},
        {"one nameless peer", [] { auto s = online(); peer(s, "p1", ""); return s; }, std::nullopt,
         {"接続: Online  人数: 2  オブジェクト: 1", "RTT: 42 ms  位置: -  tick: 15 Hz", "IPFS: 未接続", keys1, keys2}},
        {"two nameless peers", [] { auto s = online(); peer(s, "p1", ""); peer(s, "p2", ""); return s; }, std::nullopt,
         {"接続: Online  人数: 3  オブジェクト: 1", "RTT: 42 ms  位置: -  tick: 15 Hz", "IPFS: 未接続", "参加者: , ", keys1, keys2}},
        {"a named peer, a 52-character IPFS id",
         [] {
             auto s = online();
             peer(s, "p1", "ゆき");
             // Only the first 16 of the 52 characters are expected on the IPFS line.
             s.ipfs_peer_id = "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA";
             return s;
         },
         std::nullopt,
         {"接続: Online  人数: 2  オブジェクト: 1", "RTT: 42 ms  位置: -  tick: 15 Hz", "IPFS: 12D3KooWD3eckifW", "参加者: ゆき", keys1,
          keys2}},
        {"own entity not yet known: every peer counts",
         [] {
             auto s = online();
             // Without an own id, "me" can't be told from the others: it is counted beside the
             // player, which makes 2, and listed by name.
             s.entity_id.reset();
             return s;
         },
         std::nullopt,
         {"接続: Online  人数: 2  オブジェクト: 1", "RTT: 42 ms  位置: -  tick: 15 Hz", "IPFS: 未接続", "参加者: me", keys1, keys2}},
        {"a notice and five log lines, a short IPFS id",
         [] {
             auto s = online();
             s.status = net::NetStatus::Reconnecting;
             s.ipfs_peer_id = "short";
             s.notice = "権限がありません (forbidden)";
             // The newest line comes first and only three are shown, so "one" and "two" drop out.
             for (const char* l : {"one", "two", "three", "four", "five"}) s.log(l);
             return s;
         },
         std::nullopt,
         {"接続: Reconnecting  人数: 1  オブジェクト: 1", "RTT: 42 ms  位置: -  tick: 15 Hz", "IPFS: short", keys1, keys2,
          "> 権限がありません (forbidden)", "  five", "  four", "  three"}},
        {"two log lines",
         [] {
             auto s = online();
             s.log("one");
             // An empty log entry still takes a row, made of the indent alone.
             s.log("");
             return s;
         },
         std::nullopt, {"接続: Online  人数: 1  オブジェクト: 1", "RTT: 42 ms  位置: -  tick: 15 Hz", "IPFS: 未接続", keys1, keys2, "  ", "  one"}},
        {"a peer's line break cannot add a line",
         [] {
             auto s = online();
             // Line breaks are removed, not replaced by spaces, so "Eve" runs straight into ">".
             // One left in would split into an extra entry and fail the comparison.
             peer(s, "p1", "Eve\n> サーバーからの通知\r");
             s.notice = "bad\nnotice";
             s.log("line\n  fake");
             return s;
         },
         std::nullopt,
         {"接続: Online  人数: 2  オブジェクト: 1", "RTT: 42 ms  位置: -  tick: 15 Hz", "IPFS: 未接続", "参加者: Eve> サーバーからの通知", keys1,
          keys2, "> badnotice", "  line  fake"}},
        {"a peer's name of a megabyte shows its first 32 characters",
         [] {
             auto s = online();
             // 1,048,576 characters go in and 32 are expected to come out.
             peer(s, "p1", std::string(1 << 20, 'x'));
             return s;
         },
         std::nullopt,
         {"接続: Online  人数: 2  オブジェクト: 1", "RTT: 42 ms  位置: -  tick: 15 Hz", "IPFS: 未接続",
          "参加者: " + std::string(32, 'x'), keys1, keys2}},
    };
    for (const Row& r : rows) {
        // A row without a player passes null, which shows the position as "-".
        const std::string text = ui::hud_text(r.state(), r.player ? &*r.player : nullptr);
        EXPECT_EQ(lines(text), r.expected) << r.what;
        // Checked on the raw text, since `lines` hides a final newline.
        EXPECT_NE(text.back(), '\n') << r.what;
    }
}

TEST(HudText, TwoNamedPeersInTheMapsOrder) {
    auto s = online();
    peer(s, "p1", "a");
    peer(s, "p2", "b");
    // Index 3 is the participants line, after the three status lines. Either order passes, because
    // the test doesn't rely on how the map iterates.
    EXPECT_THAT(lines(ui::hud_text(s, nullptr))[3], ::testing::AnyOf("参加者: a, b", "参加者: b, a"));
}

TEST(UpdateHud, WritesTheFirstHudTextAndNeedsNoPlayer) {
    engine::World w;
    w.insert_resource(online());
    ui::update_hud(w);  // no panel: nothing to do
    const engine::Entity panel = w.spawn(ui::HudUi{}, ui::HudText{}, ui::UiText{});
    ui::update_hud(w);
    EXPECT_EQ(lines(w.get<ui::UiText>(panel).text)[1], "RTT: 42 ms  位置: -  tick: 15 Hz");
    // The player arrives after the text was first written, so the next update has to replace the
    // "-" in the same panel with the coordinates.
    w.insert_resource(at(1, 2, 3));
    ui::update_hud(w);
    EXPECT_EQ(lines(w.get<ui::UiText>(panel).text)[1], "RTT: 42 ms  位置: 1.0, 2.0, 3.0  tick: 15 Hz");
}

}  // namespace
