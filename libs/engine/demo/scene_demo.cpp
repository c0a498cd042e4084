// A small windowed program for the engine's end-to-end tests: coloured cuboids, a ground plane,
// lines, a label, an ImGui window with Japanese text, a second camera rendering into a texture
// shown on a plane, and objects on layers the main camera does not see.
//
//     engine_scene_demo <picture.png>   saves a screenshot after the scene has settled, then exits
//     engine_scene_demo --until-closed  runs until the window is closed; confines the cursor to the
//                                       window from the tenth frame on
//     engine_scene_demo --changes <picture.png>
//                                       a scene changed while it runs (despawns, swapped and edited
//                                       materials and meshes, a new label text, a picture texture)
//     engine_scene_demo --daylight <picture.png>
//                                       a dark green ground seen from 10 m above under a 12,000 lux
//                                       sun with shadows and sky-blue ambient light, a 2 m pillar
//                                       at the origin, and lines along x at z = 1.5 (alpha 0.18),
//                                       z = 2.5 (alpha 0.5) and z = 3.5 (the same colour, opaque)
//     engine_scene_demo --variants <directory>
//                                       one cuboid whose material changes variant while it is
//                                       drawn: lit opaque (opaque.png), then half transparent
//                                       (blend.png), then unlit (unlit.png), a picture saved after
//                                       each; to its right an unlit cuboid of its last colour
//     engine_scene_demo --crowd <kind> <picture.png>
//                                       more than the GPU's handle pools hold, filling the view:
//                                       "meshes" (3,000 red cuboids, each its own mesh), "colours"
//                                       (12,000 cuboids, each its own shade of green) or "labels"
//                                       (7,000 white labels, each its own text); the screenshot is
//                                       saved ten frames after the renderer said what it left undrawn
//     engine_scene_demo --typing        a form of two text fields, the first focused; Enter in the
//                                       second prints "name=<first> server=<second> logical=<keys>"
//                                       (the characters of the logical keys pressed) and exits
//     engine_scene_demo --mouse         counts mouse input; Escape prints "left=<presses>
//                                       right=<releases> after_left=<dx>,<dy> wheel=<y>" and exits
//
// --typing and --mouse print "ready" once input can be typed (the first field focused), then, for
// each frame that handled input, a line per kind: "ack key", "ack button", "ack motion" and
// "ack wheel", so that a test sends its next input only once the last one has been handled.
//
// Exit status: 0 after a normal end, 1 with one line on standard error when no window or renderer.

#include <imgui.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <string_view>

#include "engine/core/app.hpp"
#include "engine/plugins.hpp"
#include "engine/render/components.hpp"
#include "engine/render/screenshot.hpp"

namespace {

using namespace engine;

struct DemoConfig {
    std::string screenshot;
    int frames = 0;
    bool requested = false;
    // Frames to wait before the screenshot; with `after_warning`, counted from the renderer's
    // warning that it left objects undrawn.
    int settle = 30;
    bool after_warning = false;
};

// Set by the log sink once the renderer warned.
bool renderer_warned = false;

// The entities and assets that `change` edits.
struct Changing {
    Entity despawned, swapped, edited, remeshed, label;
    Handle<StandardMaterial> green, edited_material;
    Handle<Mesh> sphere;
    int frame = 0;
};

Handle<StandardMaterial> color_material(World& w, Color c, bool unlit = false) {
    StandardMaterial m;
    m.base_color = c;
    m.unlit = unlit;
    return w.resource_mut<Assets<StandardMaterial>>().add(m);
}

void spawn_mesh(World& w, Handle<Mesh> mesh, Handle<StandardMaterial> material, Transform t, RenderLayers layers = {}) {
    w.spawn(t, Mesh3d{mesh}, MeshMaterial3d{material}, layers);
}

void setup(World& w) {
    auto& meshes = w.resource_mut<Assets<Mesh>>();
    Handle<Mesh> cube = meshes.add(cuboid(1.5f, 1.5f, 1.5f));
    Handle<Mesh> ground = meshes.add(plane(20, 20));
    Handle<Mesh> panel = meshes.add(plane(1.2f, 1.2f));

    w.spawn(Transform::from_xyz(0, 0, 10).looking_at({0, 0, 0}), Camera{});
    Transform sun = Transform::from_xyz(12, 20, 8).looking_at({0, 0, 0});
    w.spawn(sun, DirectionalLight{Color::linear(1, 1, 1), 12000.0f, true});
    w.insert_resource(AmbientLight{Color::srgb(0.6f, 0.7f, 0.9f), 450.0f});

    // Mid-tone colours: a face turned to the 12,000 lux sun stays below white at daylight exposure.
    spawn_mesh(w, cube, color_material(w, Color::srgb(0.5f, 0.05f, 0.05f)), Transform::from_xyz(-5, 2, 0));
    spawn_mesh(w, cube, color_material(w, Color::srgb(0.05f, 0.45f, 0.05f)), Transform::from_xyz(-2.5f, 2, 0));
    spawn_mesh(w, cube, color_material(w, Color::srgb(0.05f, 0.1f, 0.5f)), Transform::from_xyz(0, 2, 0));
    spawn_mesh(w, ground, color_material(w, Color::srgb(0.5f, 0.5f, 0.5f)), Transform::from_xyz(0, -2.5f, 0));

    // Layer 1: seen only by the texture camera, which looks at the empty slot at (2.5, 2, 0).
    spawn_mesh(w, cube, color_material(w, Color::srgb(0.9f, 0.1f, 0.9f), true), Transform::from_xyz(2.5f, 2, 0),
               RenderLayers::layer(1));
    Handle<Image> target = w.resource_mut<Assets<Image>>().add(Image::render_target_of(512, 512));
    Camera offscreen;
    offscreen.order = -1;
    offscreen.layers = RenderLayers::layer(1).mask;
    offscreen.target = target;
    w.spawn(Transform::from_xyz(2.5f, 2, 4).looking_at({2.5f, 2, 0}), offscreen);

    StandardMaterial screen;
    screen.base_color_texture = target;
    screen.unlit = true;
    screen.double_sided = true;
    Handle<StandardMaterial> screen_material = w.resource_mut<Assets<StandardMaterial>>().add(screen);
    // The parent carries the position; the child turns the +Y plane to face +Z.
    Entity holder = w.spawn(Transform::from_xyz(5.2f, 1.0f, 0), Visibility::Inherited);
    Entity face = w.spawn(Transform{}.with_rotation(from_euler_yxz(0, 1.5707964f)), Mesh3d{panel},
                          MeshMaterial3d{screen_material});
    set_parent(w, face, holder);

    // Layer 2 and a hidden entity: neither may show.
    spawn_mesh(w, cube, color_material(w, Color::linear(1, 1, 1), true), Transform::from_xyz(2.5f, -0.6f, 0),
               RenderLayers::layer(2));
    Entity hidden = w.spawn(Transform::from_xyz(-5, -0.6f, 0), Visibility::Hidden);
    Entity child = w.spawn(Transform{}, Mesh3d{cube}, MeshMaterial3d{color_material(w, Color::linear(1, 1, 1), true)});
    set_parent(w, child, hidden);

    w.spawn(Transform::from_xyz(-1.5f, -0.3f, 0), TextLabel{"Label ラベル", 88.0f, Color::linear(1, 1, 1)});
}

void setup_changes(World& w) {
    auto& meshes = w.resource_mut<Assets<Mesh>>();
    Handle<Mesh> cube = meshes.add(cuboid(1.5f, 1.5f, 1.5f));
    Handle<Mesh> panel = meshes.add(plane(1.5f, 1.5f));
    Changing c;
    c.sphere = meshes.add(icosphere(0.9f, 3));
    w.spawn(Transform::from_xyz(0, 0, 10).looking_at({0, 0, 0}), Camera{});
    w.spawn(Transform::from_xyz(0, 5, 10).looking_at({0, 0, 0}), DirectionalLight{Color::linear(1, 1, 1), 12000.0f, false});

    // A 2x2 picture, top row red and green, bottom row blue and white, facing the camera.
    Handle<Image> picture = w.resource_mut<Assets<Image>>().add(
        Image::from_rgba8(2, 2, {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255}));
    StandardMaterial pictured;
    pictured.base_color_texture = picture;
    pictured.unlit = true;
    pictured.alpha_mode = AlphaMode::Blend;
    w.spawn(Transform::from_xyz(-4, 0, 0).with_rotation(from_euler_yxz(0, 1.5707964f)), Mesh3d{panel},
            MeshMaterial3d{w.resource_mut<Assets<StandardMaterial>>().add(pictured)});

    Handle<StandardMaterial> red = color_material(w, Color::srgb(0.9f, 0.1f, 0.1f), true);
    c.green = color_material(w, Color::srgb(0.1f, 0.9f, 0.1f), true);
    c.edited_material = color_material(w, Color::srgb(0.1f, 0.1f, 0.9f), true);
    c.despawned = w.spawn(Transform::from_xyz(0, 2, 0), Mesh3d{cube}, MeshMaterial3d{red});
    c.swapped = w.spawn(Transform::from_xyz(2.5f, 2, 0), Mesh3d{cube}, MeshMaterial3d{red});
    c.edited = w.spawn(Transform::from_xyz(5, 2, 0), Mesh3d{cube}, MeshMaterial3d{c.edited_material});
    c.remeshed = w.spawn(Transform::from_xyz(2.5f, -1.5f, 0), Mesh3d{cube}, MeshMaterial3d{red});
    c.label = w.spawn(Transform::from_xyz(5, -1.5f, 0), TextLabel{"x", 88.0f, Color::linear(1, 1, 1)});

    // Values past what the GPU takes: a picture wider than any texture (drawn untextured, white)
    // and a camera with an impossible projection that sees no layer.
    StandardMaterial too_wide;
    too_wide.base_color_texture = w.resource_mut<Assets<Image>>().add(Image::from_rgba8(20000, 1, {}));
    too_wide.unlit = true;
    w.spawn(Transform::from_xyz(0, -1.5f, 0), Mesh3d{cube}, MeshMaterial3d{w.resource_mut<Assets<StandardMaterial>>().add(too_wide)});
    // Lit, half transparent, seen from both sides.
    StandardMaterial glass;
    glass.base_color = Color::srgb(0.5f, 0.05f, 0.05f, 0.5f);
    glass.alpha_mode = AlphaMode::Blend;
    glass.double_sided = true;
    w.spawn(Transform::from_xyz(-1.5f, -1.5f, 0), Mesh3d{cube},
            MeshMaterial3d{w.resource_mut<Assets<StandardMaterial>>().add(glass)});
    Camera broken;
    broken.order = 5;
    broken.layers = 0;
    broken.fov_y = 0;
    broken.near = 0;
    broken.far = -1;
    w.spawn(Transform{}, broken);
    w.insert_resource(c);
}

void setup_daylight(World& w) {
    // Looking straight down with -Z up on the screen, so ground points map linearly to pixels.
    w.spawn(Transform::from_xyz(0, 10, 0).looking_at({0, 0, 0}, {0, 0, -1}), Camera{});
    w.spawn(Transform::from_xyz(12, 20, 8).looking_at({0, 0, 0}), DirectionalLight{Color::linear(1, 1, 1), 12000.0f, true});
    w.insert_resource(AmbientLight{Color::srgb(0.6f, 0.7f, 0.9f), 450.0f});
    StandardMaterial ground;
    ground.base_color = Color::srgb(0.23f, 0.28f, 0.23f);
    ground.perceptual_roughness = 0.95f;
    auto& meshes = w.resource_mut<Assets<Mesh>>();
    Handle<Mesh> plane_mesh = meshes.add(plane(25, 25));
    Handle<Mesh> pillar = meshes.add(cuboid(1, 2, 1));
    w.spawn(Transform{}, Mesh3d{plane_mesh}, MeshMaterial3d{w.resource_mut<Assets<StandardMaterial>>().add(ground)});
    spawn_mesh(w, pillar, color_material(w, Color::srgb(0.5f, 0.5f, 0.5f)), Transform::from_xyz(0, 1, 0));
}

void draw_daylight_lines(World& w) {
    Lines& lines = w.resource_mut<Lines>();
    lines.line({-6, 0.002f, 1.5f}, {6, 0.002f, 1.5f}, Color::srgb(0.55f, 0.62f, 0.55f, 0.18f));
    lines.line({-6, 0.002f, 2.5f}, {6, 0.002f, 2.5f}, Color::srgb(0.7f, 0.8f, 0.9f, 0.5f));
    lines.line({-6, 0.002f, 3.5f}, {6, 0.002f, 3.5f}, Color::srgb(0.7f, 0.8f, 0.9f, 1.0f));
}

void change(World& w) {
    Changing& c = w.resource_mut<Changing>();
    if (++c.frame != 10) return;
    w.despawn(c.despawned);
    w.get_mut<MeshMaterial3d>(c.swapped).material = c.green;
    w.resource_mut<Assets<StandardMaterial>>().get_mut(c.edited_material)->base_color = Color::srgb(0.9f, 0.9f, 0.1f);
    w.get_mut<Mesh3d>(c.remeshed).mesh = c.sphere;
    w.get_mut<TextLabel>(c.label).text = "ラベル after";
}

// The material that `--variants` changes, and the pictures taken of it.
struct Variants {
    std::string directory;
    Handle<StandardMaterial> material;
    int step = 0;      // pictures taken
    int settle = 10;   // frames to draw before the next picture
    bool requested = false;
};

const Color variant_lit = Color::srgb(0.7f, 0.1f, 0.1f);
const Color variant_unlit = Color::srgb(0.1f, 0.6f, 0.9f);

void setup_variants(World& w) {
    Handle<Mesh> cube = w.resource_mut<Assets<Mesh>>().add(cuboid(1.5f, 1.5f, 1.5f));
    w.spawn(Transform::from_xyz(0, 0, 10).looking_at({0, 0, 0}), Camera{});
    // A dim sun, so that the lit colour stays clear of white.
    w.spawn(Transform::from_xyz(0, 5, 10).looking_at({0, 0, 0}), DirectionalLight{Color::linear(1, 1, 1), 3000.0f, false});
    Variants& v = w.resource_mut<Variants>();
    v.material = color_material(w, variant_lit);
    spawn_mesh(w, cube, v.material, Transform::from_xyz(0, 0, 0));
    spawn_mesh(w, cube, color_material(w, variant_unlit, true), Transform::from_xyz(3, 0, 0));
}

// Each picture once the scene has drawn a few frames; after it, the material's next variant.
void change_variants(World& w) {
    Variants& v = w.resource_mut<Variants>();
    if (v.requested || --v.settle > 0) return;
    v.requested = true;
    static const char* const names[] = {"opaque.png", "blend.png", "unlit.png"};
    Entity e = w.spawn(Screenshot{});
    w.observe<ScreenshotCaptured>(e, [path = v.directory + "/" + names[v.step]](World& world, const ScreenshotCaptured& shot,
                                                                                 Entity at) {
        save_to_disk(path)(world, shot, at);
        Variants& v = world.resource_mut<Variants>();
        StandardMaterial& m = *world.resource_mut<Assets<StandardMaterial>>().get_mut(v.material);
        if (++v.step == 1) {
            m.alpha_mode = AlphaMode::Blend;
            m.base_color.a = 0.4f;
        } else if (v.step == 2) {
            m.alpha_mode = AlphaMode::Opaque;
            m.unlit = true;
            m.base_color = variant_unlit;
        } else {
            world.send_event(AppExit{0});
            return;
        }
        v.requested = false;
        v.settle = 5;
    });
}

struct Typing {
    char name[64] = {};
    char server[64] = {};
    std::string logical;
    int frame = 0;
};

// Whether input can be given: "ready" is printed once, the frame it first holds.
struct InputReady {
    bool ready = false;
    bool printed = false;
};

void typing_form(World& w) {
    Typing& t = w.resource_mut<Typing>();
    for (const LogicalKey& k : w.resource<LogicalKeys>().pressed)
        if (k.named == LogicalKey::Named::Character) t.logical += k.text;
    ImGui::SetNextWindowPos(ImVec2(100, 100));
    ImGui::SetNextWindowSize(ImVec2(500, 200));
    ImGui::Begin("ロビー");
    if (t.frame++ == 0) ImGui::SetKeyboardFocusHere();
    ImGui::InputText("名前", t.name, sizeof t.name);
    if (ImGui::IsItemActive()) w.resource_mut<InputReady>().ready = true;
    if (ImGui::InputText("サーバー", t.server, sizeof t.server, ImGuiInputTextFlags_EnterReturnsTrue)) {
        std::printf("name=%s server=%s logical=%s\n", t.name, t.server, t.logical.c_str());
        std::fflush(stdout);
        w.send_event(AppExit{0});
    }
    ImGui::End();
}

struct MouseLog {
    int left = 0, right = 0;
    float dx = 0, dy = 0, wheel = 0;
};

void mouse_log(World& w) {
    MouseLog& m = w.resource_mut<MouseLog>();
    const auto& buttons = w.resource<ButtonInput<MouseButton>>();
    for (const MouseMotion& e : w.read_events<MouseMotion>())
        if (m.left > 0) m.dx += e.dx, m.dy += e.dy;  // only what follows the first left press
    for (const MouseWheel& e : w.read_events<MouseWheel>()) m.wheel += e.y;
    m.left += buttons.just_pressed(MouseButton::Left);
    m.right += buttons.just_released(MouseButton::Right);
    if (w.resource<ButtonInput<KeyCode>>().just_pressed(KeyCode::Escape)) {
        std::printf("left=%d right=%d after_left=%g,%g wheel=%g\n", m.left, m.right, m.dx, m.dy, m.wheel);
        std::fflush(stdout);
        w.send_event(AppExit{0});
    }
}

// One line per kind of input this frame handled, after the mode's own system.
void acknowledge_input(World& w) {
    InputReady& r = w.resource_mut<InputReady>();
    if (r.ready && !r.printed) {
        r.printed = true;
        std::printf("ready\n");
    }
    const auto& keys = w.resource<ButtonInput<KeyCode>>();
    const auto& buttons = w.resource<ButtonInput<MouseButton>>();
    bool moved = false, wheeled = false;
    for (const MouseMotion& e : w.read_events<MouseMotion>()) moved = moved || e.dx != 0 || e.dy != 0;
    for (const MouseWheel& e : w.read_events<MouseWheel>()) wheeled = wheeled || e.y != 0 || e.x != 0;
    if (!keys.get_just_pressed().empty() || !keys.get_just_released().empty()) std::printf("ack key\n");
    if (!buttons.get_just_pressed().empty() || !buttons.get_just_released().empty()) std::printf("ack button\n");
    if (moved) std::printf("ack motion\n");
    if (wheeled) std::printf("ack wheel\n");
    std::fflush(stdout);
}

void draw(World& w) {
    w.resource_mut<Lines>().line({-6.5f, -1.2f, 0}, {6.5f, -1.2f, 0}, Color::linear(1, 1, 0));
    ImGui::SetNextWindowPos(ImVec2(40, 520));
    ImGui::SetNextWindowSize(ImVec2(420, 120));
    ImGui::Begin("ステータス", nullptr, ImGuiWindowFlags_NoCollapse);
    ImGui::TextUnformatted("日本語のテキスト表示：接続中です");
    ImGui::End();
}

// A grid of `count` places filling the view's middle (x and y within 6 and 3.5 of the origin).
Vec3 crowd_place(int i, int count) {
    const int columns = int(std::ceil(std::sqrt(count * 12.0 / 7.0)));
    const int rows = (count + columns - 1) / columns;
    return {-6.0f + 12.0f * float(i % columns) / float(columns), -3.5f + 7.0f * float(i / columns) / float(std::max(rows - 1, 1)), 0};
}

void setup_crowd(World& w, const std::string& kind) {
    w.spawn(Transform::from_xyz(0, 0, 10).looking_at({0, 0, 0}), Camera{});
    w.spawn(Transform::from_xyz(0, 5, 10).looking_at({0, 0, 0}), DirectionalLight{Color::linear(1, 1, 1), 12000.0f, false});
    auto& meshes = w.resource_mut<Assets<Mesh>>();
    if (kind == "meshes") {
        const Handle<StandardMaterial> red = color_material(w, Color::srgb(0.9f, 0.1f, 0.1f), true);
        for (int i = 0; i < 3000; ++i)
            spawn_mesh(w, meshes.add(cuboid(0.15f, 0.15f, 0.15f)), red, Transform{crowd_place(i, 3000)});
    } else if (kind == "colours") {
        const Handle<Mesh> cube = meshes.add(cuboid(0.08f, 0.08f, 0.08f));
        for (int i = 0; i < 12000; ++i)
            spawn_mesh(w, cube, color_material(w, Color::srgb(float(i % 100) / 1000.0f, 0.8f, float(i / 100) / 1000.0f), true),
                       Transform{crowd_place(i, 12000)});
    } else {
        for (int i = 0; i < 7000; ++i)
            w.spawn(Transform{crowd_place(i, 7000)}, TextLabel{"n" + std::to_string(i), 12.0f, Color::linear(1, 1, 1)});
    }
}

void shoot(World& w) {
    DemoConfig& config = w.resource_mut<DemoConfig>();
    if (config.screenshot.empty() && config.frames++ == 10) w.resource_mut<Window>().cursor_grab = CursorGrabMode::Confined;
    if (config.after_warning && !renderer_warned) return;
    if (config.screenshot.empty() || config.requested || ++config.frames < config.settle) return;
    config.requested = true;
    Entity e = w.spawn(Screenshot{});
    w.observe<ScreenshotCaptured>(e, [path = config.screenshot](World& world, const ScreenshotCaptured& shot, Entity at) {
        save_to_disk(path)(world, shot, at);
        world.send_event(AppExit{0});
    });
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc >= 3 ? argv[1] : "";
    const bool crowd = argc == 4 && mode == "--crowd";
    if (argc != 2 && !(argc == 3 && (mode == "--changes" || mode == "--daylight" || mode == "--variants")) && !crowd) {
        std::fprintf(stderr, "usage: engine_scene_demo <picture.png> | --until-closed | --typing | --mouse | --changes <picture.png> | --daylight <picture.png> | --variants <directory> | --crowd meshes|colours|labels <picture.png>\n");
        return 2;
    }
    const std::string arg = argv[argc - 1];
    App app;
    DefaultPlugins plugins;
    plugins.window.window = WindowSettings{"Tevra SNS", 1280, 720};
    plugins.log.filter = "info,gpu=error,shader=warn,locale=off";
    plugins.log.sink = [](LogLevel level, std::string_view target, std::string_view text) {
        if (target == "engine::render") renderer_warned = true;
        std::fprintf(stderr, "%s %.*s: %.*s\n", std::string(to_string(level)).c_str(), int(target.size()), target.data(),
                     int(text.size()), text.data());
    };
    app.add_plugin(plugins);
    const bool interactive = arg == "--until-closed" || arg == "--typing" || arg == "--mouse";
    app.insert_resource(DemoConfig{interactive ? std::string() : arg});
    if (crowd) {
        const std::string kind = argv[2];
        app.world().resource_mut<DemoConfig>().settle = 10;
        app.world().resource_mut<DemoConfig>().after_warning = true;
        app.add_systems(Schedule::Startup, [kind](World& w) { setup_crowd(w, kind); });
        app.add_systems(Schedule::Update, shoot);
    } else if (arg == "--mouse") {
        app.init_resource<MouseLog>();
        app.insert_resource(InputReady{true});
        app.add_systems(Schedule::Update, chain(mouse_log, acknowledge_input));
    } else if (arg == "--typing") {
        app.add_plugin(TabNavigationPlugin{});
        app.init_resource<Typing>();
        app.init_resource<InputReady>();
        app.add_systems(Schedule::Update, chain(typing_form, acknowledge_input));
    } else if (mode == "--changes") {
        app.add_systems(Schedule::Startup, setup_changes);
        app.add_systems(Schedule::Update, chain(change, shoot));
    } else if (mode == "--variants") {
        Variants variants;
        variants.directory = arg;
        app.insert_resource(variants);
        app.add_systems(Schedule::Startup, setup_variants);
        app.add_systems(Schedule::Update, change_variants);
    } else if (mode == "--daylight") {
        app.add_systems(Schedule::Startup, setup_daylight);
        app.add_systems(Schedule::Update, group(draw_daylight_lines, shoot));
    } else {
        app.add_systems(Schedule::Startup, setup);
        app.add_systems(Schedule::Update, group(draw, shoot));
    }
    auto status = run_window_loop(app);
    if (!status) {
        std::fprintf(stderr, "%s\n", status.error().c_str());
        return 1;
    }
    return *status;
}
