#pragma once
// The user's own avatar: a capsule on render layer 1, which only the mirror camera sees, following
// the local player's feet and yaw (never crouch, lean or pitch).

#include <engine/core/entity.hpp>

#include <optional>
#include <string>
#include <vector>

namespace engine {
class World;
}

namespace vrm {

inline constexpr unsigned self_layer = 1;

// Resource.
struct SelfAvatarState {
    std::vector<engine::Entity> capsule;  // body, head
    std::optional<std::string> loaded_cid;  // the configured key last taken, loadable or not
    std::optional<engine::Entity> root;
    std::optional<engine::Entity> vrm_child;
    bool capsule_hidden = false;
};

// Start-up: the root with the capsule body and head under it, all on layer 1.
void spawn_self_avatar(engine::World& world);

// Every frame in the world: the root to the player's feet and yaw; the capsule shown again
// whenever the configured avatar key changes or goes away.
void sync_self_avatar(engine::World& world);

}  // namespace vrm
