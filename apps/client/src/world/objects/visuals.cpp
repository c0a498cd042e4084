#include "world/objects/visuals.hpp"

#include "net/plugin.hpp"
#include "net/state.hpp"
#include "ui/text.hpp"
#include "world/local_player.hpp"
#include "world/objects/color.hpp"
#include "world/objects/shared_assets.hpp"

#include <engine/core/commands.hpp>
#include <engine/core/world.hpp>
#include <engine/math.hpp>
#include <engine/render/image_decode.hpp>

#include <chrono>
#include <cmath>
#include <optional>
#include <variant>
#include <vector>

namespace world::objects {

namespace {

using space_protocol::projection::FileCategory;
using space_protocol::projection::ObjectBase;
using space_protocol::projection::WorldObject;

constexpr std::size_t label_chars = 24;

engine::StandardMaterial lit(engine::Color color, float roughness) {
    engine::StandardMaterial m;
    m.base_color = color;
    m.perceptual_roughness = roughness;
    return m;
}

// Unlit, both faces, blended: pictures may carry transparency and are seen from behind as well.
engine::StandardMaterial flat(engine::Color color) {
    engine::StandardMaterial m;
    m.base_color = color;
    m.perceptual_roughness = 0.5f;
    m.unlit = true;
    m.double_sided = true;
    m.alpha_mode = engine::AlphaMode::Blend;
    return m;
}

// The label of a file or link object, none for the other kinds.
std::optional<std::string> label_of(const WorldObject& object) {
    if (const auto* file = std::get_if<WorldObject::File>(&object.value)) return label_text(file->name);
    if (const auto* link = std::get_if<WorldObject::Link>(&object.value)) return label_text(link->url);
    return std::nullopt;
}

// A visual's own material goes when the visual lets go of it; a picture's (the only ones with a
// texture) stays, shared by every visual of its content key for the rest of the run.
void free_own_material(engine::Assets<engine::StandardMaterial>& materials, engine::Handle<engine::StandardMaterial> h) {
    if (const auto* m = materials.get(h); m && !m->base_color_texture) materials.remove(h);
}

// The material on the mesh part of the visual whose root is `root`; null when there is none.
const engine::MeshMaterial3d* part_material(const engine::World& world, engine::Entity root) {
    const auto* visual = world.alive(root) ? world.try_get<ObjectVisual>(root) : nullptr;
    if (!visual || !world.alive(visual->mesh)) return nullptr;
    return world.try_get<engine::MeshMaterial3d>(visual->mesh);
}

// Gives `material` to the mesh part of the visual of `id` unless it carries it already; the one
// it replaces goes. False while there is no such visual yet.
bool put_material(engine::World& world, const std::string& id, engine::Handle<engine::StandardMaterial> material) {
    const auto& roots = world.resource<ObjectVisuals>().roots;
    const auto root = roots.find(id);
    if (root == roots.end()) return false;
    const auto* current = part_material(world, root->second);
    if (!current) return false;
    if (current->material != material) {
        free_own_material(world.resource_mut<engine::Assets<engine::StandardMaterial>>(), current->material);
        world.get_mut<engine::MeshMaterial3d>(world.get<ObjectVisual>(root->second).mesh).material = material;
    }
    return true;
}

}  // namespace

engine::Transform object_transform(const ObjectBase& base) {
    engine::Transform t;
    t.translation = {base.position[0], base.position[1], base.position[2]};
    t.rotation = engine::from_euler_yxz(base.yaw, base.pitch);
    const float s = std::isnan(base.scale) ? 0.01f : std::max(base.scale, 0.01f);
    t.scale = {s, s, s};
    return t;
}

Panel panel_of(const WorldObject& object) {
    Panel panel;
    float w = 0.9f, h = 1.2f, d = 0.06f;
    if (const auto* image = std::get_if<WorldObject::Image>(&object.value)) {
        panel.mesh = PanelMesh::Plane;
        w = image->width;
        h = image->height;
        // The unit plane faces +Y; a quarter turn about X stands it up facing +Z.
        panel.local.rotation = engine::Quat{0.7071068f, 0.7071068f, 0.0f, 0.0f};
        panel.local.scale = {w, 1.0f, h};
    } else {
        if (const auto* box = std::get_if<WorldObject::Box>(&object.value)) w = h = d = box->size;
        panel.local.scale = {w, h, d};
    }
    panel.local.translation = {0.0f, h / 2.0f, 0.0f};
    panel.height = h;
    return panel;
}

engine::StandardMaterial initial_material(const WorldObject& object) {
    return std::visit(
        [](const auto& o) -> engine::StandardMaterial {
            using T = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<T, WorldObject::Image>) {
                return flat(engine::Color::srgb(0.45f, 0.45f, 0.45f));
            } else if constexpr (std::is_same_v<T, WorldObject::File>) {
                switch (o.category) {
                    case FileCategory::Audio: return lit(engine::Color::srgb(0.45f, 0.32f, 0.55f), 0.65f);
                    case FileCategory::Video: return lit(engine::Color::srgb(0.55f, 0.34f, 0.28f), 0.65f);
                    case FileCategory::Other: break;
                }
                return lit(engine::Color::srgb(0.30f, 0.38f, 0.46f), 0.65f);
            } else if constexpr (std::is_same_v<T, WorldObject::Box>) {
                return lit(parse_color(o.color), 0.8f);
            } else {
                return lit(engine::Color::srgb(0.20f, 0.38f, 0.58f), 0.6f);
            }
        },
        object.value);
}

engine::StandardMaterial picture_material(engine::Handle<engine::Image> picture) {
    engine::StandardMaterial m = flat(engine::Color::linear(1, 1, 1));
    m.base_color_texture = picture;
    return m;
}

std::string label_text(std::string_view text) { return ui::first_characters(ui::without_controls(text), label_chars); }

namespace {

// Brings the visual of one id in line with its projected object: built when new, moved unless
// carried, removed when the object is gone.
struct ObjectSync {
    const engine::World& world;
    const std::unordered_map<std::string, WorldObject>& objects;
    const std::optional<std::string>& held;
    const SharedAssets& shared;
    ObjectVisuals& visuals;
    engine::Assets<engine::StandardMaterial>& materials;
    engine::Commands& commands;

    // The visual and its GPU objects go: the root with its children, and its own material.
    void remove(engine::Entity root) {
        if (const auto* m = part_material(world, root)) free_own_material(materials, m->material);
        commands.despawn_recursive(root);
    }

    void present(const std::string& id, const WorldObject& object) {
        if (auto it = visuals.roots.find(id); it != visuals.roots.end()) {
            // The carried object's transform belongs to the interaction system.
            if (!(held && *held == id)) commands.insert(it->second, object_transform(object.base()));
            return;
        }
        const Panel panel = panel_of(object);
        const auto material = materials.add(initial_material(object));
        const auto mesh_handle = panel.mesh == PanelMesh::Plane ? shared.plane : shared.cuboid;
        engine::Entity mesh = commands.spawn(panel.local, engine::Mesh3d{mesh_handle}, engine::MeshMaterial3d{material});
        std::optional<engine::Entity> label;
        if (auto text = label_of(object))
            label = commands.spawn(engine::Transform::from_xyz(0.0f, panel.height + 0.12f, 0.04f),
                                   engine::TextLabel{std::move(*text), 22.0f, engine::Color::linear(1, 1, 1)});
        engine::Entity root = commands.spawn(object_transform(object.base()), engine::Visibility::Inherited,
                                             ObjectVisual{id, mesh});
        commands.set_parent(mesh, root);
        if (label) commands.set_parent(*label, root);
        visuals.roots[id] = root;
    }

    void one(const std::string& id) {
        if (auto it = objects.find(id); it != objects.end()) {
            present(id, it->second);
        } else if (auto root = visuals.roots.find(id); root != visuals.roots.end()) {
            remove(root->second);
            visuals.roots.erase(root);
        }
    }

    void all() {
        for (const auto& [id, object] : objects) present(id, object);
        if (visuals.roots.size() == objects.size()) return;  // every root has its object
        for (auto it = visuals.roots.begin(); it != visuals.roots.end();) {
            if (objects.contains(it->first)) {
                ++it;
                continue;
            }
            remove(it->second);
            it = visuals.roots.erase(it);
        }
    }
};

}  // namespace

void sync_objects(engine::World& world) {
    const auto& objects = world.resource<net::NetState>().projected_world.objects;
    const auto& held = world.resource<LocalPlayer>().held;
    auto& visuals = world.resource_mut<ObjectVisuals>();
    auto commands = world.commands();
    ObjectSync sync{world, objects, held, world.resource<SharedAssets>(), visuals,
                    world.resource_mut<engine::Assets<engine::StandardMaterial>>(), commands};

    // Without a change record (nothing but the projection's updates keeps one) every object is
    // visited, as it is when the record has moved past what this system saw.
    const auto* changes = world.try_resource<net::ProjectionChanges>();
    const auto changed = changes ? changes->since(visuals.changes_seen) : std::nullopt;
    if (changed) {
        for (const std::string& id : *changed) sync.one(id);
        // A carried object dropped since: its place comes from the projection again.
        if (visuals.held && visuals.held != held) sync.one(*visuals.held);
    } else {
        sync.all();
    }
    if (changes) visuals.changes_seen = changes->end();
    visuals.held = held;
}

void load_images(engine::World& world) {
    // Finished decodes first, so that this frame's pass below hands out their materials.
    auto& decodes = world.init_resource<ImageDecodes>();
    for (auto it = decodes.running.begin(); it != decodes.running.end();) {
        if (it->second.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            ++it;
            continue;
        }
        auto picture = it->second.get();
        // Not a picture, or too large to draw: the placeholder stays.
        if (picture) {
            const auto texture = world.resource_mut<engine::Assets<engine::Image>>().add(std::move(*picture));
            const auto material = world.resource_mut<engine::Assets<engine::StandardMaterial>>().add(picture_material(texture));
            world.resource_mut<ImageMaterials>().materials[it->first] = material;
        }
        it = decodes.running.erase(it);
    }

    const auto& objects = world.resource<net::NetState>().projected_world.objects;
    auto& images = world.resource_mut<ImageMaterials>();

    enum class Left { Nothing, Bytes, Work };
    // What one object still needs after this frame's step for it.
    auto visit = [&](const std::string& id) {
        const auto it = objects.find(id);
        const auto* image = it == objects.end() ? nullptr : std::get_if<WorldObject::Image>(&it->second.value);
        if (!image || image->cid.empty()) return Left::Nothing;
        const std::string& cid = image->cid;
        if (images.processed.contains(cid)) {
            if (auto m = images.materials.find(cid); m != images.materials.end())
                return put_material(world, id, m->second) ? Left::Nothing : Left::Work;
            return decodes.running.contains(cid) ? Left::Work : Left::Nothing;  // decoding, or no picture
        }
        const auto& cache = world.resource<net::ContentCache>().bytes;
        const auto bytes = cache.find(cid);
        if (bytes == cache.end()) {
            if (world.resource_mut<net::ContentCache>().requested.insert(cid).second)
                if (auto* content = world.try_resource_mut<net::ContentService>()) content->value.fetch(cid);
            return Left::Bytes;
        }
        if (decodes.running.size() >= ImageDecodes::max_running) return Left::Work;  // a later frame starts it
        images.processed.insert(cid);
        // The task gets its own copy: the cache's entry may be replaced while it runs.
        decodes.running.emplace(cid, std::async(std::launch::async, [data = bytes->second] {
                                    auto picture = engine::decode_image(data);
                                    if (picture) *picture = engine::scaled_to_fit(std::move(*picture));
                                    return picture;
                                }));
        return Left::Work;
    };

    const auto step = [&](const std::string& id) {
        const Left left = visit(id);
        if (left == Left::Work) images.waiting.insert(id);
        else if (!images.waiting.empty()) images.waiting.erase(id);
        if (left == Left::Bytes) images.awaiting_bytes.insert(id);
        else if (!images.awaiting_bytes.empty()) images.awaiting_bytes.erase(id);
    };

    // This frame's ids: what the projection changed (every object when that is not known), then
    // the unfinished ones and those without bytes once the cache has grown, as they were before
    // the changed ones were visited. Only the last two are copied: the steps edit their sets.
    std::vector<std::string> unfinished(images.waiting.begin(), images.waiting.end());
    const auto* cache = world.try_resource<net::ContentCache>();
    if (const std::size_t cached = cache ? cache->bytes.size() : 0; cached != images.cache_seen) {
        images.cache_seen = cached;
        unfinished.insert(unfinished.end(), images.awaiting_bytes.begin(), images.awaiting_bytes.end());
    }
    const auto* changes = world.try_resource<net::ProjectionChanges>();
    if (const auto changed = changes ? changes->since(images.changes_seen) : std::nullopt) {
        for (const std::string& id : *changed) step(id);
    } else {
        for (const auto& [id, object] : objects) step(id);
    }
    if (changes) images.changes_seen = changes->end();
    for (const std::string& id : unfinished) step(id);
}

}  // namespace world::objects
