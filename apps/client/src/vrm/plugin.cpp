#include "vrm/plugin.hpp"

#include "app_state.hpp"
#include "vrm/cache.hpp"
#include "vrm/peers.hpp"
#include "vrm/self_avatar.hpp"
#include "world/plugin.hpp"

#include <engine/core/app.hpp>

namespace vrm {

void VrmPlugin::build(engine::App& app) {
    app.insert_resource(VrmCache{});
    app.insert_resource(SelfAvatarState{});
    app.add_systems(engine::Schedule::Startup, spawn_self_avatar);
    // The peers' models go onto the capsule avatars that the world group made, in the same frame,
    // and the own model follows the player where the world group moved it.
    app.add_systems(engine::Schedule::Update, engine::chain(sync_self_avatar, sync_peer_vrms)
                                                  .run_if(engine::in_state(AppState::InWorld))
                                                  .after<world::WorldSystems>());
}

}  // namespace vrm
