// The patch helper, the projection refresh, the network chain and NetState's log.

#include "net_world.hpp"

#include <gmock/gmock.h>

using namespace net_test;
using client_core::net::client::NetEvent;
using space_protocol::Json;
using ::testing::ElementsAre;

namespace {

// The welcome carries seq 1 and the single entity box-1; the checks below count on both.
test_support::SpaceServerOptions plain_welcome() {
    test_support::SpaceServerOptions options;
    options.fixture = {welcome_json(), ""};
    return options;
}

}  // namespace

TEST(SendPatch, OnlyObjectsAreSentEachWithItsOwnCommand) {
    NetWorld w(plain_welcome());
    w.join();
    const auto& net = w.world().resource<net::NetHandle>().value;
    // An array, a number and null must leave no frame. They go first, so a frame sent for one of
    // them would stand ahead of the three expected ones and break the exact comparison.
    for (Json dropped : {Json::array({1}), Json(3), Json(nullptr)}) net::send_patch(net, "e", dropped);
    // An empty object is still an object: it goes out as a patch with an empty set.
    net::send_patch(net, "e", Json::object());
    // Written as b, a but expected as a, b: keys are sent in sorted order, and 1.0 keeps its
    // decimal point while 2 stays an integer.
    net::send_patch(net, "e", Json{{"b", 2}, {"a", 1.0}});
    net::send_patch(net, "e", Json{{"b", 2}, {"a", 1.0}});
    EXPECT_THAT(w.sent(3),
                ElementsAre(R"({"type":"space_mutate","mutation":{"op":"patch","commandId":"<id>","entityId":"e","set":{}}})",
                            R"({"type":"space_mutate","mutation":{"op":"patch","commandId":"<id>","entityId":"e","set":{"a":1.0,"b":2}}})",
                            R"({"type":"space_mutate","mutation":{"op":"patch","commandId":"<id>","entityId":"e","set":{"a":1.0,"b":2}}})"));
    // The fresh ids differ.
    std::vector<std::string> raw;
    // Reads the raw frames because sent() has already replaced every command id with <id>, which
    // would hide a repeated one.
    for (const auto& f : w.server->frames())
        if (f.data.find("\"a\":1.0") != std::string::npos) raw.push_back(f.data);
    ASSERT_EQ(raw.size(), 2u);
    EXPECT_NE(raw[0], raw[1]);
}

TEST(RefreshProjection, FollowsMutableAccessOfTheReplica) {
    engine::App app;
    app.insert_resource(net::NetState{}).insert_resource(net::SpaceStore{});
    app.add_systems(engine::Schedule::Update, net::refresh_projection);
    app.world().resource_mut<net::SpaceStore>().value.entities["box-1"] = {"box-1", 1, {{"entity.kind", "box"}}};
    app.update();  // the first run projects
    EXPECT_TRUE(app.world().resource<net::NetState>().projected_world.objects.contains("box-1"));

    // Untouched replica: the projection stays as it is, even when it was changed elsewhere.
    app.world().resource_mut<net::NetState>().projected_world.objects.clear();
    // Only NetState was accessed mutably since the last run, not the replica, so box-1 must stay
    // missing; if it came back, the refresh would be running without a change to follow.
    app.update();
    EXPECT_TRUE(app.world().resource<net::NetState>().projected_world.objects.empty());

    // A snapshot projects the whole replica again; a delta then brings in only what it changed.
    app.world().resource_mut<net::SpaceStore>().value.replace("sub", 1, 1, {{"box-1", 1, {{"entity.kind", "box"}}}});
    app.update();
    EXPECT_TRUE(app.world().resource<net::NetState>().projected_world.objects.contains("box-1"));
    (void)app.world().resource_mut<net::SpaceStore>().value.apply_delta("sub", 2, 2,
                            {{space_protocol::messages::ChangeOp::Remove, std::nullopt, "box-1", std::nullopt},
                             {space_protocol::messages::ChangeOp::Upsert, space_protocol::messages::SpaceEntity{"peer-1", 1, {{"entity.kind", "peer"}}},
                              std::nullopt, std::nullopt}});
    // Seq 2 directly follows the snapshot's seq 1 on the same subscription, so the delta applies:
    // box-1 leaves objects and peer-1 lands in peers, not in objects.
    app.update();
    const auto& projected = app.world().resource<net::NetState>().projected_world;
    EXPECT_TRUE(projected.objects.empty());
    EXPECT_TRUE(projected.peers.contains("peer-1"));
}

TEST(NetPlugin, TheChainRunsPumpContentAndRefreshInOneFrame) {
    for (bool with_content : {false, true}) {
        NetWorld w(plain_welcome(), with_content);
        w.app.add_plugin(net::NetPlugin{});
        // The world passed in is ignored, since app.update() runs the whole schedule. The status
        // is checked after each update, so the loop stops on the very frame that handled the
        // welcome and the checks below see what that one frame left.
        ASSERT_TRUE(w.run_until([&](engine::World&) { w.app.update(); },
                                [&] { return w.cstate().status == net::NetStatus::Online; }));
        EXPECT_TRUE(w.cstate().projected_world.objects.contains("box-1"));
        // The content-event handler clears the flag after the pump's welcome, in the same frame;
        // without a content service it does nothing at all.
        EXPECT_EQ(w.world().resource<net::SpaceStore>().value.loaded, !with_content);
        EXPECT_EQ(w.cstate().ipfs_requested, with_content);
    }
}

TEST(NetStateLog, KeepsTheNewestEight) {
    net::NetState state;
    EXPECT_EQ(state.tick_rate, 20u);
    EXPECT_EQ(state.session_id, "main");
    EXPECT_EQ(state.status, net::NetStatus::Idle);
    EXPECT_FALSE(state.entity_id);
    EXPECT_TRUE(state.projected_world.objects.empty());
    for (int i = 1; i <= 9; ++i) state.log("line " + std::to_string(i));
    EXPECT_THAT(state.log_lines, ElementsAre("line 2", "line 3", "line 4", "line 5", "line 6", "line 7", "line 8", "line 9"));
    EXPECT_EQ(net::to_string(net::NetStatus::Reconnecting), "Reconnecting");
}
