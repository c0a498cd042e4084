#pragma once
// The drawn side of the shared objects: one small entity tree per projected object, built once
// and moved every frame, and the pictures of image objects, fetched and decoded once per key.

#include <engine/core/entity.hpp>
#include <engine/render/assets.hpp>
#include <engine/render/components.hpp>
#include <engine/render/material.hpp>
#include <space_protocol/projection.hpp>

#include <expected>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace engine {
class World;
}

namespace world::objects {

// Resource: object id -> root entity of its visual, one entry per visual that exists.
struct ObjectVisuals {
    std::unordered_map<std::string, engine::Entity> roots;
    // How far the projection's change record has been followed, and the object carried then:
    // a frame only visits what changed since, unless the record cannot tell (then all).
    std::uint64_t changes_seen = 0;
    std::optional<std::string> held;
};

// On the root of every object visual.
struct ObjectVisual {
    std::string id;
    engine::Entity mesh;  // the child with the mesh and the material
};

// Resource: the textured material of every content key that decoded, and every key that was
// tried (a key in `processed` is never decoded again).
struct ImageMaterials {
    std::unordered_map<std::string, engine::Handle<engine::StandardMaterial>> materials;
    std::unordered_set<std::string> processed;
    // Image objects still to finish, so that a frame visits them and what the projection changed,
    // not every object: ids whose key's bytes have not arrived (visited again when the cache
    // grows), and ids waiting for a decode or their visual (visited every frame).
    std::unordered_set<std::string> awaiting_bytes;
    std::unordered_set<std::string> waiting;
    std::size_t cache_seen = 0;
    std::uint64_t changes_seen = 0;
};

// Resource: pictures being decoded away from the frame's thread, by content key. A picture may be
// as large as the decoder takes (8192 pixels a side, 256 MiB decoded), which takes it about half a
// second, and is then scaled down to what a texture may be: the frame must not wait for that, and
// two at a time bound the memory.
struct ImageDecodes {
    static constexpr std::size_t max_running = 2;
    std::unordered_map<std::string, std::future<std::expected<engine::Image, std::string>>> running;
};

// Where an object stands: its position, yaw then pitch, and its scale but never below 0.01.
engine::Transform object_transform(const space_protocol::projection::ObjectBase& base);

enum class PanelMesh { Cuboid, Plane };

// The mesh part of a visual: which shared mesh, and the local transform that gives it its size
// and stands it on the object's position facing +Z. `height` is the panel's h.
struct Panel {
    PanelMesh mesh = PanelMesh::Cuboid;
    engine::Transform local;
    float height = 0.0f;
};
Panel panel_of(const space_protocol::projection::WorldObject& object);

// The material a new visual starts with (an image's grey placeholder until its picture decodes).
engine::StandardMaterial initial_material(const space_protocol::projection::WorldObject& object);

// The material of a decoded picture.
engine::StandardMaterial picture_material(engine::Handle<engine::Image> picture);

// The first 24 characters of `text` without control characters (the text comes from other
// participants); invalid UTF-8 shows as U+FFFD.
std::string label_text(std::string_view text);

// The visuals follow the projection: built for new objects, moved (except the carried one),
// removed together with their own material for objects that are gone.
void sync_objects(engine::World& world);

// Pictures for image objects: asks the content service once per missing key, decodes arrived
// bytes once per key (in the background, so a picture shows a frame or more after its bytes;
// one larger than a texture may be is scaled down to fit) and puts the textured material on every
// visual of that key in place of its placeholder, which goes.
void load_images(engine::World& world);

}  // namespace world::objects
