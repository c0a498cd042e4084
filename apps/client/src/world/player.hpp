#pragma once
// The local player's movement: a pure step over one frame's inputs, and the system that feeds it
// from the engine and moves the camera.

#include "world/local_player.hpp"

#include <client_core/collision.hpp>
#include <engine/input.hpp>
#include <engine/render/components.hpp>
#include <space_protocol/projection.hpp>

#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace engine {
class World;
}

namespace world::player {

// What one frame gives the player step.
struct PlayerInput {
    const engine::ButtonInput<engine::KeyCode>& keys;  // held and pressed this frame
    std::span<const engine::MouseMotion> motion;       // since the last step, in order
    float dt = 0.0f;                                   // seconds
    bool cursor_grabbed = false;                       // mouse look works only then
    bool menu_open = false;                            // the ring menu ignores every movement key
};

// Collision boxes of the projected objects, skipping those somebody holds and the one the player
// holds (even before the server confirms the claim).
std::vector<client_core::collision::Collider> obstacles(
    const std::unordered_map<std::string, space_protocol::projection::WorldObject>& objects,
    const std::optional<std::string>& held);

// One frame of looking, jumping, crouching, leaning, walking and colliding; also sets `eye`.
void step(LocalPlayer& player, const PlayerInput& input, std::span<const client_core::collision::Collider> obstacles);

// The view's rotation: yaw about Y, then pitch about X, then the lean's roll about Z.
engine::Quat head_rotation(const LocalPlayer& player);

// The first-person camera at the player's eye, turned by `head_rotation`.
engine::Transform camera_transform(const LocalPlayer& player);

// The world group's player system: runs `step` on the engine's input and writes the camera.
void update_player(engine::World& world);

}  // namespace world::player
