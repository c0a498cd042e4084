#include "net/plugin.hpp"

#include "net/pose.hpp"
#include "net/state.hpp"
#include "uuid.hpp"

#include <engine/core/app.hpp>
#include <engine/core/world.hpp>

#include <chrono>
#include <vector>

namespace net {

using space_protocol::messages::ClientMessage;
using space_protocol::messages::SpaceMutation;

void NetPlugin::build(engine::App& app) {
    auto pose = [timer = PoseTimer{}](engine::World& world) mutable { send_pose(world, timer); };
    app.add_systems(engine::Schedule::Update, engine::chain(poll_network, poll_content, std::move(pose), refresh_projection));
}

void refresh_projection(engine::World& world) {
    if (!world.is_changed<SpaceStore>()) return;
    // The pump usually has brought the projection up to date already; only writing takes the record.
    if (world.resource<SpaceStore>().value.pending.empty()) return;
    update_projection(world.resource_mut<NetState>().projected_world, world.resource_mut<SpaceStore>().value,
                      &world.init_resource<ProjectionChanges>());
}

std::optional<std::span<const std::string>> ProjectionChanges::since(std::uint64_t seen) const {
    if (seen < first || seen > end()) return std::nullopt;
    return std::span<const std::string>(ids).subspan(seen - first);
}

void update_projection(space_protocol::projection::ProjectedWorld& projected, client_core::net::store::SpaceStore& store,
                       ProjectionChanges* changes) {
    // Beyond this many ids a reader walking everything once is cheaper than keeping them.
    constexpr std::size_t record_limit = 1 << 16;
    auto pending = store.take_pending();
    if (pending.all || (changes && changes->ids.size() + pending.ids.size() > record_limit)) {
        if (changes) {
            changes->first = changes->end() + 1;
            changes->ids.clear();
        }
    }
    if (pending.all) {
        projected = project_store(store);
        return;
    }
    for (const std::string& id : pending.ids) {
        auto it = store.entities.find(id);
        const std::size_t objects_before = projected.objects.size();
        space_protocol::projection::reproject(projected, id, it == store.entities.end() ? nullptr : &it->second);
        // An id that was no object and is none now (a peer walking) changes nothing the readers
        // follow; the count tells whether it was one, since re-projecting touches only this id.
        if (changes && (projected.objects.size() != objects_before || projected.objects.contains(id)))
            changes->ids.push_back(id);
    }
}

space_protocol::projection::ProjectedWorld project_store(const client_core::net::store::SpaceStore& store) {
    std::vector<const space_protocol::messages::SpaceEntity*> entities;
    entities.reserve(store.entities.size());
    for (const auto& [id, entity] : store.entities) entities.push_back(&entity);
    return space_protocol::projection::project_entities(entities);
}

void send_patch(const client_core::net::client::NetHandle& net, std::string_view entity_id, space_protocol::Json set) {
    if (!set.is_object()) return;
    SpaceMutation::Patch patch;
    patch.command_id = new_uuid();
    patch.entity_id = std::string(entity_id);
    patch.set = std::move(set);
    net.send(ClientMessage::SpaceMutate{SpaceMutation(std::move(patch))});
}

std::uint64_t now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    return std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

}  // namespace net
