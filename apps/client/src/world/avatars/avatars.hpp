#pragma once
// The other participants as simple avatars: a capsule body in their colour, a head sphere that
// turns with their head and a name label, posed from the replica 100 ms behind the server clock so
// that poses arriving at the tick rate can be interpolated.

#include <client_core/net/interpolation.hpp>
#include <engine/core/entity.hpp>
#include <space_protocol/projection.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>

namespace engine {
class World;
}

namespace world::avatars {

using client_core::net::interpolation::PoseBuffer;
using space_protocol::projection::EntityPose;

// How far behind the server clock peers are shown, and how many received poses are kept.
inline constexpr double delay_ms = 100.0;
inline constexpr std::size_t max_samples = 20;

// One drawn peer.
struct Entry {
    PoseBuffer buffer;          // oldest first, at most `max_samples`
    std::string label_text;     // the name last put on the label, as received
    std::string applied_color;  // the colour text the body material was made from
    engine::Entity root;
    engine::Entity body;
    engine::Entity head;
    engine::Entity label;
    std::uint64_t last_version = 0;  // replica version when the buffer was last fed
    std::uint64_t seen_in = 0;       // the last sync that found the peer in the projection
};

// Resource: peer entity id -> its avatar.
struct PeerVisuals {
    std::unordered_map<std::string, Entry> entries;
    std::uint64_t syncs = 0;
};

// Markers on an avatar's root, body and head.
struct PeerVisual {};
struct PeerBody {};
struct PeerHead {};

// Local offsets of the parts at a crouch, which is clamped to 0..1 first.
struct CrouchLayout {
    float body_y = 0.65f;
    float body_height = 1.0f;  // the body's Y scale
    float head_y = 1.45f;
    float label_y = 1.85f;
};
CrouchLayout crouch_layout(float crouch);

// The turn about +Y of a head rotation (x, y, z, w): where it looks, flattened onto the ground;
// 0 when it looks along -Z.
float yaw_of(const space_protocol::projection::Quat& head);

// Appends the pose at server time `now` when the replica version moved on and `now` is later than
// the newest sample, keeping at most `max_samples`. The version is taken either way, so a pose
// that could not be appended is not appended by a later frame either.
void feed(Entry& entry, std::uint64_t version, double now, const EntityPose& pose);

// The pose to show at server time `now`: the buffer `delay_ms` earlier, or `latest` when it is empty.
EntityPose shown_pose(const PoseBuffer& buffer, double now, const EntityPose& latest);

// Unix time in milliseconds, 0 before 1970.
double unix_now_ms();

// The world-group system: one avatar per peer of the projection other than the user's own entity.
void sync_avatars(engine::World& world);
// The same, reading the wall clock (Unix milliseconds) through `wall_ms` each time it needs it.
void sync_avatars_with(engine::World& world, const std::function<double()>& wall_ms);

}  // namespace world::avatars
