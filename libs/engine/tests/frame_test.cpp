/*
 * Checks how a world of entities becomes a FrameScene and how FrameDriver carries that scene to a
 * RenderBackend. The Extract fixture spawns entities and calls extract_frame directly, comparing
 * draws, cameras, labels and lights with hand-computed values. The driver tests replace the GPU
 * with small fakes that record calls: a frame runs the Update systems, may hand a scene to render,
 * and passes finished captures and notes back to the world. Captures are matched by ticket, so a
 * request and its picture may lie several frames apart.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include <stdexcept>
#include <string>

#include "engine/core/app.hpp"
#include "engine/log.hpp"
#include "engine/frame_loop.hpp"
#include "engine/render/frame.hpp"
#include "engine/render/render_plugin.hpp"
#include "engine/render/screenshot.hpp"
#include "engine/time.hpp"

namespace {

using namespace engine;
using namespace filament::math;

// Checks one component at a time with a non-fatal expectation, so a failure names the component
// and the others are still compared.
void expect_near(float3 a, float3 b) {
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(a[i], b[i], 1e-5f) << "component " << i;
}

// Transforms the point (0, 0, 0) with w = 1, which picks up the translation; with w = 0 the result
// would be zero for an affine matrix.
float3 origin_of(const Mat4& m) { return (m * float4{0, 0, 0, 1}).xyz; }

TEST(TransformMath, EulerAndLookingAt) {
    // Yaw turns the -Z view toward -X; positive pitch looks up.
    expect_near(from_euler_yxz(1.5707964f, 0) * float3{0, 0, -1}, {-1, 0, 0});
    // Pitch tilts the view in the YZ plane: 0.5 rad gives about (0, 0.479, -0.878).
    expect_near(from_euler_yxz(0, 0.5f) * float3{0, 0, -1}, {0, std::sin(0.5f), -std::cos(0.5f)});
    // Eye and target share the height 1.6, so the direction (0, 0, -4) normalizes to exactly -Z.
    Transform t = Transform::from_xyz(0, 1.6f, 4).looking_at({0, 1.6f, 0});
    expect_near(t.forward(), {0, 0, -1});
    Transform down = Transform::from_xyz(12, 20, 8).looking_at({0, 0, 0});
    expect_near(down.forward(), normalize(float3{-12, -20, -8}));
    // Looking straight down with +Y up still gives a proper rotation.
    Transform straight = Transform::from_xyz(0, 5, 0).looking_at({0, 0, 0});
    expect_near(straight.forward(), {0, -1, 0});
    // With the view parallel to the up vector their cross product is zero, and normalizing that
    // would give NaN. A NaN length fails this check.
    EXPECT_NEAR(length(straight.rotation), 1.0f, 1e-5f);
    Transform same = Transform{}.looking_at({0, 0, 0});  // no direction: identity
    expect_near(same.forward(), {0, 0, -1});
}

// GoogleTest builds a new fixture object for each test, so entities and assets from one test never
// show up in another's scene.
class Extract : public ::testing::Test {
protected:
    Extract() {
        app.add_plugin(RenderPlugin{});
        cube = world().resource_mut<Assets<Mesh>>().add(cuboid(1, 1, 1));
        red = world().resource_mut<Assets<StandardMaterial>>().add(StandardMaterial{});
    }
    World& world() { return app.world(); }
    // Spawns an entity with a transform, a mesh and a material. The tests share one cube and one
    // material, because only the entity and its placement matter to them.
    Entity drawable(Transform t) { return world().spawn(t, Mesh3d{cube}, MeshMaterial3d{red}); }
    // Finds the entity's draw by linear search and returns a copy, so the result outlives a
    // temporary scene passed in. An empty result means that the entity was not extracted.
    std::optional<DrawItem> draw_of(const FrameScene& s, Entity e) {
        for (const DrawItem& d : s.draws)
            if (d.entity == e) return d;
        return std::nullopt;
    }

    App app;
    Handle<Mesh> cube;
    Handle<StandardMaterial> red;
};

// Follows a chain of three: (0, 0, -2) yawed by 90 degrees becomes (-2, 0, 0), and the parent's
// (1, 2, 3) makes it (-1, 2, 3). The grandchild's (0, 1, 0) is scaled to (0, 2, 0), which the yaw
// leaves alone, giving (-1, 4, 3).
TEST_F(Extract, ComposesParentTransforms) {
    Entity parent = world().spawn(Transform::from_xyz(1, 2, 3).with_rotation(from_euler_yxz(1.5707964f, 0)));
    Entity child = drawable(Transform::from_xyz(0, 0, -2).with_scale({2, 2, 2}));
    Entity grandchild = drawable(Transform::from_xyz(0, 1, 0));
    ASSERT_TRUE(set_parent(world(), child, parent));
    ASSERT_TRUE(set_parent(world(), grandchild, child));
    FrameScene s = extract_frame(world());
    // Two draws, not three: the parent has a transform but no mesh. The assertion is fatal, so the
    // lookups below do not run on a scene of the wrong size.
    ASSERT_EQ(s.draws.size(), 2u);
    // The parent's yaw of 90 degrees turns the child's -Z offset toward -X.
    expect_near(origin_of(draw_of(s, child)->world), {-1, 2, 3});
    // The child's scale of 2 doubles the grandchild's offset.
    expect_near(origin_of(draw_of(s, grandchild)->world), {-1, 4, 3});
    // Computing a single entity's transform on demand must agree with what extraction stored for
    // it.
    expect_near(origin_of(global_transform(world(), grandchild)), {-1, 4, 3});
}

// An explicit Visible or Hidden on the child wins over the parent. Inherited and a missing
// component both defer to the parent, and with nothing explicit up the chain the entity is drawn.
TEST_F(Extract, VisibilityFollowsTheNearestExplicitAncestor) {
    struct Row {
        std::optional<Visibility> parent, child;
        bool drawn;
    };
    const Row rows[] = {
        {std::nullopt, std::nullopt, true},
        {Visibility::Hidden, std::nullopt, false},
        {Visibility::Hidden, Visibility::Inherited, false},
        {Visibility::Hidden, Visibility::Visible, true},
        {Visibility::Visible, Visibility::Hidden, false},
        {Visibility::Inherited, Visibility::Inherited, true},
    };
    for (const Row& r : rows) {
        Entity parent = world().spawn(Transform{});
        if (r.parent) world().emplace<Visibility>(parent, *r.parent);
        Entity child = drawable(Transform{});
        if (r.child) world().emplace<Visibility>(child, *r.child);
        set_parent(world(), child, parent);
        EXPECT_EQ(draw_of(extract_frame(world()), child).has_value(), r.drawn)
            << int(r.parent.value_or(Visibility::Inherited)) << "/" << int(r.child.value_or(Visibility::Inherited));
        // Removes the child along with the parent, so the rows do not pile up in one world.
        despawn_recursive(world(), parent);
    }
}

// Each rejected entity lacks one thing: a transform, a mesh that exists, or a material that still
// exists. The valid one beside them shows that a broken entity does not stop the rest from being
// extracted.
TEST_F(Extract, LeavesOutWhatCannotBeDrawn) {
    Entity ok = drawable(Transform{});
    Entity no_transform = world().spawn(Mesh3d{cube}, MeshMaterial3d{red});
    Entity bad_mesh = world().spawn(Transform{}, Mesh3d{Handle<Mesh>{99}}, MeshMaterial3d{red});
    // Adding and then removing gives a handle that was once valid, a different case from the mesh
    // handle 99, which was never handed out.
    Handle<StandardMaterial> gone = world().resource_mut<Assets<StandardMaterial>>().add(StandardMaterial{});
    world().resource_mut<Assets<StandardMaterial>>().remove(gone);
    Entity bad_material = world().spawn(Transform{}, Mesh3d{cube}, MeshMaterial3d{gone});
    FrameScene s = extract_frame(world());
    EXPECT_TRUE(draw_of(s, ok));
    for (Entity e : {no_transform, bad_mesh, bad_material}) EXPECT_FALSE(draw_of(s, e)) << to_string(e);
}

// Layer n is bit n of the mask: layer 1 is 0b010, and layers 0 and 2 together are 0b001 | 0b100 =
// 0b101. An entity without the component gets 0b001.
TEST_F(Extract, CarriesLayersWithLayerZeroByDefault) {
    Entity plain = drawable(Transform{});
    Entity mirror_only = drawable(Transform{});
    world().emplace<RenderLayers>(mirror_only, RenderLayers::layer(1));
    Entity both = drawable(Transform{});
    world().emplace<RenderLayers>(both, RenderLayers::layer(0).with(2));
    FrameScene s = extract_frame(world());
    EXPECT_EQ(draw_of(s, plain)->layers, 0b001);
    EXPECT_EQ(draw_of(s, mirror_only)->layers, 0b010);
    EXPECT_EQ(draw_of(s, both)->layers, 0b101);
}

// Of four cameras two remain: the inactive one and the one whose target handle names no image are
// left out. The mirror is spawned after the main camera but has order -1, so coming first proves
// sorting by order rather than by spawning.
TEST_F(Extract, OrdersActiveCamerasAndDropsBrokenTargets) {
    Camera main;
    Camera mirror;
    mirror.order = -1;
    mirror.target = world().resource_mut<Assets<Image>>().add(Image::render_target_of(64, 64));
    Camera off;
    off.active = false;
    Camera orphan;
    orphan.target = Handle<Image>{42};
    Entity main_e = world().spawn(Transform{}, main);
    Entity mirror_e = world().spawn(Transform{}, mirror);
    world().spawn(Transform{}, off);
    world().spawn(Transform{}, orphan);
    FrameScene s = extract_frame(world());
    ASSERT_EQ(s.cameras.size(), 2u);
    EXPECT_EQ(s.cameras[0].entity, mirror_e);
    EXPECT_EQ(s.cameras[1].entity, main_e);
}

// Only one of three labels survives. The second has no Visibility of its own and takes Hidden from
// its parent; the third has no transform to place it.
TEST_F(Extract, LabelsFollowVisibilityAndLayers) {
    Entity shown = world().spawn(Transform::from_xyz(1, 0, 0), TextLabel{"ラベル"}, RenderLayers::layer(2));
    Entity hidden_parent = world().spawn(Transform{}, Visibility::Hidden);
    Entity hidden = world().spawn(Transform{}, TextLabel{"hidden"});
    set_parent(world(), hidden, hidden_parent);
    world().spawn(TextLabel{"no transform"});
    FrameScene s = extract_frame(world());
    ASSERT_EQ(s.labels.size(), 1u);
    EXPECT_EQ(s.labels[0].entity, shown);
    EXPECT_EQ(s.labels[0].label->text, "ラベル");
    EXPECT_EQ(s.labels[0].layers, 0b100);
    expect_near(origin_of(s.labels[0].world), {1, 0, 0});
}

// The light's position only serves to aim it here: from (12, 20, 8) toward the origin, the
// direction is the normalized (-12, -20, -8).
TEST_F(Extract, LightsShineAlongTheirForward) {
    world().spawn(Transform::from_xyz(12, 20, 8).looking_at({0, 0, 0}), DirectionalLight{});
    FrameScene s = extract_frame(world());
    ASSERT_EQ(s.lights.size(), 1u);
    expect_near(s.lights[0].direction, normalize(float3{-12, -20, -8}));
}

// A renderer that records what it is asked and hands back captures one frame late.
// What the fake renderers share: each capture asked for gets the next ticket and waits in
// `requested` until a frame takes it.
class TicketingRenderer : public RenderBackend {
public:
    void resize(std::uint32_t, std::uint32_t) override {}
    std::uint64_t request_capture() override {
        // Incremented before use, so the first ticket is 1 and the counter also tells how many
        // captures were asked for.
        requested.push_back(++tickets);
        return tickets;
    }

    std::uint64_t tickets = 0;
    std::vector<std::uint64_t> requested;
};

// A ticket moves from `requested` to `ready` in one render call and from `ready` to `finished` in
// the next, where take_capture finds it. This makes the driver keep a screenshot pending across
// frames.
class FakeRenderer : public TicketingRenderer {
public:
    bool render(const FrameScene& scene) override {
        ++calls;
        last_lines = scene.lines ? scene.lines->vertices.size() : 0;
        // Last call's ticket must move on before a new one is loaded below; the other way round a
        // capture would finish in the very frame that took it.
        if (ready) {
            finished.push_back(*ready);
            ready.reset();
        }
        // One frame yields one capture: only the newest waiting ticket is kept and older ones are
        // dropped.
        if (!requested.empty()) ready = requested.back(), requested.clear();
        // Calls 1 and 3 count as drawn and call 2 as skipped, yet tickets advance in skipped calls
        // too.
        return calls % 2 == 1;  // every other frame is skipped, as frame pacing does
    }
    std::optional<std::pair<std::uint64_t, Image>> take_capture() override {
        if (finished.empty()) return std::nullopt;
        std::uint64_t t = finished.front();
        finished.erase(finished.begin());
        return std::pair{t, Image::from_rgba8(2, 1, {1, 2, 3, 255, 4, 5, 6, 255})};
    }

    int calls = 0;
    std::size_t last_lines = 0;
    std::optional<std::uint64_t> ready;
    std::vector<std::uint64_t> finished;
};

// Three frames are enough for the late capture to arrive. Delivery fires the observer once and
// despawns the screenshot entity, while two of the three render calls report a drawn frame.
TEST_F(Extract, DriverDeliversScreenshotsAndClearsLines) {
    FakeRenderer renderer;
    FrameDriver driver(app, &renderer, nullptr);
    int delivered = 0;
    Entity shot = world().spawn(Screenshot{});
    world().observe<ScreenshotCaptured>(shot, [&](World&, const ScreenshotCaptured& c, Entity at) {
        ++delivered;
        EXPECT_EQ(at, shot);
        EXPECT_EQ(c.image.width, 2u);
    });
    // Adds one line, two vertices, per frame. The driver has to empty Lines after each frame, or
    // the count would grow to 4 and then 6.
    app.add_systems(Schedule::Update, [](World& w) { w.resource_mut<Lines>().line({0, 0, 0}, {1, 0, 0}, Color{}); });
    driver.frame(0.016f);
    EXPECT_EQ(renderer.last_lines, 2u);
    EXPECT_TRUE(world().resource<Lines>().vertices.empty());
    EXPECT_EQ(renderer.tickets, 1u);
    EXPECT_TRUE(world().alive(shot));
    driver.frame(0.016f);
    driver.frame(0.016f);
    EXPECT_EQ(delivered, 1);
    EXPECT_FALSE(world().alive(shot));
    EXPECT_EQ(renderer.tickets, 1u);  // asked once, though it waited several frames
    EXPECT_EQ(driver.rendered_frames(), 2u);
}

// A renderer whose last frame stays in flight until the test lets it finish. It reads the captures
// asked for since its last drawn frame from the frame it draws, and hands them back at once, each
// a one-pixel picture whose red channel is the x of `watched` in the scene it drew.
class GatedRenderer : public TicketingRenderer {
public:
    // Counts how often the driver asks, which the test expects to be once per frame whether or not
    // the gate is open.
    bool ready_for_frame() override {
        ++asked;
        return open;
    }
    bool render(const FrameScene& scene) override {
        ++renders;
        std::optional<float> x;
        // Matrices are indexed by column, so [3][0] is the x of the translation. If the watched
        // entity is not in the scene, x stays empty.
        for (const DrawItem& d : scene.draws)
            if (d.entity == watched) x = d.world[3][0];
        drawn_x.push_back(x);
        drawn_lines.push_back(scene.lines ? scene.lines->vertices.size() : 0);
        // Answers all waiting tickets from this one frame. The x is stored as a byte, so x = 4
        // gives red 4, and 255 stands for a scene without the watched entity.
        for (std::uint64_t t : requested) finished.emplace_back(t, std::uint8_t(x.value_or(255)));
        requested.clear();
        return true;
    }
    std::optional<std::pair<std::uint64_t, Image>> take_capture() override {
        if (finished.empty()) return std::nullopt;
        // The binding holds a copy of the front element, so it stays valid after the erase below.
        auto [t, red] = finished.front();
        finished.erase(finished.begin());
        return std::pair{t, Image::from_rgba8(1, 1, {red, 0, 0, 255})};
    }

    bool open = false;
    Entity watched;
    int asked = 0, renders = 0;
    std::vector<std::optional<float>> drawn_x;
    std::vector<std::size_t> drawn_lines;
    std::vector<std::pair<std::uint64_t, std::uint8_t>> finished;
};

// Three frames run with the gate closed and a fourth with it open. Updates run in all four, so the
// mover stands at x = 4 in the only scene that is built.
TEST_F(Extract, DriverBuildsTheSceneOnlyForFramesTheRendererTakes) {
    GatedRenderer renderer;
    FrameDriver driver(app, &renderer, nullptr);
    Entity mover = drawable(Transform{});
    renderer.watched = mover;
    // Every frame the mover steps one unit along x and a line is drawn for that frame alone.
    app.add_systems(Schedule::Update, [mover](World& w) {
        w.get_mut<Transform>(mover).translation.x += 1;
        w.resource_mut<Lines>().line({0, 0, 0}, {1, 0, 0}, Color{});
    });
    std::vector<std::uint8_t> delivered;
    Entity shot;
    for (int f = 1; f <= 3; ++f) {
        // Spawned before the second frame, so the request waits through two closed frames before
        // one can serve it.
        if (f == 2) {
            shot = world().spawn(Screenshot{});
            world().observe<ScreenshotCaptured>(shot, [&](World&, const ScreenshotCaptured& c, Entity) {
                delivered.push_back(c.image.rgba.at(0));
            });
        }
        driver.frame(0.016f);
        EXPECT_EQ(renderer.asked, f);
        // Lines are cleared even when no scene is built. Otherwise the fourth frame would draw
        // four lines, 8 vertices, instead of its own 2.
        EXPECT_TRUE(world().resource<Lines>().vertices.empty()) << "frame " << f;
    }
    // No scene while the frame is in flight; the screenshot is asked for and waits.
    EXPECT_EQ(renderer.renders, 0);
    EXPECT_EQ(driver.rendered_frames(), 0u);
    EXPECT_EQ(renderer.tickets, 1u);
    EXPECT_TRUE(delivered.empty());
    EXPECT_TRUE(world().alive(shot));

    // The next frame the renderer takes shows the world as it is then, with that frame's line only,
    // and carries the screenshot asked for while it waited.
    renderer.open = true;
    driver.frame(0.016f);
    EXPECT_EQ(renderer.renders, 1);
    EXPECT_EQ(driver.rendered_frames(), 1u);
    ASSERT_EQ(renderer.drawn_x.size(), 1u);
    ASSERT_TRUE(renderer.drawn_x[0].has_value());
    EXPECT_FLOAT_EQ(*renderer.drawn_x[0], 4.0f);
    EXPECT_EQ(renderer.drawn_lines, (std::vector<std::size_t>{2}));
    // Red 4 shows that the picture comes from the frame that was drawn, not from frame 2, when the
    // screenshot was spawned.
    EXPECT_EQ(delivered, (std::vector<std::uint8_t>{4}));
    EXPECT_FALSE(world().alive(shot));
    EXPECT_EQ(renderer.tickets, 1u);
}

}  // namespace

namespace {

// Passes no renderer, so this also shows that updates and time advance without one. The deltas
// become 0, 0.02, 0 and 0.03, which sum to 0.05 s, and the frames with zero time still count
// toward the four.
TEST(FrameDriverTime, CountsFramesAndTheirTime) {
    engine::App app;
    std::vector<float> seen;
    app.add_systems(engine::Schedule::Update,
                    [&](engine::World& w) { seen.push_back(w.resource<engine::Time>().delta_seconds); });
    engine::FrameDriver driver(app, nullptr, nullptr);
    for (float dt : {0.5f, 0.02f, -1.0f, 0.03f}) driver.frame(dt);
    // The first frame has no predecessor; a clock that went backwards counts as no time.
    EXPECT_EQ(seen, (std::vector<float>{0.0f, 0.02f, 0.0f, 0.03f}));
    const engine::Time& t = app.world().resource<engine::Time>();
    EXPECT_EQ(t.frame, 4u);
    EXPECT_NEAR(t.elapsed_seconds, 0.05, 1e-6);
}

}  // namespace

namespace {

struct ThrowingRenderer : engine::RenderBackend {
    bool render(const engine::FrameScene&) override {
        // Counted before the throw, so failed attempts are visible to the test.
        ++calls;
        throw std::runtime_error("Precondition in setProjection");
    }
    void resize(std::uint32_t, std::uint32_t) override {}
    std::uint64_t request_capture() override { return 0; }
    std::optional<std::pair<std::uint64_t, engine::Image>> take_capture() override { return std::nullopt; }
    int calls = 0;
};

// The exception must stay inside driver.frame: all three updates run and the renderer is tried
// again each time. None of the frames counts as rendered, and three identical failures leave a
// single log line.
TEST(FrameDriverFailure, ARendererThatThrowsLosesFramesNotTheLoop) {
    engine::App app;
    std::vector<std::string> lines;
    // The sink receives string views, so it builds its own strings to keep the text after the
    // call.
    app.add_plugin(engine::LogPlugin{engine::LogLevel::Info, "", [&](engine::LogLevel, std::string_view t, std::string_view text) {
        lines.push_back(std::string(t) + ": " + std::string(text));
    }});
    int updates = 0;
    app.add_systems(engine::Schedule::Update, [&](engine::World&) { ++updates; });
    ThrowingRenderer renderer;
    engine::FrameDriver driver(app, &renderer, nullptr);
    for (int i = 0; i < 3; ++i) driver.frame(0.016f);
    EXPECT_EQ(updates, 3);
    EXPECT_EQ(renderer.calls, 3);
    EXPECT_EQ(driver.rendered_frames(), 0u);
    EXPECT_EQ(lines, (std::vector<std::string>{"gpu: frame not drawn: Precondition in setProjection"}));
}

}  // namespace

namespace {

// A renderer that "uploads" every image it meets and has a warning to tell once.
struct UploadingRenderer : engine::RenderBackend {
    bool render(const engine::FrameScene& scene) override {
        // Walks the slot ids up to the capacity and skips empty ones. The images pointer may be
        // null, and then nothing is uploaded.
        for (std::uint32_t id = 0; scene.images && id < scene.images->capacity(); ++id) {
            const engine::Handle<engine::Image> h{id};
            // An id is uploaded once only; a later change of version does not bring it back into
            // the notes.
            if (scene.images->contains(h) && !uploaded.contains(id)) {
                uploaded[id] = scene.images->version(h);
                notes.uploaded_images.emplace_back(h, scene.images->version(h));
            }
        }
        return true;
    }
    // Hands over the notes and leaves empty ones behind, so a warning is told once even though the
    // driver runs more frames.
    engine::RenderNotes take_notes() override { return std::exchange(notes, {}); }
    void resize(std::uint32_t, std::uint32_t) override {}
    std::uint64_t request_capture() override { return 0; }
    std::optional<std::pair<std::uint64_t, engine::Image>> take_capture() override { return std::nullopt; }
    std::map<std::uint32_t, std::uint64_t> uploaded;
    engine::RenderNotes notes;
};

// An upload note carries the version that was uploaded. The driver may free the pixels only while
// the image still has that version, since a newer copy exists nowhere else.
TEST(FrameDriverNotes, AnUploadedPictureKeepsNoCpuCopyAndWarningsReachTheLog) {
    engine::App app;
    app.add_plugin(engine::RenderPlugin{});
    std::vector<std::string> lines;
    app.add_plugin(engine::LogPlugin{engine::LogLevel::Info, "", [&](engine::LogLevel level, std::string_view t, std::string_view text) {
        lines.push_back(std::string(engine::to_string(level)) + " " + std::string(t) + ": " + std::string(text));
    }});
    auto& images = app.world().resource_mut<engine::Assets<engine::Image>>();
    const auto picture = images.add(engine::Image::from_rgba8(2, 2, std::vector<std::uint8_t>(16, 200)));
    UploadingRenderer renderer;
    renderer.notes.warnings.push_back("pools nearly full");
    engine::FrameDriver driver(app, &renderer, nullptr);
    driver.frame(0.016f);
    // Changed after the upload (a later frame uploads it again): this copy is not the GPU's.
    const auto changed = images.add(engine::Image::from_rgba8(1, 1, {1, 2, 3, 4}));
    // Notes the version before the edit below. By the time the driver reads the note the image has
    // moved on, so its pixels must be kept.
    renderer.notes.uploaded_images.emplace_back(changed, images.version(changed));
    // Marks the id as already uploaded, so render does not add a second note with the current
    // version, which would allow the pixels to be freed. The stored 0 is never read.
    renderer.uploaded[changed.id] = 0;
    images.get_mut(changed)->rgba[0] = 9;
    // Read after the edit above, so any difference found later comes from the second frame alone.
    const std::uint64_t version = images.version(picture), revision = images.revision();
    driver.frame(0.016f);

    const auto& after = app.world().resource<engine::Assets<engine::Image>>();
    EXPECT_TRUE(after.get(picture)->rgba.empty());
    // Zero capacity shows that the memory was given back; clearing the vector would leave it empty
    // but still allocated.
    EXPECT_EQ(after.get(picture)->rgba.capacity(), 0u);
    EXPECT_EQ(after.get(picture)->width, 2u);
    // Not a change: nothing is uploaded again for it.
    EXPECT_EQ(after.version(picture), version);
    EXPECT_EQ(after.revision(), revision);
    // The edited first byte, 9, is still there, so the outdated note did not cost the image its
    // pixels.
    EXPECT_EQ(after.get(changed)->rgba, (std::vector<std::uint8_t>{9, 2, 3, 4}));
    EXPECT_EQ(lines, (std::vector<std::string>{"WARN engine::render: pools nearly full"}));
}

}  // namespace
