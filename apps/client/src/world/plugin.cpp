#include "world/plugin.hpp"

#include "app_state.hpp"
#include "world/avatars/avatars.hpp"
#include "world/drops.hpp"
#include "world/interaction/carry.hpp"
#include "world/local_player.hpp"
#include "world/mirror/plugin.hpp"
#include "world/objects/shared_assets.hpp"
#include "world/objects/visuals.hpp"
#include "world/placement.hpp"
#include "world/player.hpp"
#include "world/ring_menu.hpp"
#include "world/scene.hpp"

#include <engine/core/app.hpp>

namespace world {

void WorldPlugin::build(engine::App& app) {
    app.init_resource<LocalPlayer>();
    app.init_resource<RingMenu>();
    app.init_resource<avatars::PeerVisuals>();

    app.add_systems(engine::Schedule::Startup, engine::group(scene::setup_scene, objects::setup_shared_assets));

    // One chain in this order, behind a single condition: each system sees what the ones above
    // it wrote in the same frame (the player's new place before objects and interaction).
    engine::SystemGroup world_group = engine::chain();
    world_group.systems = {
        scene::draw_grid,
        scene::lock_cursor,
        player::update_player,
        avatars::sync_avatars,
        objects::sync_objects,
        objects::load_images,
        interaction::update_interaction,
        HandleDrops{},
        open_ring_menu,
        keyboard_actions,
    };
    app.add_systems(engine::Schedule::Update,
                    std::move(world_group).run_if(engine::in_state(AppState::InWorld)).in_set<WorldSystems>());

    // Alone and in every state: a VRM file dropped onto the lobby is taken too.
    app.add_systems(engine::Schedule::Update, handle_vrm_drop);
    app.add_systems(engine::Schedule::Update,
                    engine::group(scene::release_cursor)
                        .run_if([in_world = engine::in_state(AppState::InWorld)](const engine::World& w) { return !in_world(w); }));

    // Sub-plug-ins of the world come last.
    app.add_plugin(mirror::MirrorPlugin{});
}

}  // namespace world
