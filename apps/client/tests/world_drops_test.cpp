// Placing in front of the player, the B and F keys, file drops with their sideways spread, the
// VRM drop, and opening the ring menu: pure rules by tables, the systems on the engine core with a
// real network handle joined to the scripted server and a real content service without a node.

#include "net_world.hpp"
#include "world/drops.hpp"
#include "world/local_player.hpp"
#include "world/placement.hpp"
#include "world/ring_menu.hpp"
#include "world/scene.hpp"

#include <client_core/config.hpp>
#include <engine/input.hpp>
#include <engine/math.hpp>
#include <gmock/gmock.h>

#include <cmath>
#include <numbers>
#include <regex>
#include <set>

using namespace net_test;
using client_core::content::ContentEvent;
using ::testing::ElementsAre;
namespace fs = std::filesystem;

namespace {

constexpr float pi = std::numbers::pi_v<float>;

engine::Transform camera_at(float x, float y, float z, float yaw, float pitch) {
    return engine::Transform::from_xyz(x, y, z).with_rotation(engine::from_euler_yxz(yaw, pitch));
}

// The fresh ids of a sent frame, in order.
std::vector<std::string> uuids(const std::string& text) {
    static const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::vector<std::string> out;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), uuid); it != std::sregex_iterator(); ++it) out.push_back(it->str());
    return out;
}

// The world client's resources on an app joined to the scripted server, with a content service
// that has no node (every add is answered with AddFailed, in command order).
struct DropWorld : NetWorld {
    engine::Entity camera;

    DropWorld() : NetWorld([] {
        test_support::SpaceServerOptions options;
        options.fixture = {welcome_json(), ""};
        return options;
    }()) {
        join();
        app.insert_resource(net::ContentService{client_core::content::ContentService::spawn(server->http_base())});
        world().init_resource<world::LocalPlayer>();
        world().init_resource<world::RingMenu>();
        world().insert_resource(engine::ButtonInput<engine::KeyCode>{});
        world().insert_resource(engine::ButtonInput<engine::MouseButton>{});
        camera = world().spawn(world::scene::MainCamera{}, engine::Transform::from_xyz(0, 1.6f, 4));
    }
    void drop(const fs::path& path) { world().send_event(engine::FileDragAndDrop{engine::FileDragAndDrop::Kind::DroppedFile, path}); }
    // One frame of the app with this frame's key presses.
    void frame(std::initializer_list<engine::KeyCode> keys = {}) {
        auto& input = world().resource_mut<engine::ButtonInput<engine::KeyCode>>();
        input.release_all();
        input.clear_frame();
        for (auto k : keys) input.press(k);
        app.update();
    }
    // The paths of the AddFailed events, once `count` have come.
    std::vector<fs::path> refused_adds(std::size_t count) {
        std::vector<fs::path> paths;
        auto& content = world().resource_mut<net::ContentService>().value;
        for (auto end = std::chrono::steady_clock::now() + 5s; paths.size() < count && std::chrono::steady_clock::now() < end;) {
            for (auto& e : content.poll())
                if (auto* failed = std::get_if<ContentEvent::AddFailed>(&e.value)) paths.push_back(failed->path);
            std::this_thread::sleep_for(5ms);
        }
        return paths;
    }
    const std::map<fs::path, net::Placement>& placements() { return world().resource<net::PendingPlacements>().by_path; }
};

}  // namespace

TEST(PlacementInFront, GroundUnderTheViewElseFourMetresAheadClampedAndFacingTheEye) {
    const float down_limit = pi / 2 - 0.01f;  // the player's pitch limit
    const float deg = pi / 180;
    const struct {
        const char* what;
        engine::Transform camera;
        std::array<float, 3> eye;
        float x, z, yaw;
    } cases[] = {
        // t = 1.6 / sin(89.4 degrees): the ground 1.6 cm ahead of the eye.
        {"as far down as the view allows", camera_at(0, 1.6f, 4, 0, -down_limit), {0, 1.6f, 4}, 0, 3.984f, 0},
        {"10 degrees down (t = 9.2)", camera_at(0, 1.6f, 4, 0, -10 * deg), {0, 1.6f, 4}, 0, 4 - 9.0741f, 0},
        {"1 degree down (t = 92, past 20)", camera_at(0, 1.6f, 4, 0, -1 * deg), {0, 1.6f, 4}, 0, 0, 0},
        {"level", camera_at(0, 1.6f, 4, 0, 0), {0, 1.6f, 4}, 0, 0, 0},
        {"upwards", camera_at(0, 1.6f, 4, 0, 30 * deg), {0, 1.6f, 4}, 0, 0, 0},
        {"level, facing -X", camera_at(1, 1.6f, 2, pi / 2, 0), {1, 1.6f, 2}, -3, 2, pi / 2},
        {"straight up: no horizontal direction, toward -Z", camera_at(0, 1.6f, 4, 0, pi / 2), {0, 1.6f, 4}, 0, 0, 0},
        // 4 m toward (+X, -Z) from x = 22 passes the border; the yaw is taken from the clamped point.
        {"clamped to 24 m", camera_at(22, 1.6f, 0, -pi / 4, 0), {22, 1.6f, 0}, 24, -2.8284f, std::atan2(-2.0f, 2.8284f)},
        {"clamped on both axes", camera_at(-23, 1.6f, 23, 3 * pi / 4, -20 * deg), {-23, 1.6f, 23}, -24, 24, 3 * pi / 4},
    };
    for (const auto& c : cases) {
        const world::GroundSpot spot = world::placement_in_front(c.camera, c.eye);
        EXPECT_NEAR(spot.x, c.x, 0.001f) << c.what;
        EXPECT_NEAR(spot.z, c.z, 0.001f) << c.what;
        EXPECT_NEAR(spot.yaw, c.yaw, 0.001f) << c.what;
    }
}

TEST(VrmExtension, ThreeLettersVrmInAnyCaseAfterTheLastDot) {
    const std::vector<std::pair<fs::path, bool>> cases = {
        {"/home/u/avatar.vrm", true},
        {"avatar.VRM", true},
        {"a.Vrm", true},
        {"a.b.vrm", true},
        {".vrm", false},  // the whole name: no extension
        {"a.vrm2", false},
        {"a.vr", false},
        {"vrm", false},
        {"a.vrm/", false},  // no file name
        {"dir/..", false},
        {"a.vrm.png", false},
        {"a.v\xC3\xA9m", false},
        {"\xFF\xFE.vrm", true},  // only the extension has to be UTF-8
        {"a.\xFF" "vr", false},
    };
    for (const auto& [path, vrm] : cases) EXPECT_EQ(world::has_vrm_extension(path), vrm) << path;
}

TEST(HandleDrops, NineDropsSpreadSidewaysThenStartOverEachAddedInOrder) {
    DropWorld w;
    w.app.add_systems(engine::Schedule::Update, world::HandleDrops{});
    std::vector<fs::path> paths;
    for (int i = 0; i < 9; ++i) {
        paths.push_back(w.home.root / ("p" + std::to_string(i) + ".png"));
        w.drop(paths.back());
    }
    w.frame();
    // Level from (0, 1.6, 4): the spot is (0, 0), yaw 0, so the object's +X is the world's +X.
    const float offsets[] = {-0.45f, -0.15f, 0.15f, 0.45f, 0.75f, 1.05f, 1.35f, 1.65f, -0.45f};
    ASSERT_EQ(w.placements().size(), 9u);
    for (int i = 0; i < 9; ++i) {
        const net::Placement& p = w.placements().at(paths[i]);
        EXPECT_NEAR(p.x, offsets[i], 1e-6) << i;
        EXPECT_EQ(p.y, 0.0) << i;
        EXPECT_NEAR(p.z, 0.0, 1e-6) << i;
        EXPECT_EQ(p.yaw, 0.0) << i;
    }
    EXPECT_EQ(w.refused_adds(9), paths);
}

TEST(HandleDrops, SpreadFollowsTheObjectsOwnAxisAndIsNotClampedAgain) {
    const struct {
        const char* what;
        engine::Transform camera;
        double yaw;
        std::array<double, 2> first, last;  // x and z of the first and eighth drop
    } cases[] = {
        // Facing +X from the origin: the spot (4, 0) faces back along -X, its own +X is world +Z.
        {"turned", camera_at(0, 1.6f, 0, -pi / 2, 0), -pi / 2, {4, -0.45}, {4, 1.65}},
        // At the border facing -Z: the object's +X is world +X, and the drops pass x = 24.
        {"at the border", camera_at(24, 1.6f, 4, 0, 0), 0, {23.55, 0}, {25.65, 0}},
    };
    for (const auto& c : cases) {
        DropWorld w;
        w.app.add_systems(engine::Schedule::Update, world::HandleDrops{});
        w.world().resource_mut<world::LocalPlayer>().eye = {c.camera.translation.x, 1.6f, c.camera.translation.z};
        w.world().replace<engine::Transform>(w.camera, c.camera);
        for (int i = 0; i < 8; ++i) w.drop(w.home.root / ("p" + std::to_string(i) + ".png"));
        w.frame();
        const net::Placement& first = w.placements().at(w.home.root / "p0.png");
        const net::Placement& last = w.placements().at(w.home.root / "p7.png");
        EXPECT_NEAR(last.yaw, c.yaw, 1e-6) << c.what;
        EXPECT_NEAR(first.x, c.first[0], 1e-5) << c.what;
        EXPECT_NEAR(first.z, c.first[1], 1e-5) << c.what;
        EXPECT_NEAR(last.x, c.last[0], 1e-5) << c.what;
        EXPECT_NEAR(last.z, c.last[1], 1e-5) << c.what;
    }
}

TEST(HandleDrops, SameFileTwiceKeepsTheSecondPlaceVrmAndHoverArePassedOver) {
    DropWorld w;
    w.app.add_systems(engine::Schedule::Update, world::HandleDrops{});
    const fs::path pic = w.home.root / "pic.png", hidden = w.home.root / ".vrm";
    w.drop(pic);
    w.world().send_event(engine::FileDragAndDrop{engine::FileDragAndDrop::Kind::HoveredFile, w.home.root / "h.png"});
    w.world().send_event(engine::FileDragAndDrop{engine::FileDragAndDrop::Kind::HoveredFileCanceled, {}});
    w.drop(w.home.root / "avatar.VRM");
    w.drop(pic);
    w.drop(hidden);
    w.frame();
    ASSERT_EQ(w.placements().size(), 2u);
    EXPECT_NEAR(w.placements().at(pic).x, -0.15, 1e-6);  // the second drop's offset
    EXPECT_NEAR(w.placements().at(hidden).x, 0.15, 1e-6);
    EXPECT_EQ(w.refused_adds(3), (std::vector<fs::path>{pic, pic, hidden}));
}

TEST(HandleDrops, WithoutTheCameraTheDropWaitsUnread) {
    DropWorld w;
    w.app.add_systems(engine::Schedule::Update, world::HandleDrops{});
    w.world().despawn(w.camera);
    w.drop(w.home.root / "a.png");
    w.frame();
    EXPECT_TRUE(w.placements().empty());
    w.world().spawn(world::scene::MainCamera{}, engine::Transform::from_xyz(0, 1.6f, 4));
    w.frame();
    EXPECT_EQ(w.placements().size(), 1u);
}

TEST(HandleVrmDrop, InTheLobbyTheAvatarIsRememberedAndUploadedOnlyOnceTheNodeRuns) {
    DropWorld w;
    // Both drop systems read every event.
    w.app.add_systems(engine::Schedule::Update, world::HandleDrops{});
    w.app.add_systems(engine::Schedule::Update, world::handle_vrm_drop);
    const fs::path first = w.home.root / "avatar.VRM", second = w.home.root / "next.vrm", pic = w.home.root / "p.png";
    w.state().log_lines.clear();
    w.drop(first);
    w.drop(pic);
    w.frame();
    EXPECT_EQ(w.cstate().notice, "VRM アバターを設定しました");
    EXPECT_THAT(w.log(), ElementsAre("VRM を受け取りました"));
    EXPECT_EQ(w.cstate().pending_avatar, first);
    EXPECT_FALSE(w.cstate().avatar_synced);
    const auto saved = client_core::config::ClientConfig::load_from(w.home.root / "config/tevra-client/config.json");
    EXPECT_EQ(saved.avatar_path, first);
    EXPECT_EQ(w.world().resource<net::ClientConfig>().value.avatar_path, first);
    EXPECT_EQ(w.placements().count(pic), 1u);

    // With the node running the next one is added at once; the content thread answers in command
    // order, so the first was never added.
    w.state().ipfs_peer_id = "12D3KooWlocal";
    w.drop(second);
    w.frame();
    EXPECT_TRUE(w.cstate().avatar_synced);
    EXPECT_EQ(w.cstate().pending_avatar, second);
    EXPECT_THAT(w.log(), ElementsAre("VRM を受け取りました", "VRM を受け取りました"));
    EXPECT_EQ(w.refused_adds(2), (std::vector<fs::path>{pic, second}));
}

TEST(KeyboardActions, BSendsABoxInFrontTwiceWithFreshIdsFClosesTheRing) {
    DropWorld w;
    w.app.add_systems(engine::Schedule::Update, world::keyboard_actions);
    w.world().resource_mut<world::RingMenu>().target = "o";
    w.frame({engine::KeyCode::B});
    w.frame({engine::KeyCode::B});
    EXPECT_EQ(w.world().resource<world::RingMenu>().target, "o");
    const std::string box =
        R"({"type":"space_mutate","mutation":{"op":"create","commandId":"<id>","entityId":"<id>","dimensions":{"box.color":"#4a5a4a","box.size":1.0,"entity.kind":"box","space.position":[0.0,0.0,0.0],"space.yaw":0.0}}})";
    EXPECT_THAT(w.sent(2), ElementsAre(box, box));
    std::set<std::string> ids;
    for (const auto& f : w.server->frames())
        if (f.data.find("\"create\"") != std::string::npos)
            for (auto& id : uuids(f.data)) ids.insert(id);
    EXPECT_EQ(ids.size(), 4u);

    w.frame({engine::KeyCode::F});
    EXPECT_FALSE(w.world().resource<world::RingMenu>().target);
    // Without a camera B sends nothing.
    w.world().despawn(w.camera);
    w.frame({engine::KeyCode::B});
    EXPECT_EQ(w.sent(3, 300ms).size(), 2u);
}

TEST(OpenRingMenu, HoveredObjectOpensEscapeClosesLast) {
    using engine::KeyCode;
    using engine::MouseButton;
    const struct {
        const char* what;
        std::optional<std::string> hovered, before;
        std::vector<KeyCode> keys;
        bool middle;
        std::optional<std::string> after;
    } cases[] = {
        {"M on a hovered object", "a", std::nullopt, {KeyCode::M}, false, "a"},
        {"middle button replaces the open target", "a", "b", {}, true, "a"},
        {"M with nothing hovered, closed", std::nullopt, std::nullopt, {KeyCode::M}, false, std::nullopt},
        {"M with nothing hovered, open", std::nullopt, "b", {KeyCode::M}, false, "b"},
        {"Escape with nothing hovered", std::nullopt, "b", {KeyCode::Escape}, false, std::nullopt},
        {"M and Escape in one frame", "a", std::nullopt, {KeyCode::M, KeyCode::Escape}, false, std::nullopt},
        {"nothing pressed", "a", "b", {}, false, "b"},
    };
    for (const auto& c : cases) {
        engine::App app;
        app.insert_resource(world::LocalPlayer{}).insert_resource(world::RingMenu{c.before});
        app.world().resource_mut<world::LocalPlayer>().hovered = c.hovered;
        engine::ButtonInput<KeyCode> keys;
        for (KeyCode k : c.keys) keys.press(k);
        engine::ButtonInput<MouseButton> buttons;
        if (c.middle) buttons.press(MouseButton::Middle);
        app.insert_resource(std::move(keys)).insert_resource(std::move(buttons));
        app.add_systems(engine::Schedule::Update, world::open_ring_menu);
        app.update();
        EXPECT_EQ(app.world().resource<world::RingMenu>().target, c.after) << c.what;
    }
}
