/*
 * Applies the content service's events to the client's world and tells the space server about the
 * results. Each poll takes a batch, runs every event through a short-lived handler, then checks
 * whether the avatar still has to be announced, and finally updates the projection if the space
 * store was freshly loaded. An added file is either the pending avatar or a pending placement,
 * told apart by its path. The network state carries the peer id, the pending avatar and the synced
 * flag from one batch to the next.
 */
#include "net/announce.hpp"
#include "net/image_size.hpp"
#include "net/plugin.hpp"
#include "net/state.hpp"
#include "startup/dirs.hpp"
#include "ui/text.hpp"
#include "uuid.hpp"

#include <engine/core/world.hpp>
#include <engine/log.hpp>
#include <space_protocol/utf8.hpp>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <system_error>
#include <type_traits>
#include <variant>

namespace net {

namespace {

namespace fs = std::filesystem;
using client_core::content::ContentEvent;
using space_protocol::Json;
using space_protocol::messages::ClientMessage;
using space_protocol::messages::SpaceMutation;

// Numbers the server gets are the client's 32-bit values widened; a non-finite one goes out as null.
Json number(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }
// Widening keeps the 32-bit rounding: 0.6f goes out as about 0.6000000238, not 0.6.
Json number32(float value) { return number(double(value)); }

// Works on one batch. Its members are references into the world's resources, so it is built anew
// for each batch and must not be kept.
struct Handler {
    engine::World& world;
    ::client_core::content::ContentService& content;
    const ::client_core::net::client::NetHandle& net;
    NetState& state;

    void set_avatar(const std::string& cid) {
        net.send(ClientMessage::SpaceSetAvatar{new_uuid(), cid});
    }

    // Completes an avatar upload: local copy, saved configuration, then the message to the server.
    // The flag set here keeps avatar_rule, which runs after the batch, from sending the same
    // avatar again.
    void avatar_added(const ContentEvent::Added& added) {
        if (auto dir = startup::cache_dir()) {
            std::error_code ec;
            const fs::path vrm = *dir / "assets" / "vrm";
            // The cached copy is best effort: failures land in ec instead of throwing, and the
            // avatar is set regardless.
            fs::create_directories(vrm, ec);
            fs::copy_file(added.path, vrm / (added.cid + ".vrm"), fs::copy_options::overwrite_existing, ec);
        }
        auto& config = world.resource_mut<ClientConfig>().value;
        config.avatar_cid = added.cid;
        config.avatar_path = added.path;
        config.save();
        set_avatar(added.cid);
        state.avatar_synced = true;
        // Cleared so that a later add of the same file counts as a placement, not as the avatar.
        state.pending_avatar.reset();
        state.notice = "アバターを設定しました";
        state.log("アバターをアップロードしました");
    }

    void placement_added(const ContentEvent::Added& added) {
        const std::string name = ui::first_characters(added.name, 120);
        auto& pending = world.resource_mut<PendingPlacements>().by_path;
        auto found = pending.find(added.path);
        // Without a recorded position nothing is sent to the server; the file only gets a log
        // entry.
        if (found == pending.end()) {
            state.log(name + ": 配置先がありません");
            return;
        }
        // Copied before the erase, which invalidates the iterator. Removing the entry means one
        // recorded position creates one entity.
        const Placement at = found->second;
        pending.erase(found);

        Json dims = Json::object();
        if (auto size = image_size(added.path)) {
            const float w = float(size->first), h = float(size->second);
            // Scales the longer side to 2.5 and keeps the proportions: 1920 x 1080 becomes 2.5 x
            // 1.40625. The lower bound of 1 rules out a division by zero, and the 0.1 minimum
            // below keeps thin images visible: 4000 x 10 would otherwise be 0.00625 high.
            const float k = 2.5f / std::max({w, h, 1.0f});
            dims["entity.kind"] = "image";
            dims["space.position"] = Json::array({number(at.x), number(at.y), number(at.z)});
            dims["content.width"] = number32(std::max(w * k, 0.1f));
            dims["content.height"] = number32(std::max(h * k, 0.1f));
        } else {
            dims["entity.kind"] = "file";
            // Anything without a readable image size becomes a file entity at a fixed height of
            // 0.6; the placement's own y is not used.
            dims["space.position"] = Json::array({number(at.x), number32(0.6f), number(at.z)});
        }
        dims["space.yaw"] = number(at.yaw);
        dims["content.cid"] = added.cid;
        dims["content.name"] = name;
        // The first id names the command, the second the new entity.
        net.send(ClientMessage::SpaceMutate{SpaceMutation::Create{new_uuid(), new_uuid(), std::move(dims)}});
        state.notice = name + " を配置しました (" + std::to_string(added.size) + " bytes)";
    }

    // Takes the event by mutable reference because Data gives its bytes away to the cache.
    void event(ContentEvent& event) {
        std::visit(
            [&](auto& e) {
                using E = std::decay_t<decltype(e)>;
                if constexpr (std::is_same_v<E, ContentEvent::IpfsStarted>) {
                    // Must be stored before announce_ipfs, which reads it and does nothing without
                    // it.
                    state.ipfs_peer_id = e.peer_id;
                    state.log("IPFS を開始しました: " + e.peer_id);
                    announce_ipfs(world);
                } else if constexpr (std::is_same_v<E, ContentEvent::KuboConnected>) {
                    state.notice.reset();
                    state.log("Kubo に接続しました");
                } else if constexpr (std::is_same_v<E, ContentEvent::Added>) {
                    engine::log_info(world, "content added: " + e.name + " (" + e.cid + ")");
                    // Normalised paths compare component by component, so "a//b" equals "a/b".
                    if (state.pending_avatar && state.pending_avatar->lexically_normal() == e.path.lexically_normal())
                        avatar_added(e);
                    else
                        placement_added(e);
                } else if constexpr (std::is_same_v<E, ContentEvent::Data>) {
                    world.resource_mut<ContentCache>().bytes[e.key] = std::move(e.bytes);
                } else if constexpr (std::is_same_v<E, ContentEvent::Saved>) {
                    state.log("保存しました: " + space_protocol::utf8::replace_invalid(e.path.string()) + " (" + e.key + ")");
                } else if constexpr (std::is_same_v<E, ContentEvent::Failed>) {
                    engine::log_warn(world, "content failed: " + e.error);
                    state.log(e.error);
                    state.notice = e.error;
                } else if constexpr (std::is_same_v<E, ContentEvent::AddFailed>) {
                    // The failed file's position is dropped, so a later add of the same path
                    // cannot land at the old spot.
                    world.resource_mut<PendingPlacements>().by_path.erase(e.path);
                    if (state.pending_avatar && *state.pending_avatar == e.path) state.pending_avatar.reset();
                    state.notice = e.error;
                    state.log(e.error);
                }
                // Progress changes nothing.
            },
            event.value);
    }

    // Announces the avatar once the session is online and the local node has a peer id. A pending
    // file comes first, then the configured path if it exists, then the stored content id. If the
    // configured file has been deleted, the stored id is sent without an upload.
    void avatar_rule() {
        if (state.avatar_synced || state.status != NetStatus::Online || !state.ipfs_peer_id) return;
        const auto& config = world.resource<ClientConfig>().value;
        std::optional<fs::path> file = state.pending_avatar;
        if (!file && config.avatar_path) {
            std::error_code ec;
            if (fs::exists(*config.avatar_path, ec)) file = config.avatar_path;
        }
        if (file) {
            // Recorded so that the Added event arriving later is recognised as the avatar. The
            // flag is set when the upload starts, not when it ends; otherwise every poll in
            // between would add the file again.
            state.pending_avatar = file;
            state.avatar_synced = true;
            content.add_file(*file);
        } else if (config.avatar_cid) {
            set_avatar(*config.avatar_cid);
            state.avatar_synced = true;
        }
    }
};

}  // namespace

// The two halves are independent: the patch needs a network handle and an own entity, the dial
// needs a content service and a non-empty address list. Whichever is not ready is skipped, and a
// later call can make up for it.
void announce_ipfs(engine::World& world) {
    auto& state = world.resource_mut<NetState>();
    if (!state.ipfs_peer_id) return;
    if (const auto* net = world.try_resource<NetHandle>(); net && state.entity_id)
        send_patch(net->value, *state.entity_id, Json{{"peer.ipfsPeerId", *state.ipfs_peer_id}});
    if (auto* content = world.try_resource_mut<ContentService>(); content && !state.ipfs_bootstrap.empty())
        content->value.connect(state.ipfs_bootstrap);
}

void poll_content(engine::World& world) {
    auto* content = world.try_resource_mut<ContentService>();
    // Tested before polling, because apply_content_events discards its batch when there is no
    // network handle.
    if (!content || !world.try_resource<NetHandle>()) return;
    apply_content_events(world, content->value.poll());
}

void apply_content_events(engine::World& world, std::vector<client_core::content::ContentEvent> events) {
    auto* content = world.try_resource_mut<ContentService>();
    const auto* net = world.try_resource<NetHandle>();
    if (!content || !net) return;
    Handler handler{world, content->value, net->value, world.resource_mut<NetState>()};
    for (ContentEvent& event : events) handler.event(event);
    handler.state.content_events += events.size();
    // Runs for an empty batch too, since the session can come online without any content event.
    handler.avatar_rule();
    if (world.resource<SpaceStore>().value.loaded) {
        auto& store = world.resource_mut<SpaceStore>().value;
        update_projection(handler.state.projected_world, store, &world.init_resource<ProjectionChanges>());
        // Makes the flag one-shot: the projection is not updated here again until something sets
        // it anew.
        store.loaded = false;
    }
}

}  // namespace net
