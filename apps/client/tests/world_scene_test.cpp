// The world plug-in on the engine core: its resources, the scene, the shared meshes, the grid and
// the cursor.

#include "app_state.hpp"
#include "net/state.hpp"
#include "world/local_player.hpp"
#include "world/objects/shared_assets.hpp"
#include "world/plugin.hpp"
#include "world/scene.hpp"

#include <engine/core/app.hpp>
#include <engine/input.hpp>
#include <engine/render/components.hpp>
#include <engine/render/render_plugin.hpp>
#include <engine/time.hpp>
#include <engine/window.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using engine::CursorGrabMode;
using engine::KeyCode;
using engine::MouseButton;

namespace {

// Runs the world plug-in without a real window: the constructor puts in by hand the window, input,
// time and connection resources, and the tests change them between frames. State changes go
// through `frame`, which also does the per-frame clean-up of lines and input. Each instance owns
// its own app, so no test sees another's cursor or buttons.
struct WorldApp {
    engine::App app;

    WorldApp() {
        app.add_plugin(engine::RenderPlugin{});
        app.init_state<AppState>();
        app.insert_resource(engine::Window{})
            .insert_resource(engine::ButtonInput<KeyCode>{})
            .insert_resource(engine::ButtonInput<MouseButton>{})
            .insert_resource(engine::Time{1.0f / 60.0f, 0.0, 0})
            .insert_resource(net::NetState{});
        app.add_plugin(world::WorldPlugin{});
    }
    engine::World& world() { return app.world(); }
    // One frame in `state`; the lines drawn in it.
    std::vector<engine::Lines::Vertex> frame(AppState state) {
        // The state is only queued here and takes effect inside `update`, so the lines returned
        // already belong to the new state: the first InWorld frame after Connecting gives the full
        // grid.
        world().resource_mut<engine::NextState<AppState>>().set(state);
        world().resource_mut<engine::Lines>().clear();  // as the renderer does after drawing
        app.update();
        // Drops the press and release events of this frame but not the held buttons. Without it a
        // single press would count as a new click in every later frame, and a freed cursor would
        // be locked again at once.
        world().resource_mut<engine::ButtonInput<KeyCode>>().clear_frame();
        world().resource_mut<engine::ButtonInput<MouseButton>>().clear_frame();
        // Returned by value, so the caller's vertices survive the clearing at the start of the
        // next frame.
        return world().resource<engine::Lines>().vertices;
    }
    const engine::Window& window() { return world().resource<engine::Window>(); }
};

// Compares each channel within the few rounding steps that EXPECT_FLOAT_EQ allows. A failure is
// reported at a line of this helper, so `what` has to tell which caller and which item it came
// from.
void expect_color(engine::Color got, engine::Color want, const std::string& what) {
    EXPECT_FLOAT_EQ(got.r, want.r) << what;
    EXPECT_FLOAT_EQ(got.g, want.g) << what;
    EXPECT_FLOAT_EQ(got.b, want.b) << what;
    EXPECT_FLOAT_EQ(got.a, want.a) << what;
}

}  // namespace

// Sorts the drawn lines by direction and compares their fixed coordinates with the whole numbers
// from -24 to 24. Only the set of lines counts, not the order in which they are drawn.
TEST(DrawGrid, FortyNineLinesAlongEachAxisWithBrighterAxes) {
    WorldApp w;
    const auto v = w.frame(AppState::InWorld);
    // 49 lines in each of two directions make 98 lines, at two vertices each 196. The loop below
    // reads vertices in pairs and relies on this even count.
    ASSERT_EQ(v.size(), 2u * 98u);
    const engine::Color line = engine::Color::srgb(0.55f, 0.62f, 0.55f, 0.18f);
    const engine::Color axis = engine::Color::srgb(0.7f, 0.8f, 0.9f, 0.5f);
    std::vector<float> along_x, along_z;  // the fixed coordinate of each line
    for (std::size_t i = 0; i < v.size(); i += 2) {
        const auto a = v[i].position, b = v[i + 1].position;
        // The lines lie slightly above the ground, which SetupScene checks to be at y = 0, so the
        // two surfaces do not coincide.
        EXPECT_FLOAT_EQ(a.y, 0.002f);
        EXPECT_FLOAT_EQ(b.y, 0.002f);
        expect_color(v[i].color, v[i + 1].color, "both ends");
        float at = 0.0f;
        // Equal z at both ends means the line runs along x, and z is its fixed coordinate.
        // Otherwise x must be equal, so a slanted line stops the test.
        if (a.z == b.z) {
            // `minmax` orders the two ends, so a line may be drawn in either direction.
            EXPECT_EQ(std::minmax(a.x, b.x), std::minmax(-24.0f, 24.0f));
            along_x.push_back(at = a.z);
        } else {
            ASSERT_EQ(a.x, b.x);
            EXPECT_EQ(std::minmax(a.z, b.z), std::minmax(-24.0f, 24.0f));
            along_z.push_back(at = a.x);
        }
        // Exactly the line through 0 in each direction takes the axis colour; a line at 1 or -1
        // must already have the faint one.
        expect_color(v[i].color, at == 0.0f ? axis : line, "line at " + std::to_string(at));
    }
    std::vector<float> want;
    for (int i = -24; i <= 24; ++i) want.push_back(float(i));
    std::sort(along_x.begin(), along_x.end());
    std::sort(along_z.begin(), along_z.end());
    // Comparing whole sorted lists catches a missing, doubled or shifted line. Exact equality is
    // fair because these small whole numbers have exact float values.
    EXPECT_EQ(along_x, want);
    EXPECT_EQ(along_z, want);
    EXPECT_GT(axis.b, line.b);
    EXPECT_GT(axis.a, line.a);
}

// The same app passes through three states, so the last check also shows that the earlier empty
// frames did not come from a grid that can never be drawn.
TEST(DrawGrid, OnlyInTheWorldAndNotWithoutTheLineDrawer) {
    WorldApp w;
    EXPECT_TRUE(w.frame(AppState::Lobby).empty());
    EXPECT_TRUE(w.frame(AppState::Connecting).empty());
    EXPECT_EQ(w.frame(AppState::InWorld).size(), 196u);

    engine::World bare;
    world::scene::draw_grid(bare);  // no line drawer: nothing, no fault
    // `draw_grid` must not create the resource itself when it is missing.
    EXPECT_FALSE(bare.has_resource<engine::Lines>());
}

// Covers all twelve combinations of three starting modes with click and Escape. A click locks only
// a free cursor, while Escape frees it from any mode and wins when both come in one frame.
TEST(LockCursor, ClickLocksEscapeFreesAndConfinedIsLeftAlone) {
    struct Case {
        CursorGrabMode start;
        bool click, escape;
        CursorGrabMode grab;
        bool visible;
    };
    const Case cases[] = {
        {CursorGrabMode::None, false, false, CursorGrabMode::None, true},
        {CursorGrabMode::None, true, false, CursorGrabMode::Locked, false},
        {CursorGrabMode::None, false, true, CursorGrabMode::None, true},
        {CursorGrabMode::None, true, true, CursorGrabMode::None, true},  // Escape comes second
        {CursorGrabMode::Locked, false, false, CursorGrabMode::Locked, false},
        {CursorGrabMode::Locked, true, false, CursorGrabMode::Locked, false},
        {CursorGrabMode::Locked, false, true, CursorGrabMode::None, true},
        {CursorGrabMode::Locked, true, true, CursorGrabMode::None, true},
        {CursorGrabMode::Confined, false, false, CursorGrabMode::Confined, false},
        {CursorGrabMode::Confined, true, false, CursorGrabMode::Confined, false},
        {CursorGrabMode::Confined, false, true, CursorGrabMode::None, true},
        {CursorGrabMode::Confined, true, true, CursorGrabMode::None, true},
    };
    for (const Case& c : cases) {
        WorldApp w;
        // Enters the world first and sets the starting cursor afterwards, so nothing done in that
        // first frame can overwrite it.
        w.frame(AppState::InWorld);
        auto& window = w.world().resource_mut<engine::Window>();
        window.cursor_grab = c.start;
        // A locked or confined cursor starts hidden, so the rows that expect no change also show
        // that visibility is left alone.
        window.cursor_visible = c.start == CursorGrabMode::None;
        if (c.click) w.world().resource_mut<engine::ButtonInput<MouseButton>>().press(MouseButton::Left);
        if (c.escape) w.world().resource_mut<engine::ButtonInput<KeyCode>>().press(KeyCode::Escape);
        w.frame(AppState::InWorld);
        const std::string what = std::to_string(int(c.start)) + " click " + std::to_string(c.click) + " escape " +
                                 std::to_string(c.escape);
        EXPECT_EQ(w.window().cursor_grab, c.grab) << what;
        EXPECT_EQ(w.window().cursor_visible, c.visible) << what;
    }
}

TEST(LockCursor, NeverLockedOutsideTheWorldAndFreedWhenAReconnectionLeavesIt) {
    WorldApp w;
    for (AppState state : {AppState::Lobby, AppState::Connecting}) {
        w.world().resource_mut<engine::ButtonInput<MouseButton>>().press(MouseButton::Left);
        w.frame(state);
        // Ends the hold so that the press in the next round, and the one after the loop, is a new
        // click.
        w.world().resource_mut<engine::ButtonInput<MouseButton>>().release(MouseButton::Left);
        EXPECT_EQ(w.window().cursor_grab, CursorGrabMode::None);
        EXPECT_TRUE(w.window().cursor_visible);
    }
    w.world().resource_mut<engine::ButtonInput<MouseButton>>().press(MouseButton::Left);
    w.frame(AppState::InWorld);
    ASSERT_EQ(w.window().cursor_grab, CursorGrabMode::Locked);
    ASSERT_FALSE(w.window().cursor_visible);

    // The socket reconnects: the lobby comes back and needs a free cursor, Escape or not.
    w.frame(AppState::Connecting);
    EXPECT_EQ(w.window().cursor_grab, CursorGrabMode::None);
    EXPECT_TRUE(w.window().cursor_visible);
    // Back in the world it stays free until the next click.
    w.frame(AppState::InWorld);
    // The button is still held from the first click in the world, so this also shows that holding
    // it is not enough to lock the cursor.
    EXPECT_EQ(w.window().cursor_grab, CursorGrabMode::None);
    w.world().resource_mut<engine::ButtonInput<MouseButton>>().release(MouseButton::Left);
    w.world().resource_mut<engine::ButtonInput<MouseButton>>().press(MouseButton::Left);
    w.frame(AppState::InWorld);
    EXPECT_EQ(w.window().cursor_grab, CursorGrabMode::Locked);
}

// Adds `setup_scene` alone beside the render plug-in, without the world plug-in, so the values
// checked are those it spawned and not ones changed by other world systems. Startup systems run in
// the first update, so one is enough.
TEST(SetupScene, CameraGroundSunAndAmbientLight) {
    engine::App app;
    app.add_plugin(engine::RenderPlugin{});
    app.add_systems(engine::Schedule::Startup, world::scene::setup_scene);
    app.update();
    auto& world = app.world();

    int cameras = 0;
    for (auto [e, camera, t, marker] :
         world.query<const engine::Camera, const engine::Transform, const world::scene::MainCamera>()) {
        ++cameras;
        // A bit mask for layers 0 and 2. The ground carries no RenderLayers and so counts as layer
        // 0, which this camera shows.
        EXPECT_EQ(camera.layers, 0b101);
        EXPECT_TRUE(camera.active);
        EXPECT_EQ(t.translation, (engine::Vec3{0.0f, 1.6f, 4.0f}));
        // From the eye at (0, 1.6, 4) this direction leads to (0, 1.4, 0), a slight look downward.
        // The up vector below then has y of about 0.9988 and x of 0, so the camera has no roll.
        const auto f = t.forward(), want = normalize(engine::Vec3{0.0f, -0.2f, -4.0f});
        EXPECT_NEAR(f.x, want.x, 1e-6f);
        EXPECT_NEAR(f.y, want.y, 1e-6f);
        EXPECT_NEAR(f.z, want.z, 1e-6f);
        const auto up = t.rotation * engine::Vec3{0.0f, 1.0f, 0.0f};
        EXPECT_NEAR(up.x, 0.0f, 1e-6f);
        EXPECT_GT(up.y, 0.99f);
    }
    EXPECT_EQ(cameras, 1);

    // The query matches anything with a mesh and a material, so a count of one also means that the
    // scene starts with no other object.
    int grounds = 0;
    for (auto [e, t, mesh, material] :
         world.query<const engine::Transform, const engine::Mesh3d, const engine::MeshMaterial3d>()) {
        ++grounds;
        EXPECT_EQ(t.translation, (engine::Vec3{0.0f, 0.0f, 0.0f}));
        EXPECT_EQ(t.rotation, (engine::Quat{1.0f, 0.0f, 0.0f, 0.0f}));
        EXPECT_FALSE(world.has<engine::RenderLayers>(e));  // layer 0
        const engine::Mesh* m = world.resource<engine::Assets<engine::Mesh>>().get(mesh.mesh);
        ASSERT_NE(m, nullptr);
        // Every vertex must be a corner, so the ground is a 50 by 50 square without inner
        // vertices. The grid, reaching 24, ends 1 short of its edge.
        for (const auto& p : m->positions) {
            EXPECT_EQ(std::abs(p.x), 25.0f);
            EXPECT_EQ(p.y, 0.0f);
            EXPECT_EQ(std::abs(p.z), 25.0f);
        }
        for (const auto& n : m->normals) EXPECT_EQ(n, (engine::Vec3{0.0f, 1.0f, 0.0f}));
        const engine::StandardMaterial* mat = world.resource<engine::Assets<engine::StandardMaterial>>().get(material.material);
        ASSERT_NE(mat, nullptr);
        expect_color(mat->base_color, engine::Color::srgb(0.23f, 0.28f, 0.23f), "ground");
        EXPECT_FLOAT_EQ(mat->perceptual_roughness, 0.95f);
        // Metallic and reflectance are compared with a default material rather than with numbers,
        // so they follow the engine if its defaults change.
        const engine::StandardMaterial defaults;
        EXPECT_EQ(mat->metallic, defaults.metallic);
        EXPECT_EQ(mat->reflectance, defaults.reflectance);
        EXPECT_FALSE(mat->unlit);
    }
    EXPECT_EQ(grounds, 1);

    int suns = 0;
    for (auto [e, light, t] : world.query<const engine::DirectionalLight, const engine::Transform>()) {
        ++suns;
        EXPECT_EQ(light.illuminance, 12000.0f);
        EXPECT_TRUE(light.shadows);
        EXPECT_EQ(light.shadow_depth_bias, 0.04f);
        EXPECT_EQ(light.shadow_normal_bias, 1.8f);
        expect_color(light.color, engine::Color::linear(1.0f, 1.0f, 1.0f), "sun");
        EXPECT_EQ(t.translation, (engine::Vec3{12.0f, 20.0f, 8.0f}));
        // The direction is the negated position, so the sun points at the origin.
        const auto f = t.forward(), want = normalize(engine::Vec3{-12.0f, -20.0f, -8.0f});
        EXPECT_NEAR(f.x, want.x, 1e-6f);
        EXPECT_NEAR(f.y, want.y, 1e-6f);
        EXPECT_NEAR(f.z, want.z, 1e-6f);
    }
    EXPECT_EQ(suns, 1);

    const auto& ambient = world.resource<engine::AmbientLight>();
    expect_color(ambient.color, engine::Color::srgb(0.6f, 0.7f, 0.9f), "ambient");
    EXPECT_EQ(ambient.brightness, 450.0f);
}

// Measures each mesh by its extreme vertices. A lobby frame is enough, so the meshes exist before
// the world is entered.
TEST(SetupSharedAssets, FourMeshesCentredOnTheirOrigins) {
    WorldApp w;
    w.frame(AppState::Lobby);
    const auto& assets = w.world().resource<world::objects::SharedAssets>();
    const auto& meshes = w.world().resource<engine::Assets<engine::Mesh>>();
    struct Bounds {
        // Starts inside out, so the first vertex replaces both bounds. A missing or empty mesh
        // keeps these huge values and fails the size checks too.
        engine::Vec3 lo{1e9f, 1e9f, 1e9f}, hi{-1e9f, -1e9f, -1e9f};
    };
    auto bounds = [&](engine::Handle<engine::Mesh> h) {
        Bounds b;
        const engine::Mesh* m = meshes.get(h);
        // ADD_FAILURE is used because the ASSERT macros return without a value, which a lambda
        // returning `Bounds` cannot do.
        if (!m) ADD_FAILURE() << "missing mesh";
        else
            for (const auto& p : m->positions) b.lo = min(b.lo, p), b.hi = max(b.hi, p);
        return b;
    };
    struct Case {
        const char* name;
        engine::Handle<engine::Mesh> mesh;
        // Half the size along each axis. The capsule's 0.65 is half its full height with the round
        // ends: 0.25 of radius plus 0.4 of half the straight part.
        engine::Vec3 half;
    };
    for (const Case& c : {Case{"cuboid", assets.cuboid, {0.5f, 0.5f, 0.5f}}, Case{"plane", assets.plane, {0.5f, 0.0f, 0.5f}},
                          Case{"capsule", assets.capsule, {0.25f, 0.65f, 0.25f}},
                          Case{"sphere", assets.sphere, {0.18f, 0.18f, 0.18f}}}) {
        const Bounds b = bounds(c.mesh);
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(b.hi[i], c.half[i], 1e-4f) << c.name << " axis " << i;
            // The lower bound must mirror the upper one, which is what centres the mesh on its
            // origin.
            EXPECT_NEAR(b.lo[i], -c.half[i], 1e-4f) << c.name << " axis " << i;
        }
    }
    for (const auto& n : meshes.get(assets.plane)->normals) EXPECT_EQ(n, (engine::Vec3{0.0f, 1.0f, 0.0f}));
    EXPECT_EQ(meshes.get(assets.plane)->indices.size(), 6u);  // one quad, no subdivisions
    // An icosahedron has 20 faces and each subdivision splits every triangle into four, so five
    // give 20 * 4^5 = 20480 triangles and 61440 indices.
    EXPECT_EQ(meshes.get(assets.sphere)->indices.size(), 3u * 20u * 1024u);  // 5 subdivisions
    // The bounds test only the outermost points; this one puts every vertex on the sphere's
    // surface.
    for (const auto& p : meshes.get(assets.sphere)->positions) EXPECT_NEAR(length(p), 0.18f, 1e-5f);
}

// The plug-in fills in only the resources that are missing. No update runs in either app, so they
// must be there as soon as it is added.
TEST(WorldPlugin, KeepsResourcesThatAlreadyExist) {
    engine::App app;
    world::LocalPlayer player;
    player.position = {1.0f, 2.0f, 3.0f};
    app.insert_resource(player).insert_resource(world::RingMenu{"box-1"});
    app.add_plugin(world::WorldPlugin{});
    EXPECT_EQ(app.world().resource<world::LocalPlayer>().position, (std::array{1.0f, 2.0f, 3.0f}));
    EXPECT_EQ(app.world().resource<world::RingMenu>().target, "box-1");

    engine::App fresh;
    fresh.add_plugin(world::WorldPlugin{});
    const auto& p = fresh.world().resource<world::LocalPlayer>();
    EXPECT_EQ(p.position, (std::array{0.0f, 0.0f, 4.0f}));
    // The eye is 1.6 above the feet and equals the starting place of the camera in SetupScene, so
    // the two have to be changed together.
    EXPECT_EQ(p.eye, (std::array{0.0f, 1.6f, 4.0f}));
    EXPECT_EQ(p.air_jumps, 1);
    EXPECT_TRUE(p.grounded);
    EXPECT_FALSE(fresh.world().resource<world::RingMenu>().target);
}
