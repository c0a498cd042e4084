#pragma once
// The network group: the pump, content-event handling, the pose sender and the projection
// refresh, chained, in every state; and the helpers they share.

#include "net/bootstrap.hpp"

#include <client_core/content/service.hpp>
#include <client_core/net/client.hpp>
#include <client_core/net/store.hpp>
#include <space_protocol/projection.hpp>
#include <space_protocol/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <optional>
#include <span>
#include <vector>

namespace engine {
class App;
class World;
}  // namespace engine

namespace net {

struct NetPlugin {
    void build(engine::App& app);
};

// Update systems of the network group, in their order.
void poll_network(engine::World& world);
void poll_content(engine::World& world);
void refresh_projection(engine::World& world);

// The work of one `poll_network` or `poll_content` run on events already taken from the handle.
void apply_net_events(engine::World& world, std::vector<client_core::net::client::NetEvent> events);
void apply_content_events(engine::World& world, std::vector<client_core::content::ContentEvent> events);

// The welcome's host resolution; tests swap in their own.
struct BootstrapResolver {
    Resolver resolve = system_resolver();
};

// Queues a patch of `entity_id` setting the members of `set`; a value that is no object is dropped.
void send_patch(const client_core::net::client::NetHandle& net, std::string_view entity_id, space_protocol::Json set);

// The projection of every entity of the replica.
space_protocol::projection::ProjectedWorld project_store(const client_core::net::store::SpaceStore& store);

// Resource: which ids the projection's updates re-projected as or from an object, in order (ids
// that were and stay no object are left out), so that systems following the projected objects need
// not walk them all every frame. A reader keeps the `end()` it last
// saw; when that is below `first` (a full projection, or the record was trimmed) it walks
// everything once more.
struct ProjectionChanges {
    std::uint64_t first = 1;  // the number of `ids.front()`
    std::vector<std::string> ids;

    std::uint64_t end() const { return first + ids.size(); }
    // The ids after `seen`, or none when the reader has to walk everything.
    std::optional<std::span<const std::string>> since(std::uint64_t seen) const;
};

// Brings `projected`, which holds the projection of the replica as it was when its pending changes
// were last taken, up to date: re-projects only the changed ids, or all of it after a replace.
// `changes`, when given, records what was re-projected.
void update_projection(space_protocol::projection::ProjectedWorld& projected, client_core::net::store::SpaceStore& store,
                       ProjectionChanges* changes = nullptr);

// Unix time in whole milliseconds; 0 before 1970.
std::uint64_t now_ms();

}  // namespace net
