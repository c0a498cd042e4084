/*
 * Spawns the fixed entities once at start-up, then draws the ground lines and moves the cursor
 * between a free and a locked state frame by frame. Start-up needs its asset collections to exist
 * already, while the per-frame functions look their resources up and return quietly when one is
 * absent. Locking and releasing both go through one helper, which writes the window only when
 * something would change.
 */
#include "world/scene.hpp"

#include <engine/core/world.hpp>
#include <engine/input.hpp>
#include <engine/render/components.hpp>
#include <engine/window.hpp>

namespace world::scene {

using engine::Color;

void setup_scene(engine::World& world) {
    engine::Camera camera;
    // The camera draws layers 0 and 2, so an entity placed solely on layer 1 stays out of the
    // player's own view.
    camera.layers = engine::RenderLayers::layer(0).with(2).mask;
    world.spawn(engine::Transform::from_xyz(0.0f, 1.6f, 4.0f).looking_at({0.0f, 1.4f, 0.0f}), camera, MainCamera{});

    engine::StandardMaterial ground;
    ground.base_color = Color::srgb(0.23f, 0.28f, 0.23f);
    ground.perceptual_roughness = 0.95f;
    auto mesh = world.resource_mut<engine::Assets<engine::Mesh>>().add(engine::plane(25.0f, 25.0f));
    auto material = world.resource_mut<engine::Assets<engine::StandardMaterial>>().add(ground);
    world.spawn(engine::Transform{}, engine::Mesh3d{mesh}, engine::MeshMaterial3d{material});

    // A depth bias of 0.04 m rather than the engine's 0.02: at 0.02 the top rows of sun-lit fronts
    // under an edge still show a dotted line of self-shadowing.
    world.spawn(engine::Transform::from_xyz(12.0f, 20.0f, 8.0f).looking_at({0.0f, 0.0f, 0.0f}),
                engine::DirectionalLight{Color::linear(1.0f, 1.0f, 1.0f), 12000.0f, true, 0.04f, 1.8f});
    world.insert_resource(engine::AmbientLight{Color::srgb(0.6f, 0.7f, 0.9f), 450.0f});
}

void draw_grid(engine::World& world) {
    auto* lines = world.try_resource_mut<engine::Lines>();
    if (!lines) return;
    const Color line = Color::srgb(0.55f, 0.62f, 0.55f, 0.18f);
    const Color axis = Color::srgb(0.7f, 0.8f, 0.9f, 0.5f);
    // The lines lie 2 mm above the ground plane; at the same height the two would fight over depth
    // and flicker.
    constexpr float h = 0.002f;
    // This gives 49 lines in each direction, 1 m apart; i = 0 yields the two brighter ones through
    // the origin.
    for (int i = -24; i <= 24; ++i) {
        const float f = float(i);
        const Color c = i == 0 ? axis : line;
        lines->line({-24.0f, h, f}, {24.0f, h, f}, c);
        lines->line({f, h, -24.0f}, {f, h, 24.0f}, c);
    }
}

namespace {

void set_cursor(engine::World& world, engine::CursorGrabMode grab, bool visible) {
    const auto* window = world.try_resource<engine::Window>();
    // The read-only lookup comes first because release_cursor runs every frame outside the world
    // and would otherwise take write access each time just to store the same values.
    if (!window || (window->cursor_grab == grab && window->cursor_visible == visible)) return;
    auto& w = world.resource_mut<engine::Window>();
    w.cursor_grab = grab;
    w.cursor_visible = visible;
}

}  // namespace

void lock_cursor(engine::World& world) {
    const auto* window = world.try_resource<engine::Window>();
    if (!window) return;
    const auto* mouse = world.try_resource<engine::ButtonInput<engine::MouseButton>>();
    const auto* keys = world.try_resource<engine::ButtonInput<engine::KeyCode>>();
    // A click counts only while the cursor is free, so clicks made in the locked state leave the
    // window alone.
    if (mouse && mouse->just_pressed(engine::MouseButton::Left) && window->cursor_grab == engine::CursorGrabMode::None)
        set_cursor(world, engine::CursorGrabMode::Locked, false);
    // Escape is handled after the click, so when both fall in one frame the cursor ends up free.
    if (keys && keys->just_pressed(engine::KeyCode::Escape)) set_cursor(world, engine::CursorGrabMode::None, true);
}

void release_cursor(engine::World& world) { set_cursor(world, engine::CursorGrabMode::None, true); }

}  // namespace world::scene
