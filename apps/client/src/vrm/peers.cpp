/*
 * Reconciles the VRM instances that peers wear with the avatar keys in the network projection,
 * once per call. For each other peer it keeps, replaces or removes the instance, and a missing
 * model goes from download to cache file to shared handle to spawned instance over several frames.
 * The capsule avatar stays visible until the model is ready, and comes back when the model is
 * dropped. `VrmCache` carries the progress between calls, and changes to entities go through
 * commands.
 */
#include "vrm/peers.hpp"

#include "net/state.hpp"
#include "vrm/cache.hpp"
#include "world/avatars/avatars.hpp"

#include <client_core/content/key.hpp>
#include <engine/assets/asset_server.hpp>
#include <engine/core/commands.hpp>
#include <engine/core/hierarchy.hpp>
#include <engine/core/world.hpp>
#include <engine/log.hpp>
#include <engine/render/components.hpp>

#include <system_error>
#include <unordered_set>

namespace vrm {

namespace {

using world::avatars::PeerVisuals;

// The peer's avatar may have taken its instance with it already.
void despawn_instance(engine::World& world, engine::Entity instance) {
    // Liveness is tested when the command runs, not when it is queued, because the entity can
    // disappear in between.
    world.push_command([instance](engine::World& w) {
        if (w.alive(instance)) engine::despawn_recursive(w, instance);
    });
}

// Does nothing for a peer without a capsule avatar, so callers need not check for one.
void set_capsule(engine::World& world, std::string_view peer, engine::Visibility visibility) {
    const auto* visuals = world.try_resource<PeerVisuals>();
    if (!visuals) return;
    auto it = visuals->entries.find(std::string(peer));
    if (it == visuals->entries.end()) return;
    engine::Commands commands = world.commands();
    commands.insert(it->second.body, visibility);
    commands.insert(it->second.head, visibility);
}

std::string tagged(std::string_view what, const std::string& peer, const std::string& key) {
    return std::string(what) + ": " + peer + " (" + key + ")";
}

// The error_code overload reports a file system error as false instead of throwing out of the
// frame.
bool file_exists(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::exists(p, ec);
}

// A peer's key names a file in the cache only when it is a content key; anything else (a path,
// "..", a name with slashes) is treated as no key before a path is made from it.
bool usable_key(const std::string& key) { return is_plain_file_name(key) && client_core::content::is_content_key(key); }

// Forgets the key in `handles` and `requested` and records it in `failed`, which is what stops
// `sync_peer_vrms` from loading or fetching it again. The instance is despawned before its entry
// is erased, since the entry holds the entity id.
void fail_load(engine::World& world, VrmCache& cache, const std::string& peer, const Entry& entry) {
    const std::string key = entry.cid;
    engine::log_warn(world, tagged("VRM load failed", peer, key));
    despawn_instance(world, entry.instance);
    cache.entries.erase(peer);
    cache.handles.erase(key);
    cache.requested.erase(key);
    cache.failed.insert(key);
    std::error_code ignored;
    if (const auto file = cache_path(key); file_exists(file)) std::filesystem::remove(file, ignored);
    restore_capsule(world, peer);
}

}  // namespace

void restore_capsule(engine::World& world, std::string_view peer) { set_capsule(world, peer, engine::Visibility::Inherited); }

void sync_peer_vrms(engine::World& world) {
    auto* cache = world.try_resource_mut<VrmCache>();
    auto* server = world.try_resource_mut<engine::AssetServer>();
    const auto* net = world.try_resource<net::NetState>();
    const auto* visuals = world.try_resource<PeerVisuals>();
    if (!cache || !server || !net) return;

    for (const auto& [peer, info] : net->projected_world.peers) {
        // The user's own avatar is handled by `sync_self_avatar`.
        if (net->entity_id && peer == *net->entity_id) continue;
        const bool has_key = info.avatar_cid && usable_key(*info.avatar_cid);
        if (!has_key) {
            if (auto it = cache->entries.find(peer); it != cache->entries.end()) {
                despawn_instance(world, it->second.instance);
                cache->entries.erase(it);
                restore_capsule(world, peer);
            }
            continue;
        }
        const std::string& key = *info.avatar_cid;
        // Ends here for a failed key, ahead of the disk check and the download below.
        if (cache->failed.contains(key)) continue;

        if (auto it = cache->entries.find(peer); it != cache->entries.end()) {
            Entry& entry = it->second;
            if (entry.cid == key) {
                if (server->load_state(entry.handle) == engine::LoadState::Failed) {
                    // `fail_load` erases this entry from the map, so it is given a copy that
                    // outlives the erase.
                    fail_load(world, *cache, peer, Entry(entry));
                } else if (world.alive(entry.instance) && world.has<engine::VrmReady>(entry.instance)) {
                    // `ready` limits the log line to once per instance; hiding the capsule below
                    // is repeated on each call.
                    if (!entry.ready) {
                        entry.ready = true;
                        engine::log_info(world, tagged("VRM ready", peer, key));
                    }
                    set_capsule(world, peer, engine::Visibility::Hidden);
                }
                continue;
            }
            // The peer switched keys: the old model goes and the capsule returns at once, because
            // the new model may still need a download.
            despawn_instance(world, entry.instance);
            cache->entries.erase(it);
            restore_capsule(world, peer);
        }

        if (!visuals) continue;
        auto avatar = visuals->entries.find(peer);
        // The instance needs the avatar's root as its parent, so a peer without one yet is tried
        // again on the next call.
        if (avatar == visuals->entries.end()) continue;

        VrmHandle handle;
        // A second peer with the same key takes the handle from here, so the model is not loaded
        // again.
        if (auto h = cache->handles.find(key); h != cache->handles.end()) {
            handle = h->second;
        } else if (file_exists(cache_path(key))) {
            engine::log_info(world, tagged("loading VRM", peer, key));
            handle = server->load<engine::VrmModel>(asset_path(key));
            cache->handles.emplace(key, handle);
        } else {
            // `insert` reports true just the first time, so the download starts once. Later calls
            // come back through the file check above until the file exists, and then load it.
            if (cache->requested.insert(key).second) {
                engine::log_info(world, tagged("fetching VRM", peer, key));
                if (auto* content = world.try_resource_mut<net::ContentService>()) content->value.fetch_to(key, cache_path(key));
            }
            continue;
        }

        engine::Commands commands = world.commands();
        const engine::Entity instance = commands.spawn(engine::Transform{}, engine::VrmInstance{handle});
        commands.set_parent(instance, avatar->second.root);
        // No entry for this peer is left here: one with the same key has already continued, and
        // one with another key was erased.
        cache->entries[peer] = Entry{key, handle, instance, false};
    }

    // Covers peers that left the projection, which the loop above cannot see. Their capsule is not
    // restored, since `sync_avatars` removes the whole avatar. The handle stays in `handles`, so a
    // peer who returns with the same key reuses the model.
    std::unordered_set<std::string> present;
    for (const auto& [peer, info] : net->projected_world.peers) present.insert(peer);
    for (auto it = cache->entries.begin(); it != cache->entries.end();) {
        if (present.contains(it->first)) {
            ++it;
            continue;
        }
        despawn_instance(world, it->second.instance);
        it = cache->entries.erase(it);
    }
}

}  // namespace vrm
