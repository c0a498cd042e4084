/*
 * Picks a spot on the ground from the camera's view and uses it for the B key's new box. The
 * camera's ray gives the spot, and the player's eye, which a lean can move, gives the direction
 * the object faces. A key press only sends a mutation or clears the ring menu's target; no object
 * is created in the local state.
 */
#include "world/placement.hpp"

#include "net/state.hpp"
#include "uuid.hpp"
#include "world/local_player.hpp"
#include "world/scene.hpp"

#include <engine/core/world.hpp>
#include <engine/input.hpp>
#include <space_protocol/client_messages.hpp>

#include <algorithm>
#include <cmath>

namespace world {

namespace {

using space_protocol::Json;
using space_protocol::messages::ClientMessage;
using space_protocol::messages::SpaceMutation;

constexpr float play_area = 24.0f;

}  // namespace

GroundSpot placement_in_front(const engine::Transform& camera, const std::array<float, 3>& eye) {
    const engine::Vec3 origin = camera.translation;
    const engine::Vec3 forward = camera.forward();
    std::optional<std::array<float, 2>> point;
    // A nearly level ray would divide by almost zero. From an eye 1.6 m up with forward.y = -0.5,
    // t is 3.2; a negative t means the ground plane lies behind the view.
    if (std::abs(forward.y) > 0.0001f) {
        const float t = -origin.y / forward.y;
        if (t > 0.0f && t <= 20.0f) point = std::array{origin.x + t * forward.x, origin.z + t * forward.z};
    }
    if (!point) {
        // Level, upward, or the ground too far along the ray: a fixed distance ahead.
        float hx = forward.x, hz = forward.z;
        // A vertical view has no horizontal direction to normalise, so -Z stands in and the
        // division by length stays finite.
        if (hx * hx + hz * hz < 0.000001f) hx = 0.0f, hz = -1.0f;
        const float length = std::sqrt(hx * hx + hz * hz);
        point = std::array{origin.x + 4.0f * hx / length, origin.z + 4.0f * hz / length};
    }
    GroundSpot spot;
    spot.x = std::clamp((*point)[0], -play_area, play_area);
    spot.z = std::clamp((*point)[1], -play_area, play_area);
    // Measured from the clamped spot, so the object still faces the eye when the play area's edge
    // moved it. An eye straight along +Z from the spot gives yaw 0.
    spot.yaw = std::atan2(eye[0] - spot.x, eye[2] - spot.z);
    return spot;
}

std::optional<engine::Transform> main_camera(engine::World& world) {
    for ([[maybe_unused]] auto [e, marker, transform] : world.query<const scene::MainCamera, const engine::Transform>())
        return transform;
    return std::nullopt;
}

void keyboard_actions(engine::World& world) {
    const auto* keys = world.try_resource<engine::ButtonInput<engine::KeyCode>>();
    if (!keys) return;
    if (keys->just_pressed(engine::KeyCode::B)) {
        if (auto camera = main_camera(world)) {
            const GroundSpot spot = placement_in_front(*camera, world.resource<LocalPlayer>().eye);
            Json dims = {{"entity.kind", "box"},
                         {"space.position", Json::array({double(spot.x), 0.0, double(spot.z)})},
                         {"space.yaw", double(spot.yaw)},
                         {"box.size", 1.0},
                         {"box.color", "#4a5a4a"}};
            // Nothing local: the box shows once the server's delta brings it back.
            if (const auto* net = world.try_resource<net::NetHandle>())
                (void)net->value.send(ClientMessage::SpaceMutate{SpaceMutation::Create{new_uuid(), new_uuid(), std::move(dims)}});
        }
    }
    if (keys->just_pressed(engine::KeyCode::F)) world.resource_mut<RingMenu>().target.reset();
}

}  // namespace world
