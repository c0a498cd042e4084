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

#include <optional>
#include <system_error>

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

// One frame of `sync_peer_vrms`. Per peer and key the states are: no key; waiting for the capsule
// avatar; downloading; loading; shown; failed (see `sync_peer`).
struct PeerSync {
    engine::World& world;
    VrmCache& cache;
    engine::AssetServer& server;
    const PeerVisuals* visuals;
    std::uint64_t content_events;  // NetState's count

    void sync_peer(const std::string& peer, const std::optional<std::string>& announced) {
        auto worn = cache.entries.find(peer);
        if (!announced || !usable_key(*announced)) {
            if (worn != cache.entries.end()) take_off(peer, worn);
            return;
        }
        const std::string& key = *announced;
        if (cache.failed.contains(key)) return;
        if (worn != cache.entries.end()) {
            if (worn->second.cid == key) return keep_on(peer, worn->second);
            take_off(peer, worn);
        }
        put_on(peer, key);
    }

    // The instance goes and the capsule shows again.
    void take_off(const std::string& peer, std::unordered_map<std::string, Entry>::iterator worn) {
        despawn_instance(world, worn->second.instance);
        cache.entries.erase(worn);
        restore_capsule(world, peer);
    }

    // Loading or shown: a failed load gives up the key, a ready model hides the capsule.
    void keep_on(const std::string& peer, Entry& entry) {
        if (server.load_state(entry.handle) == engine::LoadState::Failed) return give_up(peer, Entry(entry));
        if (!world.alive(entry.instance) || !world.has<engine::VrmReady>(entry.instance)) return;
        if (!entry.ready) {
            entry.ready = true;
            engine::log_info(world, tagged("VRM ready", peer, entry.cid));
        }
        set_capsule(world, peer, engine::Visibility::Hidden);
    }

    // The key's model failed to load: never again this run, and its cached file goes (a later
    // run downloads it again).
    void give_up(const std::string& peer, const Entry& entry) {
        const std::string& key = entry.cid;
        engine::log_warn(world, tagged("VRM load failed", peer, key));
        despawn_instance(world, entry.instance);
        cache.entries.erase(peer);
        cache.handles.erase(key);
        cache.requested.erase(key);
        cache.looked_for.erase(key);
        cache.failed.insert(key);
        std::error_code ignored;
        if (const auto file = cache_path(key); file_exists(file)) std::filesystem::remove(file, ignored);
        restore_capsule(world, peer);
    }

    // Once the peer has its capsule avatar and the key a model: the instance under its root.
    void put_on(const std::string& peer, const std::string& key) {
        if (!visuals) return;
        auto avatar = visuals->entries.find(peer);
        if (avatar == visuals->entries.end()) return;
        const auto handle = model(peer, key);
        if (!handle) return;
        engine::Commands commands = world.commands();
        const engine::Entity instance = commands.spawn(engine::Transform{}, engine::VrmInstance{*handle});
        commands.set_parent(instance, avatar->second.root);
        cache.entries[peer] = Entry{key, *handle, instance, false};
    }

    // The key's model: shared once asked for, loaded once its file is in the cache, else its
    // download started (once per key). While it downloads, its file is looked for again only
    // after a content event.
    std::optional<VrmHandle> model(const std::string& peer, const std::string& key) {
        if (auto h = cache.handles.find(key); h != cache.handles.end()) return h->second;
        const bool downloading = cache.requested.contains(key);
        if (downloading) {
            if (auto looked = cache.looked_for.find(key); looked != cache.looked_for.end() && looked->second == content_events)
                return std::nullopt;
            cache.looked_for[key] = content_events;
        }
        if (file_exists(cache_path(key))) {
            engine::log_info(world, tagged("loading VRM", peer, key));
            const VrmHandle handle = server.load<engine::VrmModel>(asset_path(key));
            cache.handles.emplace(key, handle);
            cache.looked_for.erase(key);
            return handle;
        }
        if (!downloading) {
            cache.requested.insert(key);
            cache.looked_for[key] = content_events;
            engine::log_info(world, tagged("fetching VRM", peer, key));
            if (auto* content = world.try_resource_mut<net::ContentService>()) content->value.fetch_to(key, cache_path(key));
        }
        return std::nullopt;
    }

    // A peer that left the projection takes its instance along; its capsule avatar goes too.
    void drop_departed(const net::NetState& net) {
        for (auto it = cache.entries.begin(); it != cache.entries.end();) {
            if (net.projected_world.peers.contains(it->first)) {
                ++it;
                continue;
            }
            despawn_instance(world, it->second.instance);
            it = cache.entries.erase(it);
        }
    }
};

}  // namespace

void restore_capsule(engine::World& world, std::string_view peer) { set_capsule(world, peer, engine::Visibility::Inherited); }

void sync_peer_vrms(engine::World& world) {
    auto* cache = world.try_resource_mut<VrmCache>();
    auto* server = world.try_resource_mut<engine::AssetServer>();
    const auto* net = world.try_resource<net::NetState>();
    if (!cache || !server || !net) return;

    PeerSync sync{world, *cache, *server, world.try_resource<PeerVisuals>(), net->content_events};
    for (const auto& [peer, info] : net->projected_world.peers) {
        if (net->entity_id && peer == *net->entity_id) continue;
        sync.sync_peer(peer, info.avatar_cid);
    }
    sync.drop_departed(*net);
}

}  // namespace vrm
