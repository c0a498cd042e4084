#pragma once
// The pose sender: at the server's tick rate, a patch of the participant's own entity with the
// local player's feet, head rotation, crouch and lean.

#include "net/state.hpp"
#include "world/local_player.hpp"

#include <space_protocol/json.hpp>

#include <cstdint>

namespace engine {
class World;
}

namespace net {

// Seconds since the last pose was due; kept across frames and connections.
struct PoseTimer {
    float accumulator = 0.0f;
};

// Advances the timer by one frame of `dt` seconds while `online`; true when a pose is due and the
// entity id is known. The timer restarts whenever a pose is due, also without an entity id.
bool pose_due(PoseTimer& timer, bool online, float dt, std::uint32_t tick_rate, bool entity_known);

// The four pose dimensions of the player, every number widened from its 32-bit value.
space_protocol::Json pose_json(const world::LocalPlayer& player);

// The network group's pose system, with the timer it owns.
void send_pose(engine::World& world, PoseTimer& timer);

}  // namespace net
