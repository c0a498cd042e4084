#pragma once
// Where a new object goes: on the ground where the view meets it, or a few metres ahead, facing
// the player. Shared by the B key and the file drops; also the keyboard actions of the world.

#include <engine/render/components.hpp>

#include <array>
#include <optional>

namespace engine {
class World;
}

namespace world {

struct GroundSpot {
    float x = 0.0f;
    float z = 0.0f;
    float yaw = 0.0f;  // the placed object's +Z side faces the player
};

// The ground point (y = 0) the view ray meets within 20 m, else 4 m ahead horizontally; clamped to
// the ±24 m play area, then turned toward the player's `eye`.
GroundSpot placement_in_front(const engine::Transform& camera, const std::array<float, 3>& eye);

// The transform of the first entity marked `MainCamera`, if there is one.
std::optional<engine::Transform> main_camera(engine::World& world);

// World-group system: B sends a 1 m box to be created in front of the player (the server's delta
// brings it back); F closes the ring menu.
void keyboard_actions(engine::World& world);

}  // namespace world
