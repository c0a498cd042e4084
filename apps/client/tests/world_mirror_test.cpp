// The self-view mirror on the engine core: the reflection, the switch and its log line.

#include "app_state.hpp"
#include "world/mirror/plugin.hpp"
#include "world/scene.hpp"

#include <engine/core/app.hpp>
#include <engine/input.hpp>
#include <engine/log.hpp>
#include <engine/render/assets.hpp>
#include <engine/render/material.hpp>
#include <engine/render/mesh.hpp>

#include <gmock/gmock.h>

#include <numbers>

using namespace world::mirror;
using engine::Vec3;

namespace {

constexpr float pi = std::numbers::pi_v<float>;

// The absolute tolerance of 1e-5 takes up rounding from the sines, cosines and quaternion
// products. `what` names the case and the index names the axis, so a failure inside a table loop
// can be traced to its row.
void expect_near(Vec3 got, Vec3 want, const char* what) {
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i], 1e-5f) << what << ", component " << i;
}

// Runs the plugin inside a small app without a window. The log sink captures `this`, so an
// instance has to stay where it was built: a copy or a move would leave the sink writing to the
// old `lines`.
struct MirrorApp {
    engine::App app;
    std::vector<std::string> lines;
    engine::Entity main_camera;

    explicit MirrorApp(std::optional<bool> flag = std::nullopt) {
        app.insert_resource(engine::Log(engine::LogFilter{}, [this](engine::LogLevel level, std::string_view target,
                                                                     std::string_view text) {
            // Only lines for the target "app" are kept, as level, space and text, so other targets
            // can't upset the exact comparisons of `lines`.
            if (target == "app") lines.push_back(std::string(engine::to_string(level)) + " " + std::string(text));
        }));
        app.init_resource<engine::Assets<engine::Image>>()
            .init_resource<engine::Assets<engine::Mesh>>()
            .init_resource<engine::Assets<engine::StandardMaterial>>()
            .init_resource<engine::ButtonInput<engine::KeyCode>>();
        app.init_state<AppState>();
        app.add_plugin(MirrorPlugin{});
        // Inserted after the plugin so that this value is the one in force. Without a flag nothing
        // here supplies a MirrorState, so enabled() then relies on the plugin's own.
        if (flag) app.insert_resource(MirrorState{*flag});  // as start-up does with the command line
        main_camera = app.world().spawn(engine::Transform::from_xyz(0.0f, 1.6f, 4.0f), world::scene::MainCamera{});
    }
    // Runs one update in the given state. The old key edges are cleared before V is pressed, since
    // clearing afterwards would wipe the new press. V is released after the update, so the next
    // frame that presses it starts from a key that is up.
    void frame(AppState state, bool press_v = false) {
        app.world().resource_mut<engine::NextState<AppState>>().set(state);
        auto& keys = app.world().resource_mut<engine::ButtonInput<engine::KeyCode>>();
        keys.clear_frame();
        if (press_v) keys.press(engine::KeyCode::V);
        app.update();
        app.world().resource_mut<engine::ButtonInput<engine::KeyCode>>().release(engine::KeyCode::V);
    }
    // Dereferences the first match unchecked, so a mirror camera must exist. The tests run a frame
    // before calling it, and after a despawn it must not be called again.
    engine::Entity camera() { return *app.world().query<const MirrorCamera>().first(); }
    engine::Entity panel() { return *app.world().query<const MirrorPlane>().first(); }
    bool camera_active() { return app.world().get<engine::Camera>(camera()).active; }
    engine::Visibility panel_visibility() { return app.world().get<engine::Visibility>(panel()); }
    bool enabled() { return app.world().resource<MirrorState>().enabled; }
};

}  // namespace

// The mirror plane is z = 1.5, so a position maps to z' = 3 - z and a direction only changes the
// sign of its z. An eye at z = 4 lands at -1, and one at z = 0, on the other side, at 3. A view
// along -X runs parallel to the plane and keeps its direction.
TEST(MirrorReflection, TheEyeAndItsAxesAreReflectedInTheMirrorPlane) {
    struct Row {
        const char* what;
        engine::Transform main;
        Vec3 position;
        std::optional<Vec3> forward;  // none: not a direction
        Vec3 up;
    };
    const Row rows[] = {
        {"looking at the mirror from z = 4", engine::Transform::from_xyz(0, 1.6f, 4), {0, 1.6f, -1}, Vec3{0, 0, 1}, {0, 1, 0}},
        {"turned a quarter left, beside the plane",
         engine::Transform::from_xyz(2, 1, 0).with_rotation(engine::from_euler_yxz(pi / 2, 0)),
         {2, 1, 3}, Vec3{-1, 0, 0}, {0, 1, 0}},
        {"looking down at 0.5 rad",
         engine::Transform::from_xyz(-1, 1.6f, 2.5f).with_rotation(engine::from_euler_yxz(0, -0.5f)),
         {-1, 1.6f, 0.5f}, Vec3{0, -std::sin(0.5f), std::cos(0.5f)}, {0, std::cos(0.5f), std::sin(0.5f)}},
        {"a degenerate rotation: the up falls back to +Y",
         engine::Transform{{0, 1, 5}, {0, 0, 0, 0}}, {0, 1, -2}, std::nullopt, {0, 1, 0}},
    };
    for (const Row& r : rows) {
        const ReflectedView v = reflect_view(r.main);
        expect_near(v.position, r.position, r.what);
        // The all-zero quaternion gives no usable forward, so that row checks only the position
        // and the fallback up.
        if (r.forward) expect_near(v.forward, *r.forward, r.what);
        expect_near(v.up, r.up, r.what);
    }
}

// A reflection flips handedness and a rotation can't, so the camera can match the reflected
// forward and up but not the reflected right axis as well. Yaw, pitch and roll are all non-zero
// here, so a transform that ignored the roll would fail on the up axis.
TEST(MirrorReflection, TheCameraLooksAlongTheReflectedForwardWithTheReflectedUp) {
    const engine::Transform main =
        engine::Transform::from_xyz(1, 1.6f, 4).with_rotation(engine::from_euler_yxz(0.3f, -0.2f, 0.1f));
    const ReflectedView v = reflect_view(main);
    const engine::Transform t = mirror_camera_transform(main);
    expect_near(t.translation, v.position, "position");
    expect_near(t.forward(), v.forward, "forward");
    expect_near(t.rotation * Vec3{0, 1, 0}, normalize(v.up), "up");  // reflected axes stay orthonormal
    expect_near(t.scale, {1, 1, 1}, "scale");
}

TEST(MirrorSetup, TheCameraDrawsAReflectionIntoTheImageThatThePanelShows) {
    MirrorApp m;
    m.frame(AppState::Lobby);
    const auto& camera = m.app.world().get<engine::Camera>(m.camera());
    EXPECT_EQ(camera.order, -1);
    EXPECT_FALSE(camera.active);
    // The camera's layers 0b011 and the panel's mask 0b100 share no bit, which keeps the panel out
    // of its own reflection. Otherwise it would be drawn into the image it is sampling.
    EXPECT_EQ(camera.layers, 0b011);
    EXPECT_TRUE(camera.mirror_x);
    EXPECT_TRUE(camera.invert_culling);
    ASSERT_TRUE(camera.target);
    const auto* image = m.app.world().resource<engine::Assets<engine::Image>>().get(*camera.target);
    ASSERT_NE(image, nullptr);
    EXPECT_TRUE(image->render_target);
    EXPECT_EQ(image->width, 1024u);
    EXPECT_EQ(image->height, 1024u);
    const auto& at = m.app.world().get<engine::Transform>(m.camera());
    // Until the mirror is switched on, the camera waits at the panel's centre and looks at the
    // origin, hence a forward of the negated position, normalized.
    expect_near(at.translation, {0, 1.35f, 1.5f}, "camera");
    expect_near(at.forward(), normalize(Vec3{0, -1.35f, -1.5f}), "camera");

    const engine::Entity panel = m.panel();
    EXPECT_EQ(m.panel_visibility(), engine::Visibility::Hidden);
    EXPECT_EQ(m.app.world().get<engine::RenderLayers>(panel).mask, 0b100);
    const auto& t = m.app.world().get<engine::Transform>(panel);
    expect_near(t.translation, {0, 1.35f, 1.5f}, "panel");
    // The panel mesh lies flat in XZ, so turning its +Y normal to +Z stands it upright.
    expect_near(t.rotation * Vec3{0, 1, 0}, {0, 0, 1}, "panel normal");
    const auto* mesh = m.app.world().resource<engine::Assets<engine::Mesh>>().get(
        m.app.world().get<engine::Mesh3d>(panel).mesh);
    ASSERT_NE(mesh, nullptr);
    // Half extents of 1.1 make a 2.2 by 2.2 square, which fits the square 1024 image without
    // stretching. Centred at y = 1.35, it reaches from 0.25 to 2.45.
    for (const Vec3& p : mesh->positions) {
        EXPECT_FLOAT_EQ(std::abs(p.x), 1.1f);
        EXPECT_FLOAT_EQ(std::abs(p.z), 1.1f);
    }
    const auto* material = m.app.world().resource<engine::Assets<engine::StandardMaterial>>().get(
        m.app.world().get<engine::MeshMaterial3d>(panel).material);
    ASSERT_NE(material, nullptr);
    // Both sides must hold the same image handle, or the panel would show something other than
    // what the camera draws. White and unlit leave the picture's colours as rendered.
    EXPECT_EQ(material->base_color_texture, camera.target);
    EXPECT_EQ(material->base_color, engine::Color::linear(1, 1, 1));
    EXPECT_TRUE(material->unlit);
    EXPECT_TRUE(material->double_sided);
}

TEST(MirrorSwitch, VTogglesInTheWorldAndEachSwitchOnLogsOnce) {
    MirrorApp m;
    m.frame(AppState::Lobby, true);  // V in the lobby does nothing, even later
    m.frame(AppState::InWorld);
    m.frame(AppState::InWorld);
    EXPECT_FALSE(m.enabled());
    EXPECT_FALSE(m.camera_active());
    EXPECT_EQ(m.panel_visibility(), engine::Visibility::Hidden);

    // The main camera stands at z = 4, so in the same frame as the key press the mirror camera
    // must already be at 3 - 4 = -1.
    m.frame(AppState::InWorld, true);
    EXPECT_TRUE(m.enabled());
    EXPECT_TRUE(m.camera_active());
    EXPECT_EQ(m.panel_visibility(), engine::Visibility::Visible);
    expect_near(m.app.world().get<engine::Transform>(m.camera()).translation, {0, 1.6f, -1}, "on");
    expect_near(m.app.world().get<engine::Transform>(m.camera()).forward(), {0, 0, 1}, "on");
    m.frame(AppState::InWorld);
    EXPECT_THAT(m.lines, ::testing::ElementsAre("INFO self-view mirror enabled"));

    // The camera follows the main camera while on, and keeps its last place when off.
    m.app.world().get_mut<engine::Transform>(m.main_camera).translation = {2, 1.6f, 3};
    // The main camera now has z = 3, which reflects to z = 0, while x and y carry over unchanged.
    m.frame(AppState::InWorld);
    expect_near(m.app.world().get<engine::Transform>(m.camera()).translation, {2, 1.6f, 0}, "moved");
    m.frame(AppState::InWorld, true);
    EXPECT_FALSE(m.camera_active());
    EXPECT_EQ(m.panel_visibility(), engine::Visibility::Hidden);
    m.app.world().get_mut<engine::Transform>(m.main_camera).translation = {-3, 1.6f, 3};
    m.frame(AppState::InWorld);
    expect_near(m.app.world().get<engine::Transform>(m.camera()).translation, {2, 1.6f, 0}, "off");
    // Switching off adds no line, so the count is still the one from switching on.
    EXPECT_EQ(m.lines.size(), 1u);

    m.frame(AppState::InWorld, true);
    EXPECT_THAT(m.lines, ::testing::ElementsAre("INFO self-view mirror enabled", "INFO self-view mirror enabled"));
}

// The flag sets the switch before the world is entered, but camera, panel and log line all wait
// for InWorld. The five further frames show that the line belongs to the change and not to each
// frame that is on.
TEST(MirrorSwitch, StartedWithTheFlagItShowsOnTheFirstFrameInTheWorld) {
    MirrorApp m(true);
    m.frame(AppState::Lobby);
    m.frame(AppState::Connecting);
    EXPECT_FALSE(m.camera_active());
    EXPECT_EQ(m.panel_visibility(), engine::Visibility::Hidden);
    EXPECT_TRUE(m.lines.empty());
    m.frame(AppState::InWorld);
    EXPECT_TRUE(m.camera_active());
    EXPECT_EQ(m.panel_visibility(), engine::Visibility::Visible);
    for (int i = 0; i < 5; ++i) m.frame(AppState::InWorld);
    EXPECT_THAT(m.lines, ::testing::ElementsAre("INFO self-view mirror enabled"));
}

// The lobby frame has to come first, so that the camera exists and can be despawned. With no
// camera to fill the image, the panel stays hidden and nothing is logged, even though the switch
// is on.
TEST(MirrorSwitch, WithoutAMirrorCameraNothingChanges) {
    MirrorApp m(true);
    m.frame(AppState::Lobby);
    m.app.world().despawn(m.camera());
    m.frame(AppState::InWorld);
    EXPECT_EQ(m.panel_visibility(), engine::Visibility::Hidden);
    EXPECT_TRUE(m.lines.empty());
}
