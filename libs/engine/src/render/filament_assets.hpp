#pragma once

// The frame's assets on the GPU: meshes as vertex and index buffers, images as textures (or, for
// render targets, a colour and a depth texture with their target), standard materials as
// instances of their variant. Each is uploaded when its asset first shows up or changes, and
// destroyed when the asset goes; what draws with a mesh or an instance is told first.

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
#include <unordered_map>
#include <vector>

#include "engine/render/frame.hpp"
#include "render/filament_handle.hpp"
#include "render/filament_materials.hpp"

namespace engine {

// The buffer descriptors take ownership of a malloc'd copy that the driver frees after upload.
template <class T>
filament::backend::BufferDescriptor copy_to_gpu(const std::vector<T>& data) {
    std::size_t size = data.size() * sizeof(T);
    void* copy = std::malloc(size ? size : 1);
    if (size) std::memcpy(copy, data.data(), size);
    return {copy, size, [](void* buffer, std::size_t, void*) { std::free(buffer); }};
}

struct GpuMesh {
    Owned<filament::VertexBuffer> vb;
    Owned<filament::IndexBuffer> ib;
    std::uint32_t count = 0;
    filament::Box box;
    std::uint64_t version = 0;
};

struct GpuImage {
    Owned<filament::Texture> texture;
    Owned<filament::Texture> depth;
    Owned<filament::RenderTarget> target;
    std::uint64_t version = 0;
};

// Replaces what `gpu` holds with the mesh as lit geometry (positions, tangent frames, UVs); it
// stays empty for a mesh without a whole triangle. Indices past the vertices are dropped.
void upload_mesh(filament::Engine& engine, GpuMesh& gpu, const Mesh& mesh);
// Replaces what `gpu` holds with the image; it stays empty for a picture past the GPU's limit.
void upload_image(filament::Engine& engine, GpuImage& gpu, const Image& image);

class GpuAssets {
public:
    // Told before a mesh or a material instance is destroyed, so that its users can go first.
    struct Users {
        std::function<void(std::uint32_t mesh)> mesh_going;
        std::function<void(filament::MaterialInstance*)> material_going;
    };

    GpuAssets(filament::Engine& engine, const MaterialKinds& kinds) : engine_(engine), kinds_(kinds) {}

    void sync(const FrameScene& scene, const Users& users);

    // Null when the asset is absent (or, for a mesh, has no geometry).
    const GpuMesh* mesh(std::uint32_t id) const;
    filament::MaterialInstance* material(std::uint32_t id) const;
    filament::RenderTarget* render_target(std::uint32_t id) const;

private:
    struct GpuMaterial {
        Owned<filament::MaterialInstance> mi;
        filament::Material* kind = nullptr;  // the variant `mi` is an instance of
        std::uint64_t version = 0;
    };
    // Sets the material's parameters; a change of variant makes a new instance and hands back the
    // one it replaces.
    Owned<filament::MaterialInstance> apply(GpuMaterial& gpu, const StandardMaterial& m, const Assets<Image>* images);

    filament::Engine& engine_;
    const MaterialKinds& kinds_;
    // Destroyed from the bottom up: the instances, the buffers, then the textures they sampled.
    std::unordered_map<std::uint32_t, GpuImage> images_;
    std::unordered_map<std::uint32_t, GpuMesh> meshes_;
    std::unordered_map<std::uint32_t, GpuMaterial> materials_;
    std::uint64_t mesh_revision_ = UINT64_MAX - 1, material_revision_ = UINT64_MAX - 1, image_revision_ = UINT64_MAX - 1;
};

}  // namespace engine
