#pragma once

// VRM avatars: glTF binaries (.glb) with the VRM 0.x ("VRM") or VRM 1.0 ("VRMC_vrm") extension,
// loaded through the asset server and drawn by the renderer with Filament's gltfio.
//
// A `VrmInstance` on an entity draws the model at that entity's transform, on its render layers,
// turned to face the entity's -Z (the way an avatar looks). Once the model is in the scene the
// entity gets `VrmReady`. A model that gltfio refuses after all is marked failed in the asset
// server. Skins stand in their rest pose; morph targets are dropped from primitives that have
// more than Filament draws (four), so such models show no expressions.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "engine/core/entity.hpp"
#include "engine/render/assets.hpp"

namespace engine {

class App;
class World;

enum class VrmVersion : std::uint8_t { V0, V1 };

// A checked model, ready for gltfio: the container and every index, range and count in its JSON
// were verified, and the JSON rewritten (morph targets dropped where needed, toon materials drawn
// from their base colour).
struct VrmModel {
    VrmVersion version = VrmVersion::V0;
    std::vector<std::uint8_t> glb;
    std::size_t primitives = 0;
    std::size_t morphless_primitives = 0;  // primitives whose morph targets were dropped
    // What the GPU copy holds besides a buffer, an instance and a renderable per primitive: the
    // vertex attributes of every primitive, its kept morph targets' included (a buffer each), and
    // the textures.
    std::size_t attribute_buffers = 0;
    std::size_t textures = 0;
};

// Limits on what a model may hold; files beyond them fail to load.
struct VrmLimits {
    std::size_t max_file_bytes = 64u << 20;
    std::size_t max_json_bytes = 8u << 20;
    std::size_t max_json_depth = 64;
    std::size_t max_items = 65536;       // in any one top-level array (nodes, accessors, ...)
    std::size_t max_primitives = 4096;   // over all meshes
    std::size_t max_vertices = 1u << 22; // in one accessor
    std::size_t max_joints = 255;        // per skin: Filament's bone limit
    std::size_t max_morph_targets = 4;   // per primitive kept for drawing
    std::uint32_t max_texture_side = 4096;
};

// Checks and prepares a .vrm file; the error names the first fault found.
std::expected<VrmModel, std::string> parse_vrm(std::span<const std::uint8_t> bytes, const VrmLimits& limits = {});

// Component: draw this model here.
struct VrmInstance {
    Handle<VrmModel> model;
};

// Marker: the entity's model is in the scene.
struct VrmReady {};

// Resource: what the renderer found out in the frame it drew; `apply_vrm_reports` takes it in.
struct VrmReport {
    std::vector<Entity> ready;
    std::vector<std::pair<std::uint32_t, std::string>> failed;  // model id, reason
};

// Registers the ".vrm" loader with the asset server (inserting one if absent) and adds
// `apply_vrm_reports`, which marks ready entities and failed models at the start of each frame.
struct VrmLoaderPlugin {
    VrmLimits limits;
    void build(App& app);
};

void apply_vrm_reports(World& world);

}  // namespace engine
