/*
 * Gathers what the renderer needs from the world into one FrameScene: asset tables, draw items,
 * VRM models, labels, cameras and lights. Each query filters out what cannot be drawn, and
 * `WorldMatrices` supplies the placement, shared by all the queries of the call. The result holds
 * pointers into the world's resources, so it is good only while those stay in place.
 */
#include "engine/render/frame.hpp"

#include <algorithm>
#include <vector>

#include "engine/assets/asset_server.hpp"
#include "engine/assets/vrm.hpp"
#include "engine/core/hierarchy.hpp"
#include "engine/core/world.hpp"
#include "engine/ui.hpp"

namespace engine {

namespace {

// The nearest explicit Visibility up the parent chain decides; none at all means visible.
bool effectively_visible(const World& world, Entity entity) {
    // A value that is neither Hidden nor Visible passes the question on to the parent. So an
    // entity marked Visible shows even under a Hidden parent, and a dead parent ends the walk.
    for (Entity e = entity; world.alive(e);) {
        if (const Visibility* v = world.try_get<Visibility>(e)) {
            if (*v == Visibility::Hidden) return false;
            if (*v == Visibility::Visible) return true;
        }
        const Parent* p = world.try_get<Parent>(e);
        if (!p) break;
        e = p->entity;
    }
    return true;
}

// Without a RenderLayers component the entity is in the lowest layer only.
std::uint8_t layers_of(const World& world, Entity e) {
    const RenderLayers* l = world.try_get<RenderLayers>(e);
    return l ? l->mask : std::uint8_t{1};
}

// World matrices of one frame, each entity's computed once however many children share it.
// Slots are by entity index; a slot holds the generation it was computed for.
class WorldMatrices {
public:
    // Made for one extraction: a cached matrix is not refreshed when a Transform changes later.
    explicit WorldMatrices(const World& world) : world_(world) {}

    // Multiplies the parent's world matrix by the local one, recursing up to the root or to a
    // parent that is no longer alive. In an empty table index 0 makes 64 slots, index 64 then
    // makes 128, and a jump to index 500 makes 564.
    Mat4 of(Entity e) {
        // Doubling: entities come mostly in ascending index order, and growing by a fixed step
        // copied the whole table again every few dozen of them.
        if (e.index >= slots_.size()) slots_.resize(std::max(std::size_t{e.index} + 64, slots_.size() * 2));
        Slot& slot = slots_[e.index];
        // Indices are reused, so a slot filled for an earlier entity with the same index must not
        // match; the generation tells them apart.
        if (slot.filled && slot.generation == e.generation) return slot.matrix;
        Mat4 local;
        if (const Transform* t = world_.try_get<Transform>(e)) local = t->matrix();
        const Parent* p = world_.try_get<Parent>(e);
        // Parent links never form cycles (set_parent refuses them), so the recursion ends.
        Mat4 m = p && world_.alive(p->entity) ? of(p->entity) * local : local;
        slots_[e.index] = Slot{m, e.generation, true};  // `slot` may have moved in the recursion
        return m;
    }

private:
    struct Slot {
        Mat4 matrix;
        std::uint32_t generation = 0;
        // Tells an untouched slot from one computed for generation 0.
        bool filled = false;
    };
    const World& world_;
    std::vector<Slot> slots_;
};

}  // namespace

// Needs the world mutable because the VRM report is handed on for writing. Resources the world
// lacks leave their pointers null, and the parts that depend on them stay empty.
FrameScene extract_frame(World& world) {
    FrameScene scene;
    WorldMatrices matrices(world);
    scene.meshes = world.try_resource<Assets<Mesh>>();
    scene.materials = world.try_resource<Assets<StandardMaterial>>();
    scene.images = world.try_resource<Assets<Image>>();
    scene.lines = world.try_resource<Lines>();
    if (const Assets<Font>* fonts = world.try_resource<Assets<Font>>(); fonts && fonts->contains(default_font())) {
        scene.label_font = &fonts->get(default_font())->bytes;
        scene.label_font_version = fonts->version(default_font());
    }
    if (const AmbientLight* a = world.try_resource<AmbientLight>()) scene.ambient = *a;

    if (scene.meshes && scene.materials)
        for (auto [e, mesh, material] : world.query<const Mesh3d, const MeshMaterial3d>()) {
            // A handle may name an asset that is not in its table; such entities are left out
            // until it is.
            if (!scene.meshes->contains(mesh.mesh) || !scene.materials->contains(material.material)) continue;
            if (!world.has<Transform>(e) || !effectively_visible(world, e)) continue;
            scene.draws.push_back({e, matrices.of(e), mesh.mesh, material.material, layers_of(world, e)});
        }

    scene.vrm_report = world.try_resource_mut<VrmReport>();
    if (const AssetServer* server = world.try_resource<AssetServer>(); server && scene.vrm_report)
        for (auto [e, instance] : world.query<const VrmInstance>()) {
            // The model is fetched from the server below, so it has to be loaded first.
            if (server->load_state(instance.model) != LoadState::Loaded) continue;
            if (!world.has<Transform>(e) || !effectively_visible(world, e)) continue;
            scene.vrms.push_back({e, matrices.of(e), instance.model.id, server->get(instance.model), layers_of(world, e)});
        }

    for (auto [e, label] : world.query<const TextLabel>()) {
        if (!world.has<Transform>(e) || !effectively_visible(world, e)) continue;
        scene.labels.push_back({e, matrices.of(e), &label, layers_of(world, e)});
    }

    for (auto [e, camera, transform] : world.query<const Camera, const Transform>()) {
        (void)transform;
        if (!camera.active) continue;
        // `Cameras::sync` reads the target's size from the image table, so a camera whose image is
        // absent must not get in.
        if (camera.target && !(scene.images && scene.images->contains(*camera.target))) continue;
        scene.cameras.push_back({e, matrices.of(e), camera});
    }
    // Lower orders draw first and later window views blend over them. Equal orders fall back to
    // the entity index, so the sequence does not depend on the query: orders 1, 0, 0 on entities
    // 2, 7, 4 give 4, 7, 2.
    std::stable_sort(scene.cameras.begin(), scene.cameras.end(), [](const CameraItem& a, const CameraItem& b) {
        if (a.camera.order != b.camera.order) return a.camera.order < b.camera.order;
        return a.entity.index < b.entity.index;
    });

    for (auto [e, light, transform] : world.query<const DirectionalLight, const Transform>()) {
        (void)transform;
        Mat4 m = matrices.of(e);
        // A light shines along its local -Z. The 0 in w keeps the translation out, and normalizing
        // takes out the scale.
        Vec3 dir = normalize((m * Vec4{0, 0, -1, 0}).xyz);
        scene.lights.push_back({e, dir, light});
    }
    return scene;
}

}  // namespace engine
