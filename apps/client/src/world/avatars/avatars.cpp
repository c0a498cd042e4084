/*
 * Draws each other participant as a body, a head and a label under one root, and keeps these in
 * step with the projection and the replica. Every sync feeds a peer's newest replica pose into its
 * buffer, samples the buffer a little in the past and writes the result to the part transforms.
 * Names and colours come from the projection and are reapplied only when they change. Entries that
 * a sync did not meet are removed at its end, together with their materials.
 */
#include "world/avatars/avatars.hpp"

#include "net/state.hpp"
#include "ui/text.hpp"
#include "world/objects/color.hpp"
#include "world/objects/shared_assets.hpp"

#include <engine/core/commands.hpp>
#include <engine/core/world.hpp>
#include <engine/render/components.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>
#include <vector>

namespace world::avatars {

namespace {

using engine::Color;
using engine::Handle;
using engine::StandardMaterial;

// The protocol stores x, y, z, w while the engine's constructor takes w first: the identity {0, 0,
// 0, 1} becomes Quat{1, 0, 0, 0}.
engine::Quat to_engine(const space_protocol::projection::Quat& q) { return engine::Quat{q[3], q[0], q[1], q[2]}; }

engine::Vec3 to_engine(const space_protocol::projection::Vec3& v) { return {v[0], v[1], v[2]}; }

StandardMaterial body_material(const std::string& color) {
    StandardMaterial m;
    m.base_color = objects::parse_color(color);
    m.perceptual_roughness = 0.7f;
    return m;
}

StandardMaterial head_material() {
    StandardMaterial m;
    m.base_color = Color::srgb(0.82f, 0.72f, 0.62f);
    m.perceptual_roughness = 0.8f;
    return m;
}

// Names come from other participants: cut and without controls, none can break its label into
// lines or make it long.
engine::TextLabel name_label(std::string_view name) {
    return engine::TextLabel{ui::shown_name(name), 22.0f, Color::linear(1.0f, 1.0f, 1.0f)};
}

// Nobody else uses a peer's materials, so they go with the avatar.
void free_material(engine::World& world, engine::Entity part) {
    // The material is found through the part itself, so this has to run while the part still
    // exists. A part without a material is passed over.
    const auto* m = world.try_get<engine::MeshMaterial3d>(part);
    auto* materials = world.try_resource_mut<engine::Assets<StandardMaterial>>();
    if (m && materials) materials->remove(m->material);
}

}  // namespace

// All four values fall linearly with the crouch. At 0.5 the body sits at 0.525 with a height scale
// of 0.825, the head at 1.2 and the label at 1.6; anything above 1 gives the same as 1.
CrouchLayout crouch_layout(float crouch) {
    const float c = crouch > 0.0f ? std::min(crouch, 1.0f) : 0.0f;  // NaN reads as standing
    return CrouchLayout{0.65f - 0.25f * c, 1.0f - 0.35f * c, 1.45f - 0.5f * c, 1.85f - 0.5f * c};
}

// Turns the forward vector (0, 0, -1) by the head and measures its angle on the ground. A head
// looking along -X gives atan2(1, 0), a quarter turn, which is the positive turn about +Y that
// takes -Z to -X.
float yaw_of(const space_protocol::projection::Quat& head) {
    const engine::Vec3 f = to_engine(head) * engine::Vec3{0.0f, 0.0f, -1.0f};
    return std::atan2(-f.x, -f.z);
}

void feed(Entry& entry, std::uint64_t version, double now, const EntityPose& pose) {
    if (version == entry.last_version) return;
    auto& samples = entry.buffer.samples;
    // Strictly later, so that sample times keep rising: a second pose within the same millisecond,
    // or one that comes after the clock stepped back, is left out.
    if (samples.empty() || samples.back().t < now) {
        samples.push_back({now, pose});
        while (samples.size() > max_samples) samples.pop_front();
    }
    entry.last_version = version;
}

EntityPose shown_pose(const PoseBuffer& buffer, double now, const EntityPose& latest) {
    return buffer.sample(now - delay_ms).value_or(latest);
}

double unix_now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0.0;
    return static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

void sync_avatars(engine::World& world) { sync_avatars_with(world, unix_now_ms); }

void sync_avatars_with(engine::World& world, const std::function<double()>& wall_ms) {
    const auto* state = world.try_resource<net::NetState>();
    const auto* store = world.try_resource<net::SpaceStore>();
    const auto* shared = world.try_resource<objects::SharedAssets>();
    // Without any one of these the sync does nothing at all, so avatars already drawn stay as they
    // are.
    if (!state || !store || !shared) return;
    auto& visuals = world.resource_mut<PeerVisuals>();
    auto& materials = world.resource_mut<engine::Assets<StandardMaterial>>();
    engine::Commands commands = world.commands();
    const auto server_now = [&] { return state->clock_offset_ms + wall_ms(); };

    // Each entry met below is stamped with this number, and an older stamp at the end means that
    // the peer has left. The count is raised first, so a real sync never has the number 0 of a
    // fresh entry.
    const std::uint64_t sync = ++visuals.syncs;
    for (const auto& [id, peer] : state->projected_world.peers) {
        if (state->entity_id && *state->entity_id == id) continue;

        // A peer that the replica does not hold is drawn with version 0 and a default pose.
        std::uint64_t version = 0;
        EntityPose pose;
        if (auto it = store->value.entities.find(id); it != store->value.entities.end()) {
            version = it->second.version;
            pose = space_protocol::projection::pose_from_entity(it->second);
        }

        auto found = visuals.entries.find(id);
        if (found == visuals.entries.end()) {
            const auto body_mat = materials.add(body_material(peer.color));
            const auto head_mat = materials.add(head_material());
            const CrouchLayout standing;
            Entry e;
            e.body = commands.spawn(engine::Transform::from_xyz(0.0f, standing.body_y, 0.0f),
                                    engine::Mesh3d{shared->capsule}, engine::MeshMaterial3d{body_mat}, PeerBody{});
            e.head = commands.spawn(engine::Transform::from_xyz(0.0f, standing.head_y, 0.0f),
                                    engine::Mesh3d{shared->sphere}, engine::MeshMaterial3d{head_mat}, PeerHead{});
            e.label = commands.spawn(engine::Transform::from_xyz(0.0f, standing.label_y, 0.0f), name_label(peer.name));
            e.root = commands.spawn(engine::Transform{to_engine(pose.position)}, engine::Visibility::Inherited,
                                    PeerVisual{});
            for (engine::Entity part : {e.body, e.head, e.label}) commands.set_parent(part, e.root);
            // The first pose is buffered here and its version taken with it; otherwise the next
            // sync would feed the same pose again under a later time.
            e.buffer.samples.push_back({server_now(), pose});
            e.label_text = peer.name;
            e.applied_color = peer.color;
            e.last_version = version;
            e.seen_in = sync;
            visuals.entries.emplace(id, std::move(e));
            // A new avatar has the standing layout and no turn for now; the branch below poses it
            // from the next sync on.
            continue;
        }

        Entry& e = found->second;
        e.seen_in = sync;
        // feed makes the same test itself; making it here saves a clock reading when nothing has
        // arrived.
        if (version != e.last_version) feed(e, version, server_now(), pose);
        const EntityPose shown = shown_pose(e.buffer, server_now(), pose);
        const float yaw = yaw_of(shown.head);
        const CrouchLayout at = crouch_layout(shown.crouch);
        const engine::Quat turn = engine::Quat::fromAxisAngle(engine::Vec3{0.0f, 1.0f, 0.0f}, yaw);
        commands.insert(e.root, engine::Transform{to_engine(shown.position), turn});
        commands.insert(e.body, engine::Transform{{0.0f, at.body_y, 0.0f}, {1, 0, 0, 0}, {1.0f, at.body_height, 1.0f}});
        // Relative to the turned root, so that the sphere's world orientation is the head's own.
        commands.insert(e.head, engine::Transform{{0.0f, at.head_y, 0.0f}, inverse(turn) * to_engine(shown.head)});
        commands.insert(e.label, engine::Transform::from_xyz(0.0f, at.label_y, 0.0f));

        if (peer.name != e.label_text) {
            commands.insert(e.label, name_label(peer.name));
            e.label_text = peer.name;
        }
        if (peer.color != e.applied_color) {
            // The old material is reached through the body's component, so it is removed before
            // that component is replaced. Otherwise each colour change would leave one behind in
            // the assets.
            if (const auto* old = world.try_get<engine::MeshMaterial3d>(e.body)) materials.remove(old->material);
            commands.insert(e.body, engine::MeshMaterial3d{materials.add(body_material(peer.color))});
            e.applied_color = peer.color;
        }
    }

    // Collected first, because erasing from the map inside the loop over it would invalidate the
    // loop's iterator.
    std::vector<std::string> gone;
    for (const auto& [id, e] : visuals.entries)
        if (e.seen_in != sync) gone.push_back(id);
    for (const std::string& id : gone) {
        // `e` refers into the map, so the erase comes last, after the materials and entities have
        // been reached through it.
        const Entry& e = visuals.entries.at(id);
        free_material(world, e.body);
        free_material(world, e.head);
        commands.despawn_recursive(e.root);
        visuals.entries.erase(id);
    }
}

}  // namespace world::avatars
