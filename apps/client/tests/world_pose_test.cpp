// The pose sender: when a pose is due, what it carries, and the patch that reaches the server.

#include "net/pose.hpp"
#include "net_world.hpp"
#include "world/player.hpp"

#include <engine/time.hpp>
#include <space_protocol/json.hpp>

#include <gmock/gmock.h>

#include <cmath>
#include <limits>

using net::NetStatus;
using net::PoseTimer;
using ::testing::ElementsAre;

namespace {

// The frames (from 1) in which a pose was due.
std::vector<int> due_frames(std::uint32_t tick_rate, float dt, int frames, bool entity_known = true) {
    PoseTimer timer;
    std::vector<int> due;
    for (int i = 1; i <= frames; ++i)
        if (net::pose_due(timer, true, dt, tick_rate, entity_known)) due.push_back(i);
    return due;
}

}  // namespace

TEST(PoseDue, AtTheTickRateAndAtMostOncePerFrame) {
    struct Case {
        std::uint32_t tick_rate;
        float dt;
        int frames;
        std::vector<int> due;
    };
    const std::vector<Case> cases = {
        {20, 1.0f / 60.0f, 12, {3, 6, 9, 12}},
        {10, 1.0f / 60.0f, 12, {6, 12}},
        {0, 0.25f, 12, {4, 8, 12}},         // 0 means once a second
        {1, 0.25f, 8, {4, 8}},
        {20, 0.5f, 4, {1, 2, 3, 4}},        // slow frames: one pose each, never two
        {1000, 1.0f / 60.0f, 3, {1, 2, 3}},
    };
    for (const Case& c : cases) EXPECT_EQ(due_frames(c.tick_rate, c.dt, c.frames), c.due) << c.tick_rate << " " << c.dt;
}

TEST(PoseDue, TheTimerRestartsRatherThanCarryingTheRest) {
    PoseTimer timer;
    // A long frame is due once, and what it had beyond the period is dropped.
    EXPECT_TRUE(net::pose_due(timer, true, 0.5f, 20, true));
    EXPECT_EQ(timer.accumulator, 0.0f);
    EXPECT_FALSE(net::pose_due(timer, true, 1.0f / 60.0f, 20, true));
}

TEST(PoseDue, OnlyWhileOnlineAndOnlyWithAnEntityId) {
    PoseTimer timer;
    EXPECT_FALSE(net::pose_due(timer, true, 0.04f, 20, true));
    // Not online (connecting, reconnecting, no handle or no player): the timer keeps its value.
    for (int i = 0; i < 10; ++i) EXPECT_FALSE(net::pose_due(timer, false, 0.04f, 20, true));
    EXPECT_FLOAT_EQ(timer.accumulator, 0.04f);
    // Back online, the pose falls due a period after the earlier start.
    EXPECT_TRUE(net::pose_due(timer, true, 0.02f, 20, true));

    // Without the entity id every due time restarts the timer and sends nothing.
    EXPECT_TRUE(due_frames(10, 1.0f / 60.0f, 60, false).empty());
    PoseTimer unknown;
    for (int i = 0; i < 6; ++i) EXPECT_FALSE(net::pose_due(unknown, true, 1.0f / 60.0f, 10, false));
    EXPECT_EQ(unknown.accumulator, 0.0f);
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(net::pose_due(unknown, true, 1.0f / 60.0f, 10, true));
    EXPECT_TRUE(net::pose_due(unknown, true, 1.0f / 60.0f, 10, true));
}

TEST(PoseJson, WidenedValuesTwoDecimalsAndTheClampedRoll) {
    struct Case {
        float crouch, lean;
        std::string crouch_text, lean_text;
    };
    const std::vector<Case> cases = {
        {0.125f, 0.0f, "0.12999999523162842", "0.0"},  // halves away from zero
        {0.12f, 0.0f, "0.11999999731779099", "0.0"},
        {1.0f, 1.7f, "1.0", "1.7000000476837158"},      // the lean is not clamped
        {0.0f, -0.125f, "0.0", "-0.12999999523162842"},
        {0.0f, -0.004f, "0.0", "-0.0"},
    };
    for (const Case& c : cases) {
        world::LocalPlayer p;
        p.crouch = c.crouch;
        p.lean = c.lean;
        const std::string text = space_protocol::json_text(net::pose_json(p));
        EXPECT_THAT(text, ::testing::HasSubstr("\"space.crouch\":" + c.crouch_text + ",")) << c.crouch;
        EXPECT_THAT(text, ::testing::HasSubstr("\"space.lean\":" + c.lean_text + ",")) << c.lean;
    }

    // The head is the camera's rotation, rolled by the lean clamped to 1.
    world::LocalPlayer leaning;
    leaning.yaw = 0.7f;
    leaning.pitch = -0.3f;
    leaning.lean = 1.7f;
    leaning.position = {1.5f, 0.25f, -2.0f};
    const auto head = world::player::head_rotation(leaning);
    world::LocalPlayer clamped = leaning;
    clamped.lean = 1.0f;
    EXPECT_EQ(head, world::player::head_rotation(clamped));
    EXPECT_EQ(head, engine::from_euler_yxz(0.7f, -0.3f, -0.3f));
    const space_protocol::Json json = net::pose_json(leaning);
    EXPECT_EQ(json["space.head"], (space_protocol::Json{double(head.x), double(head.y), double(head.z), double(head.w)}));
    EXPECT_EQ(space_protocol::json_text(json["space.position"]), "[1.5,0.25,-2.0]");
    EXPECT_EQ(json.size(), 4u);

    world::LocalPlayer broken;
    broken.position[0] = std::numeric_limits<float>::quiet_NaN();
    broken.crouch = std::numeric_limits<float>::infinity();
    EXPECT_EQ(space_protocol::json_text(net::pose_json(broken)),
              R"({"space.crouch":null,"space.head":[0.0,0.0,0.0,1.0],"space.lean":0.0,"space.position":[null,0.0,4.0]})");
}

TEST(SendPose, NeedsTheHandleThePlayerAndTheFrameTime) {
    engine::World world;
    net::NetState state;
    state.status = NetStatus::Online;
    state.entity_id = "self-entity";
    world.insert_resource(state);
    world.insert_resource(engine::Time{0.5f, 0.0, 1});
    PoseTimer timer;
    net::send_pose(world, timer);  // no handle, no player
    world.insert_resource(world::LocalPlayer{});
    net::send_pose(world, timer);  // no handle
    EXPECT_EQ(timer.accumulator, 0.0f);
}

TEST(SendPose, PatchesTheOwnEntityOnlyWhileOnline) {
    test_support::SpaceServerOptions options;
    options.fixture = {net_test::welcome_json(), ""};
    net_test::NetWorld w(options);
    w.join();
    w.world().insert_resource(world::LocalPlayer{});
    w.world().insert_resource(engine::Time{0.07f, 0.0, 1});  // longer than the period of tick rate 15
    PoseTimer timer;
    for (NetStatus status : {NetStatus::Idle, NetStatus::Connecting, NetStatus::Reconnecting}) {
        w.state().status = status;
        for (int i = 0; i < 5; ++i) net::send_pose(w.world(), timer);
    }
    EXPECT_EQ(timer.accumulator, 0.0f);
    w.state().status = NetStatus::Online;
    ASSERT_EQ(w.cstate().tick_rate, 15u);  // the welcome's
    net::send_pose(w.world(), timer);
    EXPECT_EQ(timer.accumulator, 0.0f);
    auto& player = w.world().resource_mut<world::LocalPlayer>();
    player.crouch = 0.125f;
    player.position = {1.0f, 0.5f, 3.0f};
    net::send_pose(w.world(), timer);
    EXPECT_THAT(w.sent(2),
                ElementsAre(R"({"type":"space_mutate","mutation":{"op":"patch","commandId":"<id>","entityId":"self-entity","set":{"space.crouch":0.0,"space.head":[0.0,0.0,0.0,1.0],"space.lean":0.0,"space.position":[0.0,0.0,4.0]}}})",
                            R"({"type":"space_mutate","mutation":{"op":"patch","commandId":"<id>","entityId":"self-entity","set":{"space.crouch":0.12999999523162842,"space.head":[0.0,0.0,0.0,1.0],"space.lean":0.0,"space.position":[1.0,0.5,3.0]}}})"));
}
