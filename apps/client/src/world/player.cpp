/*
 * Moves the local player one frame at a time and places the main camera at the resulting eye.
 * update_player gathers window, input, time and projected objects, turns the objects into
 * colliders, and hands everything to step, which changes only LocalPlayer. Within step the order
 * matters: look, jump and crouch, vertical motion, walking, collision, then the eye, which needs
 * the resolved position. The grounded flag and jump height left by one frame decide what the next
 * one may do.
 */
#include "world/player.hpp"

#include "net/state.hpp"
#include "world/scene.hpp"

#include <engine/core/world.hpp>
#include <engine/math.hpp>
#include <engine/time.hpp>
#include <engine/window.hpp>

#include <algorithm>
#include <cmath>

namespace world::player {

using client_core::collision::Collider;
using engine::KeyCode;

namespace {

constexpr float look_speed = 0.0022f;     // radians per pixel
constexpr float pitch_limit = 1.5607964f; // just short of straight up or down
constexpr float world_limit = 24.0f;
// With the gravity below, a jump rises about 6 * 6 / (2 * 20) = 0.9 m.
constexpr float jump_speed = 6.0f;
constexpr float gravity = 20.0f;
// A longer frame is cut to this, so after a stall a sprinting player advances at most 6 * 0.05 =
// 0.3 m before collision is checked again.
constexpr float max_dt = 0.05f;
constexpr float standing_height = 1.8f;

float clamp01(float v) { return std::clamp(v, 0.0f, 1.0f); }
float clamp_world(float v) { return std::clamp(v, -world_limit, world_limit); }

client_core::collision::Vec3 vec(const std::array<float, 3>& p) { return {p[0], p[1], p[2]}; }

Collider collider_of(const space_protocol::projection::WorldObject& object) {
    using space_protocol::projection::WorldObject;
    const auto& base = object.base();
    // NaN fails the comparison too and collides as scale 1.
    const float s = base.scale > 0.0f ? base.scale : 1.0f;
    client_core::collision::Vec3 half = std::visit(
        [s](const auto& o) -> client_core::collision::Vec3 {
            using T = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<T, WorldObject::Image>)
                return {o.width * s / 2.0f, o.height * s / 2.0f, 0.03f * s};
            else if constexpr (std::is_same_v<T, WorldObject::Box>)
                return {o.size * s / 2.0f, o.size * s / 2.0f, o.size * s / 2.0f};
            else
                return {0.45f * s, 0.6f * s, 0.03f * s};
        },
        object.value);
    // The box stands on its pivot.
    return Collider{vec(base.position), base.yaw, base.pitch, {0.0f, half.y, 0.0f}, half};
}

}  // namespace

std::vector<Collider> obstacles(const std::unordered_map<std::string, space_protocol::projection::WorldObject>& objects,
                                const std::optional<std::string>& held) {
    std::vector<Collider> out;
    out.reserve(objects.size());
    for (const auto& [id, object] : objects) {
        if (object.base().held_by) continue;
        // The local record of what is carried counts as well, so the player's own object is no
        // obstacle even when the projection does not mark it as held.
        if (held && *held == object.base().id) continue;
        out.push_back(collider_of(object));
    }
    return out;
}

void step(LocalPlayer& p, const PlayerInput& in, std::span<const Collider> obstacles) {
    const auto& keys = in.keys;
    const bool menu = in.menu_open;
    auto any = [&](std::initializer_list<KeyCode> codes) {
        return std::any_of(codes.begin(), codes.end(), [&](KeyCode k) { return keys.held(k); });
    };

    // While an object is carried, mouse motion leaves the view alone.
    if (in.cursor_grabbed && !p.held)
        for (const auto& m : in.motion) {
            p.yaw -= m.dx * look_speed;
            p.pitch = std::clamp(p.pitch - m.dy * look_speed, -pitch_limit, pitch_limit);
        }
    if (keys.just_pressed(KeyCode::Space)) p.jump_requested = true;

    const bool req = !menu && p.jump_requested;
    // Cleared even when the menu blocks the jump, so a press made with the menu open does not fire
    // once it closes.
    p.jump_requested = false;

    // The overlap test uses the full standing height and runs only while still partly crouched, so
    // touching an obstacle when upright does not force a crouch.
    float crouch_target = 0.0f;
    if (!menu && any({KeyCode::C, KeyCode::ControlLeft, KeyCode::ControlRight}))
        crouch_target = 1.0f;
    else if (p.crouch > 0.02f && client_core::collision::overlaps_any(vec(p.position), obstacles, standing_height))
        crouch_target = 1.0f;  // no room to stand up

    // Both jumps use the crouch from before this frame's smoothing.
    const bool jump = !menu && (keys.held(KeyCode::Space) || req);
    // On the ground a held Space is enough, so it jumps again on each landing; in the air only a
    // new press counts, and only once until grounded again. The else keeps one press from spending
    // both jumps in the same frame.
    if (p.grounded) {
        p.air_jumps = 1;
        if (p.crouch < 0.5f && jump) p.vertical_speed = jump_speed;
    } else if (req && p.air_jumps > 0 && p.crouch < 0.5f) {
        p.air_jumps -= 1;
        p.vertical_speed = jump_speed;
    }

    const float dt = std::min(in.dt, max_dt);
    // Speed changes before height, so the jump speed set above already lifts the player off the
    // floor in this frame.
    p.vertical_speed -= gravity * dt;
    p.jump_height += p.vertical_speed * dt;
    if (p.jump_height <= 0.0f) {
        p.jump_height = 0.0f;
        p.vertical_speed = 0.0f;
        p.grounded = true;
    } else {
        p.grounded = false;
    }

    // The exponential makes the easing independent of frame rate: a 0.05 s frame covers 1 -
    // exp(-0.7), about half the remaining way, and never overshoots.
    p.crouch += (1.0f - std::exp(-14.0f * dt)) * (crouch_target - p.crouch);
    p.position[1] = p.jump_height;

    float lean_target = 0.0f;
    if (!menu) {
        // E turns a carried object instead of leaning.
        const float e = keys.held(KeyCode::E) && !p.held ? 1.0f : 0.0f;
        const float q = keys.held(KeyCode::Q) ? 1.0f : 0.0f;
        lean_target = std::clamp(e - q, -1.0f, 1.0f);
    }
    p.lean += (1.0f - std::exp(-12.0f * dt)) * (lean_target - p.lean);

    const float c = clamp01(p.crouch);
    if (!menu) {
        const float f = float(any({KeyCode::W, KeyCode::ArrowUp})) - float(any({KeyCode::S, KeyCode::ArrowDown}));
        const float s = float(any({KeyCode::D, KeyCode::ArrowRight})) - float(any({KeyCode::A, KeyCode::ArrowLeft}));
        if (f != 0.0f || s != 0.0f) {
            // Walking is 3 m/s, 1.5 when fully crouched and 6 with Shift.
            float speed = 3.0f * (1.0f - 0.5f * c);
            if (any({KeyCode::ShiftLeft, KeyCode::ShiftRight}) && c < 0.5f) speed *= 2.0f;
            // Dividing by the input's length keeps diagonals from being faster: with f and s both
            // 1, each contributes 1 / 1.41 of the step.
            const float stride = speed * dt / std::sqrt(f * f + s * s);
            const float cy = std::cos(p.yaw), sy = std::sin(p.yaw);
            // Yaw 0 walks toward -Z with +X to the right; the signs here match the yaw that the
            // camera uses.
            p.position[0] = clamp_world(p.position[0] + (cy * s - sy * f) * stride);
            p.position[2] = clamp_world(p.position[2] + (-cy * f - sy * s) * stride);
        }
    }

    // The collision height shrinks with the crouch, from 1.8 m to 1.1 m.
    const auto resolved = client_core::collision::resolve_player(vec(p.position), obstacles, standing_height - 0.7f * c);
    // Clamped again because the collision result may lie outside the limits or below the floor.
    p.position = {clamp_world(resolved.position.x), std::max(resolved.position.y, 0.0f), clamp_world(resolved.position.z)};
    // Standing on an obstacle counts as ground. Its height becomes the jump height, from which the
    // next frame sets the vertical position, and the fall speed is dropped so that it does not
    // build up while standing.
    if (resolved.grounded) {
        p.grounded = true;
        p.jump_height = p.position[1];
        if (p.vertical_speed < 0.0f) p.vertical_speed = 0.0f;
    }
    if (resolved.hit_ceiling && p.vertical_speed > 0.0f) p.vertical_speed = 0.0f;

    // The body tilts about the feet, so a lean to the right moves the eye to the right.
    const float h = 1.6f - 0.7f * c;
    // A full lean is 0.3 radians; standing upright it moves the eye about 1.6 * sin(0.3) = 0.47 m
    // sideways and lowers it by about 0.07 m.
    const float r = 0.3f * std::clamp(p.lean, -1.0f, 1.0f);
    p.eye = {p.position[0] + std::cos(p.yaw) * h * std::sin(r), p.position[1] + h * std::cos(r),
             p.position[2] - std::sin(p.yaw) * h * std::sin(r)};
}

engine::Quat head_rotation(const LocalPlayer& p) {
    // The roll tips the view's up toward the side of the lean.
    return engine::from_euler_yxz(p.yaw, p.pitch, -0.3f * std::clamp(p.lean, -1.0f, 1.0f));
}

engine::Transform camera_transform(const LocalPlayer& p) {
    engine::Transform t;
    t.translation = {p.eye[0], p.eye[1], p.eye[2]};
    t.rotation = head_rotation(p);
    return t;
}

void update_player(engine::World& world) {
    const auto* window = world.try_resource<engine::Window>();
    if (!window) return;
    std::vector<engine::MouseMotion> motion;
    for (const auto& m : world.read_events<engine::MouseMotion>()) motion.push_back(m);

    const engine::ButtonInput<KeyCode> no_keys;
    const auto* keys = world.try_resource<engine::ButtonInput<KeyCode>>();
    const auto* time = world.try_resource<engine::Time>();
    const auto* menu = world.try_resource<RingMenu>();
    const auto* state = world.try_resource<net::NetState>();

    auto& player = world.resource_mut<LocalPlayer>();
    // Built before the step from the object held at that moment; without a network state there are
    // no obstacles and only the floor stops the player.
    const auto boxes = state ? obstacles(state->projected_world.objects, player.held) : std::vector<Collider>{};
    // Without a clock the time step is 0: the view still turns, but position, crouch and lean stay
    // put.
    step(player,
         PlayerInput{keys ? *keys : no_keys, motion, time ? time->delta_seconds : 0.0f,
                     window->cursor_grab != engine::CursorGrabMode::None, menu && menu->target.has_value()},
         boxes);

    for ([[maybe_unused]] auto [e, marker, transform] : world.query<const scene::MainCamera, engine::Transform>()) {
        transform = camera_transform(player);
        // Only the first main camera follows the player, the same one main_camera returns when the
        // query order is unchanged.
        break;
    }
}

}  // namespace world::player
