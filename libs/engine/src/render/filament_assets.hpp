#pragma once

// The frame's assets on the GPU: meshes as vertex and index buffers, images as textures (or, for
// render targets, a colour and a depth texture with their target), and standard materials as
// instances of their variant. Images are uploaded when the asset first shows up or changes,
// meshes when something first draws with them after that; both are destroyed when the asset goes
// or changes (what draws with a mesh is told first). Material assets are only keyed by what they
// draw with: assets with equal parameters share one instance, made when a user first asks for it
// and destroyed by `collect` once no user is left. Everything made is charged to the renderer's
// handle budget; what does not fit is not made.

#include <filament/Box.h>
#include <filament/IndexBuffer.h>
#include <filament/MaterialInstance.h>
#include <filament/RenderTarget.h>
#include <filament/Texture.h>
#include <filament/VertexBuffer.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/render/frame.hpp"
#include "render/filament_handle.hpp"
#include "render/filament_materials.hpp"
#include "render/gpu_pools.hpp"

namespace engine {

// The buffer descriptors take ownership of a malloc'd copy that the driver frees after upload.
template <class T>
filament::backend::BufferDescriptor copy_to_gpu(const std::vector<T>& data) {
    std::size_t size = data.size() * sizeof(T);
    void* copy = std::malloc(size ? size : 1);
    if (size) std::memcpy(copy, data.data(), size);
    return {copy, size, [](void* buffer, std::size_t, void*) { std::free(buffer); }};
}

// Destroyed from the bottom up: the buffers, then their charge.
struct GpuMesh {
    PoolCharge charge;
    Owned<filament::VertexBuffer> vb;
    Owned<filament::IndexBuffer> ib;
    std::uint32_t count = 0;
    filament::Box box;
    std::uint64_t version = 0;
};

struct GpuImage {
    PoolCharge charge;
    Owned<filament::Texture> texture;
    Owned<filament::Texture> depth;
    Owned<filament::RenderTarget> target;
    std::uint64_t version = 0;
};

// Both return false only when what they would make does not fit `budget` (so a later try may
// succeed); `gpu` is empty then.
// Replaces what `gpu` holds with the mesh as lit geometry (positions, tangent frames, UVs); it
// stays empty for a mesh without a whole triangle. Indices past the vertices are dropped.
bool upload_mesh(filament::Engine& engine, PoolBudget& budget, GpuMesh& gpu, const Mesh& mesh);
// Replaces what `gpu` holds with the image; it stays empty for a picture past `max_texture_side`.
bool upload_image(filament::Engine& engine, PoolBudget& budget, GpuImage& gpu, const Image& image);

// What makes two standard materials draw alike; assets with equal keys share an instance.
struct InstanceKey {
    StandardMaterial material;
    filament::Material* kind = nullptr;  // its variant
    filament::Texture* base_color_map = nullptr;
    bool flip_v = false;
    friend bool operator==(const InstanceKey&, const InstanceKey&) = default;
};
struct InstanceKeyHash {
    std::size_t operator()(const InstanceKey& k) const;
};
// The key of `m` drawn with `base_color_map` (the white texture when null); `flip_v` for a map
// rendered with GL-style rows.
InstanceKey instance_key(const MaterialKinds& kinds, const StandardMaterial& m, filament::Texture* base_color_map,
                         bool flip_v);

// Destroyed from the bottom up: the instance, then its charge.
struct GpuInstance {
    PoolCharge charge;
    Owned<filament::MaterialInstance> mi;
};
using Instances = SharedObjects<InstanceKey, GpuInstance, InstanceKeyHash>;
using InstanceRef = Instances::Ref;

class GpuAssets {
public:
    // Told before a mesh is destroyed, so that its users can go first.
    struct Users {
        std::function<void(std::uint32_t mesh)> mesh_going;
    };
    // A material asset as the renderer knows it: the key of its instance, and a number that
    // changes whenever the key does.
    struct MaterialEntry {
        InstanceKey key;
        std::uint64_t serial = 0;
        std::uint64_t version = 0;
    };

    GpuAssets(filament::Engine& engine, const MaterialKinds& kinds, PoolBudget& budget)
        : engine_(engine), kinds_(kinds), budget_(budget) {}

    void sync(const FrameScene& scene, const Users& users);
    // Once this frame's users hold their instances: destroys the instances nobody uses, then the
    // textures of images that went (no instance samples them any more).
    void collect();

    // What drawing with the mesh would still take from the pools (nothing once it is uploaded);
    // none when it cannot be drawn: absent, or found without a whole triangle.
    std::optional<PoolUse> mesh_cost(std::uint32_t id) const;
    // The mesh on the GPU, uploaded at the first call; null when it cannot be drawn or its upload
    // does not fit the budget.
    const GpuMesh* mesh(std::uint32_t id);
    // Null when the asset is absent.
    const MaterialEntry* material(std::uint32_t id) const;
    filament::RenderTarget* render_target(std::uint32_t id) const;

    // The instance of `key`, made when there is none yet and it fits the budget; empty otherwise.
    InstanceRef instance(const InstanceKey& key);
    // What `instance(key)` would take from the pools.
    PoolUse instance_cost(const InstanceKey& key) const;
    PoolBudget& budget() { return budget_; }

    // The images whose pixels were uploaded since the last call, with the version uploaded: the
    // GPU holds them now, so their CPU copy may go.
    std::vector<std::pair<std::uint32_t, std::uint64_t>> take_uploaded() { return std::exchange(uploaded_, {}); }

private:
    InstanceKey key_of(const StandardMaterial& m) const;

    filament::Engine& engine_;
    const MaterialKinds& kinds_;
    PoolBudget& budget_;
    // Destroyed from the bottom up: the instances, the buffers, then the textures they sampled.
    std::unordered_map<std::uint32_t, GpuImage> images_;
    std::vector<GpuImage> retired_;  // replaced or gone, kept until no instance samples them
    struct MeshEntry {
        GpuMesh gpu;
        bool loaded = false;  // upload tried (an empty `gpu` then has no geometry)
        std::uint64_t version = 0;
    };
    std::unordered_map<std::uint32_t, MeshEntry> meshes_;
    const Assets<Mesh>* mesh_assets_ = nullptr;  // this frame's
    std::unordered_map<std::uint32_t, MaterialEntry> materials_;
    Instances instances_;
    std::vector<std::pair<std::uint32_t, std::uint64_t>> uploaded_;
    std::uint64_t serials_ = 0;
    std::uint64_t mesh_revision_ = UINT64_MAX - 1, material_revision_ = UINT64_MAX - 1, image_revision_ = UINT64_MAX - 1;
};

}  // namespace engine
