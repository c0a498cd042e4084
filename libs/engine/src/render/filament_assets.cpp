/*
 * Keeps GPU copies of images, meshes and materials in step with the frame's asset stores. sync()
 * handles images first and materials last, because a material instance binds textures that must
 * already be uploaded. mirror() compares a store's revision and then each asset's version, so an
 * unchanged store costs one comparison. UINT64_MAX in material_revision_ is the marker by which a
 * changed or lost image makes every material bind its texture again. The renderer's other parts
 * look up the results by asset id and get null for what isn't there.
 */
#include "render/filament_assets.hpp"

#include <math/norm.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace engine {

namespace fl = filament;
using namespace filament::math;

namespace {

// What every OpenGL 4.1 implementation supports (llvmpipe: 16384).
constexpr std::uint32_t max_texture_size = 8192;

// Builds an orthonormal frame around the normal and packs it as a quaternion in four signed 16-bit
// values. A zero normal cannot be normalised, so it becomes straight up. For n = (0, 0, 1), t is
// (1, 0, 0) and b is (0, 1, 0).
short4 tangent_frame(float3 n) {
    n = length(n) > 0 ? normalize(n) : float3{0, 1, 0};
    // A nearly vertical normal is crossed with the x axis instead, since its cross product with
    // the y axis is close to zero and has no usable direction.
    float3 t = std::abs(n.y) < 0.999f ? cross(float3{0, 1, 0}, n) : cross(float3{1, 0, 0}, n);
    t = normalize(t);
    float3 b = cross(n, t);
    quatf q = mat3f::packTangentFrame(mat3f{t, b, n});
    return packSnorm16(q.xyzw);
}

// Mirrors one kind of asset when its revision moved: `gone(id, gpu)` before the GPU copy of an
// asset that went is dropped, `update(id, gpu, asset)` for a new or changed one (`all`: every one).
template <class A, class Gpu, class Gone, class Update>
void mirror(const Assets<A>* assets, std::uint64_t& revision, std::unordered_map<std::uint32_t, Gpu>& gpus, bool all,
            Gone gone, Update update) {
    // A null store leaves the GPU copies and the revision untouched. `all` matters only past this
    // check, so a caller that sets it must also make the revision differ.
    if (!assets || assets->revision() == revision) return;
    revision = assets->revision();
    // Walking the ids rather than the map finds new assets as well as vanished ones, and lets
    // entries be erased on the way.
    for (std::uint32_t id = 0; id < assets->capacity(); ++id) {
        Handle<A> h{id};
        const A* asset = assets->get(h);
        auto it = gpus.find(id);
        if (!asset) {
            if (it != gpus.end()) {
                gone(id, it->second);
                gpus.erase(it);
            }
            continue;
        }
        std::uint64_t v = assets->version(h);
        if (it != gpus.end() && it->second.version == v && !all) continue;
        Gpu& gpu = gpus[id];
        update(id, gpu, *asset);
        // Recorded even when the upload left the entry empty, so an asset that cannot be drawn
        // isn't tried again until its version changes.
        gpu.version = v;
    }
}

}  // namespace

void upload_mesh(fl::Engine& engine, GpuMesh& gpu, const Mesh& mesh) {
    // Emptied first, so that each early return below leaves no vertex buffer, which mesh() reports
    // as null.
    gpu.vb.reset();
    gpu.ib.reset();
    gpu.count = 0;
    const std::size_t n = mesh.positions.size();
    if (n == 0 || mesh.indices.empty()) return;
    std::vector<short4> tangents(n);
    std::vector<float2> uvs(n, float2{0, 0});
    for (std::size_t i = 0; i < n; ++i) {
        // Normals and UVs may be fewer than the positions: the vertices left over get an upward
        // normal and UV (0, 0).
        tangents[i] = tangent_frame(i < mesh.normals.size() ? mesh.normals[i] : float3{0, 1, 0});
        if (i < mesh.uvs.size()) uvs[i] = mesh.uvs[i];
    }
    // Indices past the vertex count would read out of bounds on the GPU: drop those triangles.
    std::vector<std::uint32_t> indices;
    indices.reserve(mesh.indices.size());
    // With 7 indices, i takes 0 and 3 and the last index is ignored. With 4 vertices, the triangle
    // 0, 1, 4 is dropped because 4 is not below n.
    for (std::size_t i = 0; i + 2 < mesh.indices.size(); i += 3)
        if (mesh.indices[i] < n && mesh.indices[i + 1] < n && mesh.indices[i + 2] < n)
            indices.insert(indices.end(), {mesh.indices[i], mesh.indices[i + 1], mesh.indices[i + 2]});
    if (indices.empty()) return;
    // The box starts from a real vertex, not from the origin, which would stretch it for a mesh
    // that lies elsewhere. Corners (0, 0, 0) and (2, 4, 6) give centre and half extent (1, 2, 3).
    float3 lo = mesh.positions[0], hi = mesh.positions[0];
    for (float3 p : mesh.positions) {
        lo = min(lo, p);
        hi = max(hi, p);
    }
    gpu.box = fl::Box().set(lo, hi);
    gpu.vb = Owned(engine, fl::VertexBuffer::Builder()
                               .vertexCount(std::uint32_t(n))
                               .bufferCount(3)
                               .attribute(fl::VertexAttribute::POSITION, 0, fl::VertexBuffer::AttributeType::FLOAT3)
                               .attribute(fl::VertexAttribute::TANGENTS, 1, fl::VertexBuffer::AttributeType::SHORT4)
                               .normalized(fl::VertexAttribute::TANGENTS)
                               .attribute(fl::VertexAttribute::UV0, 2, fl::VertexBuffer::AttributeType::FLOAT2)
                               .build(engine));
    gpu.vb->setBufferAt(engine, 0, copy_to_gpu(mesh.positions));
    gpu.vb->setBufferAt(engine, 1, copy_to_gpu(tangents));
    gpu.vb->setBufferAt(engine, 2, copy_to_gpu(uvs));
    gpu.ib = Owned(engine, fl::IndexBuffer::Builder().indexCount(std::uint32_t(indices.size()))
                               .bufferType(fl::IndexBuffer::IndexType::UINT).build(engine));
    gpu.ib->setBuffer(engine, copy_to_gpu(indices));
    gpu.count = std::uint32_t(indices.size());
}

void upload_image(fl::Engine& engine, GpuImage& gpu, const Image& image) {
    // The target goes before the textures attached to it.
    gpu.target.reset();
    gpu.texture.reset();
    gpu.depth.reset();
    // Filament panics on a texture past the GPU's limit; such a picture draws as plain white.
    if (image.width == 0 || image.height == 0 || image.width > max_texture_size || image.height > max_texture_size)
        return;
    if (image.render_target) {
        // Sampled by other views: linear half floats, without tone mapping baked in.
        gpu.texture = Owned(engine, fl::Texture::Builder().width(image.width).height(image.height).levels(1)
                                        .format(fl::Texture::InternalFormat::RGBA16F)
                                        .usage(fl::Texture::Usage::COLOR_ATTACHMENT | fl::Texture::Usage::SAMPLEABLE)
                                        .build(engine));
        gpu.depth = Owned(engine, fl::Texture::Builder().width(image.width).height(image.height).levels(1)
                                      .format(fl::Texture::InternalFormat::DEPTH24)
                                      .usage(fl::Texture::Usage::DEPTH_ATTACHMENT).build(engine));
        // Only this branch sets `target`, so apply() also uses it to tell a render target from a
        // plain picture.
        gpu.target = Owned(engine, fl::RenderTarget::Builder()
                                       .texture(fl::RenderTarget::AttachmentPoint::COLOR, gpu.texture.get())
                                       .texture(fl::RenderTarget::AttachmentPoint::DEPTH, gpu.depth.get())
                                       .build(engine));
        return;
    }
    gpu.texture = Owned(engine, fl::Texture::Builder().width(image.width).height(image.height).levels(1)
                                    .format(image.srgb ? fl::Texture::InternalFormat::SRGB8_A8
                                                       : fl::Texture::InternalFormat::RGBA8)
                                    .sampler(fl::Texture::Sampler::SAMPLER_2D).build(engine));
    const std::size_t size = std::size_t(image.width) * image.height * 4;
    // Zeroed because `rgba` may be shorter than the size claims: a 2x2 image needs 16 bytes, and
    // with 12 given its last pixel stays transparent black. Bytes beyond the size are cut off by
    // the min below.
    auto* pixels = static_cast<std::uint8_t*>(std::calloc(size, 1));
    std::memcpy(pixels, image.rgba.data(), std::min(size, image.rgba.size()));
    gpu.texture->setImage(engine, 0,
                          fl::Texture::PixelBufferDescriptor(pixels, size, fl::Texture::Format::RGBA,
                                                             fl::Texture::Type::UBYTE,
                                                             [](void* b, std::size_t, void*) { std::free(b); }));
}

Owned<fl::MaterialInstance> GpuAssets::apply(GpuMaterial& gpu, const StandardMaterial& m, const Assets<Image>* images) {
    // The old instance is handed back alive, so that sync() can warn its users before it is
    // destroyed. It is empty on the first call for a material and whenever the variant stays the
    // same.
    Owned<fl::MaterialInstance> replaced;
    fl::Material* kind = kinds_.kind(m);
    if (gpu.kind != kind) {
        replaced = std::move(gpu.mi);
        gpu.mi = Owned(engine_, kind->createInstance());
        gpu.kind = kind;
    }
    fl::Texture* texture = kinds_.white();
    bool flip = false;
    // White stands in for a texture that is unset, gone from the store, or left empty by
    // upload_image().
    if (m.base_color_texture && images && images->contains(*m.base_color_texture)) {
        auto it = images_.find(m.base_color_texture->id);
        if (it != images_.end() && it->second.texture) {
            texture = it->second.texture.get();
            flip = bool(it->second.target);
        }
    }
    set_standard_parameters(*gpu.mi, m, texture, flip);
    return replaced;
}

void GpuAssets::sync(const FrameScene& scene, const Users& users) {
    mirror(scene.images, image_revision_, images_, false,
           [&](std::uint32_t, GpuImage&) {
               material_revision_ = UINT64_MAX;  // rebind the materials that sampled it
           },
           [&](std::uint32_t, GpuImage& gpu, const Image& image) {
               upload_image(engine_, gpu, image);
               material_revision_ = UINT64_MAX;
           });
    mirror(scene.meshes, mesh_revision_, meshes_, false,
           [&](std::uint32_t id, GpuMesh&) { users.mesh_going(id); },
           [&](std::uint32_t id, GpuMesh& gpu, const Mesh& mesh) {
               users.mesh_going(id);
               upload_mesh(engine_, gpu, mesh);
           });
    // Read before mirror() overwrites the marker with the store's real revision.
    const bool rebind_all = material_revision_ == UINT64_MAX;
    mirror(scene.materials, material_revision_, materials_, rebind_all,
           [&](std::uint32_t, GpuMaterial& gpu) { users.material_going(gpu.mi.get()); },
           [&](std::uint32_t, GpuMaterial& gpu, const StandardMaterial& m) {
               if (Owned<fl::MaterialInstance> replaced = apply(gpu, m, scene.images))
                   users.material_going(replaced.get());
           });
}

// The pointer survives the adding of other meshes, as the map doesn't move its elements, but not
// the loss of this one.
const GpuMesh* GpuAssets::mesh(std::uint32_t id) const {
    auto it = meshes_.find(id);
    return it != meshes_.end() && it->second.vb ? &it->second : nullptr;
}

fl::MaterialInstance* GpuAssets::material(std::uint32_t id) const {
    auto it = materials_.find(id);
    return it != materials_.end() ? it->second.mi.get() : nullptr;
}

fl::RenderTarget* GpuAssets::render_target(std::uint32_t id) const {
    auto it = images_.find(id);
    return it != images_.end() ? it->second.target.get() : nullptr;
}

}  // namespace engine
