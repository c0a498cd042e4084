/*
 * Builds the user's own body once at start-up and then moves it with the player on each call. The
 * capsule stands in until the VRM model named by the client configuration is ready; the model
 * hangs under the same root, so moving the root moves both. `SelfAvatarState` links the two
 * functions: `spawn_self_avatar` fills in the root and capsule parts, and `sync_self_avatar` does
 * nothing until the root is there.
 */
#include "vrm/self_avatar.hpp"

#include "net/state.hpp"
#include "vrm/cache.hpp"
#include "world/local_player.hpp"

#include <engine/assets/asset_server.hpp>
#include <engine/assets/vrm.hpp>
#include <engine/core/commands.hpp>
#include <engine/core/hierarchy.hpp>
#include <engine/core/world.hpp>
#include <engine/render/components.hpp>

#include <system_error>

namespace vrm {

namespace {

// Keeps `capsule_hidden` in step with the queued visibility, so that `sync_self_avatar` can tell
// whether a change is still needed.
void show_capsule(engine::World& world, SelfAvatarState& self, bool shown) {
    engine::Commands commands = world.commands();
    for (engine::Entity part : self.capsule)
        commands.insert(part, shown ? engine::Visibility::Inherited : engine::Visibility::Hidden);
    self.capsule_hidden = !shown;
}

}  // namespace

void spawn_self_avatar(engine::World& world) {
    engine::StandardMaterial own;
    own.base_color = engine::Color::srgb(0.62f, 0.66f, 0.70f);
    own.perceptual_roughness = 0.8f;
    const auto material = world.resource_mut<engine::Assets<engine::StandardMaterial>>().add(own);
    auto& meshes = world.resource_mut<engine::Assets<engine::Mesh>>();
    // 8 latitude rows per half and 32 around: 16 along the whole capsule.
    const auto capsule = meshes.add(engine::capsule(0.25f, 0.4f, 8, 32));
    const auto sphere = meshes.add(engine::icosphere(0.18f, 5));

    const auto layer = engine::RenderLayers::layer(self_layer);
    engine::Commands commands = world.commands();
    const engine::Entity body = commands.spawn(engine::Transform::from_xyz(0.0f, 0.65f, 0.0f), engine::Mesh3d{capsule},
                                               engine::MeshMaterial3d{material}, engine::Visibility::Inherited, layer);
    const engine::Entity head = commands.spawn(engine::Transform::from_xyz(0.0f, 1.45f, 0.0f), engine::Mesh3d{sphere},
                                               engine::MeshMaterial3d{material}, engine::Visibility::Inherited, layer);
    // The root stands at the player's feet, so the heights given to body and head above are
    // measured from the ground.
    const engine::Entity root = commands.spawn(engine::Transform{}, engine::Visibility::Inherited, layer);
    commands.set_parent(body, root);
    commands.set_parent(head, root);

    auto& self = world.resource_mut<SelfAvatarState>();
    // Setting the root is what lets `sync_self_avatar` start working.
    self.root = root;
    self.capsule = {body, head};
}

void sync_self_avatar(engine::World& world) {
    auto* self = world.try_resource_mut<SelfAvatarState>();
    const auto* player = world.try_resource<world::LocalPlayer>();
    if (!self || !self->root || !player) return;
    const auto& feet = player->position;
    world.commands().insert(*self->root,
                            engine::Transform{{feet[0], feet[1], feet[2]},
                                              engine::Quat::fromAxisAngle(engine::Vec3{0.0f, 1.0f, 0.0f}, player->yaw)});

    const auto* config = world.try_resource<net::ClientConfig>();
    const std::optional<std::string> none;
    const std::optional<std::string>& key = config ? config->value.avatar_cid : none;
    if (!key) {
        if (!self->vrm_child && self->capsule_hidden) show_capsule(world, *self, true);
        return;
    }
    // Runs once per configured key, not per frame. `loaded_cid` starts empty, so the first key
    // counts as a change.
    if (self->loaded_cid != key) {
        if (self->vrm_child) {
            world.commands().despawn_recursive(*self->vrm_child);
            self->vrm_child.reset();
        }
        // Taken before the file is looked for: a key without a cached file is not looked up again
        // until the configured key changes.
        self->loaded_cid = key;
        // The capsule covers the time until the new model is ready, and stays if there is no model
        // to load.
        show_capsule(world, *self, true);
        std::error_code ec;
        auto* server = world.try_resource_mut<engine::AssetServer>();
        // The name check comes first so that no path is built from a key with separators or "..".
        // A file that is not in the cache is not downloaded here.
        if (server && is_plain_file_name(*key) && std::filesystem::exists(cache_path(*key), ec)) {
            const auto handle = server->load<engine::VrmModel>(asset_path(*key));
            engine::Commands commands = world.commands();
            const engine::Entity child = commands.spawn(engine::Transform{}, engine::VrmInstance{handle},
                                                        engine::RenderLayers::layer(self_layer));
            commands.set_parent(child, *self->root);
            self->vrm_child = child;
        }
    }
    if (!self->vrm_child || !world.alive(*self->vrm_child)) return;
    // Whatever the loader puts under the instance is the user's own body too: mirror only.
    std::vector<engine::Entity> stack{*self->vrm_child};
    engine::Commands commands = world.commands();
    // Walks the whole subtree on each call, because the loader can add entities after the instance
    // was spawned and those would otherwise miss the layer. Children are pushed in reverse so that
    // they are popped in their own order.
    while (!stack.empty()) {
        const engine::Entity e = stack.back();
        stack.pop_back();
        commands.insert(e, engine::RenderLayers::layer(self_layer));
        if (const auto* children = world.try_get<engine::Children>(e))
            stack.insert(stack.end(), children->entities.rbegin(), children->entities.rend());
    }
    // The flag makes this a single switch from capsule to model, not a command per frame.
    if (world.has<engine::VrmReady>(*self->vrm_child) && !self->capsule_hidden) show_capsule(world, *self, false);
}

}  // namespace vrm
