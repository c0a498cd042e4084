/*
 * Gives the user a mirror to see themselves in: a second camera renders from the main camera's
 * reflected pose into a texture that a panel displays. setup_mirror creates both around one shared
 * image, and MirrorState holds the on/off switch. Each frame in the InWorld state toggle_mirror
 * runs first and update_mirror second, so a key press shows in the same frame.
 */
#include "world/mirror/plugin.hpp"

#include "app_state.hpp"
#include "world/scene.hpp"

#include <engine/core/app.hpp>
#include <engine/core/world.hpp>
#include <engine/input.hpp>
#include <engine/log.hpp>
#include <engine/render/assets.hpp>
#include <engine/render/material.hpp>
#include <engine/render/mesh.hpp>

#include <numbers>

namespace world::mirror {

using engine::Vec3;

namespace {

// Flips only the part along the normal, which must have unit length: with normal (0, 0, 1), (1, 2,
// 3) becomes (1, 2, -3). Meant for directions, as the mirror's position plays no part.
Vec3 reflect(Vec3 v) { return v - 2.0f * dot(v, mirror_normal) * mirror_normal; }

}  // namespace

// Returns directions rather than a rotation, because a reflection reverses handedness and no
// rotation can express that.
ReflectedView reflect_view(const engine::Transform& main) {
    const Vec3 p = main.translation;
    // Measured from mirror_centre, so a camera 3 m in front of the plane lands 3 m behind it.
    const Vec3 position = p - 2.0f * dot(p - mirror_centre, mirror_normal) * mirror_normal;
    Vec3 up = reflect(main.rotation * Vec3{0.0f, 1.0f, 0.0f});
    if (!(dot(up, up) > 1e-6f)) up = {0.0f, 1.0f, 0.0f};  // also a rotation that is no rotation (NaN)
    return {position, reflect(main.rotation * Vec3{0.0f, 0.0f, -1.0f}), up};
}

// looking_to yields an ordinary rotation; the left-to-right flip it cannot hold is supplied by the
// camera's mirror_x.
engine::Transform mirror_camera_transform(const engine::Transform& main) {
    const ReflectedView v = reflect_view(main);
    return engine::Transform{v.position, engine::looking_to(v.forward, v.up)};
}

void setup_mirror(engine::World& world) {
    const auto image = world.resource_mut<engine::Assets<engine::Image>>().add(
        engine::Image::render_target_of(target_size, target_size));

    engine::Camera camera;
    camera.order = -1;
    camera.active = false;
    // Layers 0 and 1 leave out the panel's layer 2, so the panel is not drawn into the very
    // texture it displays.
    camera.layers = engine::RenderLayers::layer(0).with(1).mask;
    camera.target = image;
    // A reflection turns the picture over left to right, and with it every triangle's winding.
    camera.mirror_x = true;
    camera.invert_culling = true;
    // This pose is only a start; update_mirror overwrites it once the mirror is on.
    world.spawn(engine::Transform{mirror_centre}.looking_at({0.0f, 0.0f, 0.0f}), camera, MirrorCamera{});

    const auto mesh = world.resource_mut<engine::Assets<engine::Mesh>>().add(engine::plane(panel_half_size, panel_half_size));
    engine::StandardMaterial panel;
    panel.base_color = engine::Color::linear(1.0f, 1.0f, 1.0f);
    panel.base_color_texture = image;
    // Unlit with a white base, the panel shows the rendered picture without shading it a second
    // time.
    panel.unlit = true;
    panel.double_sided = true;
    const auto material = world.resource_mut<engine::Assets<engine::StandardMaterial>>().add(panel);
    // A quarter turn about X takes +Y to +Z, standing a flat plane upright.
    const engine::Quat upright = engine::Quat::fromAxisAngle(Vec3{1.0f, 0.0f, 0.0f}, std::numbers::pi_v<float> / 2);
    world.spawn(engine::Transform{mirror_centre, upright}, engine::Mesh3d{mesh}, engine::MeshMaterial3d{material},
                engine::Visibility::Hidden, engine::RenderLayers::layer(2), MirrorPlane{});
}

void toggle_mirror(engine::World& world) {
    const auto* keys = world.try_resource<engine::ButtonInput<engine::KeyCode>>();
    // Reacts to the press alone, so holding V switches once.
    if (!keys || !keys->just_pressed(engine::KeyCode::V)) return;
    auto& state = world.resource_mut<MirrorState>();
    state.enabled = !state.enabled;
}

// `logged` belongs to the caller and remembers the previous run's state, so the message appears
// once per switch-on.
void update_mirror(engine::World& world, bool& logged) {
    const std::optional<engine::Entity> mirror = world.query<const MirrorCamera>().first();
    if (!mirror) return;
    const auto* state = world.try_resource<MirrorState>();
    const bool enabled = state && state->enabled;
    if (auto* camera = world.try_get_mut<engine::Camera>(*mirror)) camera->active = enabled;

    if (enabled && !logged) engine::log_info(world, "self-view mirror enabled");
    logged = enabled;

    for (auto [e, plane, visibility] : world.query<const MirrorPlane, engine::Visibility>())
        visibility = enabled ? engine::Visibility::Visible : engine::Visibility::Hidden;
    // Returns only after the camera and panel have been updated, or switching off would never
    // reach them.
    if (!enabled) return;

    // Leaving out the mirror camera keeps it from being reflected from its own pose.
    const std::optional<engine::Entity> main = world.query<const scene::MainCamera, const engine::Transform>()
                                                   .without<MirrorCamera>()
                                                   .first();
    // Without a main camera the mirror keeps its last pose.
    if (!main) return;
    world.get_mut<engine::Transform>(*mirror) = mirror_camera_transform(world.get<engine::Transform>(*main));
}

void MirrorPlugin::build(engine::App& app) {
    app.init_resource<MirrorState>();
    app.add_systems(engine::Schedule::Startup, setup_mirror);
    // The closure owns `logged`, which therefore lasts from one frame to the next.
    app.add_systems(engine::Schedule::Update,
                    engine::chain(toggle_mirror, [logged = false](engine::World& world) mutable {
                        update_mirror(world, logged);
                    }).run_if(engine::in_state(AppState::InWorld)));
}

}  // namespace world::mirror
