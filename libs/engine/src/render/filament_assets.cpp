/*
 * Keeps GPU copies of the scene's images, meshes and standard materials in step with the assets.
 * In a frame sync comes first: it uploads changed images, drops stale meshes and renews material
 * keys, in that order because a key names the texture it samples. Drawing then asks for meshes and
 * instances, which are made at the first request. Last, collect destroys unused instances and only
 * then the textures they sampled. An upload or a new instance first takes a charge from the shared
 * budget, and a refused one can be tried again.
 */
#include "render/filament_assets.hpp"

#include <math/norm.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace engine {

namespace fl = filament;
using namespace filament::math;

namespace {

// Builds the frame from the normal alone, without UVs, so the tangent's direction around it is
// arbitrary. A zero normal counts as up.
short4 tangent_frame(float3 n) {
    n = length(n) > 0 ? normalize(n) : float3{0, 1, 0};
    // Near the Y axis the cross product with Y would vanish, so X is used: n = (0, 1, 0) gives t =
    // (0, 0, 1) and b = (1, 0, 0).
    float3 t = std::abs(n.y) < 0.999f ? cross(float3{0, 1, 0}, n) : cross(float3{1, 0, 0}, n);
    t = normalize(t);
    float3 b = cross(n, t);
    quatf q = mat3f::packTangentFrame(mat3f{t, b, n});
    return packSnorm16(q.xyzw);
}

// Mirrors one kind of asset when its revision moved: `gone(id, gpu)` before the GPU copy of an
// asset that went is dropped, `update(id, gpu, asset)` for a new or changed one (`all`: every one).
// An update that returns false (no room in the budget) is tried again at the next call.
template <class A, class Gpu, class Gone, class Update>
void mirror(const Assets<A>* assets, std::uint64_t& revision, std::unordered_map<std::uint32_t, Gpu>& gpus, bool all,
            Gone gone, Update update) {
    if (!assets || assets->revision() == revision) return;
    revision = assets->revision();
    bool deferred = false;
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
        const bool done = update(id, gpu, *asset);
        // 0 marks a refused update, so that the version check above lets the id through at the
        // next walk; this relies on live assets not having version 0.
        gpu.version = done ? v : 0;
        deferred |= !done;
    }
    // Differs from the assets' own revision, so the next call walks again; ids that succeeded are
    // then skipped by their version.
    if (deferred) revision = UINT64_MAX - 1;
}

}  // namespace

bool upload_mesh(fl::Engine& engine, PoolBudget& budget, GpuMesh& gpu, const Mesh& mesh) {
    gpu.vb.reset();
    gpu.ib.reset();
    gpu.charge.reset();
    gpu.count = 0;
    const std::size_t n = mesh.positions.size();
    if (n == 0 || mesh.indices.empty()) return true;
    // Indices past the vertex count would read out of bounds on the GPU: drop those triangles.
    std::vector<std::uint32_t> indices;
    indices.reserve(mesh.indices.size());
    // Whole triangles only: of 7 indices the last is ignored. With 4 vertices, {0, 1, 4} is
    // dropped, as valid indices end at 3.
    for (std::size_t i = 0; i + 2 < mesh.indices.size(); i += 3)
        if (mesh.indices[i] < n && mesh.indices[i + 1] < n && mesh.indices[i + 2] < n)
            indices.insert(indices.end(), {mesh.indices[i], mesh.indices[i + 1], mesh.indices[i + 2]});
    if (indices.empty()) return true;
    // Taken before anything is made, but after the empty cases, which cost nothing and return true
    // because trying them again would not help.
    PoolCharge charge = budget.take(pool_use::mesh);
    if (!charge) return false;
    std::vector<short4> tangents(n);
    std::vector<float2> uvs(n, float2{0, 0});
    for (std::size_t i = 0; i < n; ++i) {
        tangents[i] = tangent_frame(i < mesh.normals.size() ? mesh.normals[i] : float3{0, 1, 0});
        if (i < mesh.uvs.size()) uvs[i] = mesh.uvs[i];
    }
    float3 lo = mesh.positions[0], hi = mesh.positions[0];
    for (float3 p : mesh.positions) {
        lo = min(lo, p);
        hi = max(hi, p);
    }
    gpu.charge = std::move(charge);
    // Box stores centre and half extent: corners (0, 0, 0) and (2, 4, 6) become centre (1, 2, 3)
    // and half extent (1, 2, 3).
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
    return true;
}

bool upload_image(fl::Engine& engine, PoolBudget& budget, GpuImage& gpu, const Image& image) {
    gpu.target.reset();
    gpu.texture.reset();
    gpu.depth.reset();
    gpu.charge.reset();
    // Filament panics on a texture past the GPU's limit; such a picture draws as plain white.
    if (image.width == 0 || image.height == 0 || image.width > max_texture_side || image.height > max_texture_side)
        return true;
    if (image.render_target) {
        // Both textures and the target are paid for in one step, so a target is made whole or not
        // at all.
        gpu.charge = budget.take(2 * pool_use::texture + pool_use::render_target);
        if (!gpu.charge) return false;
        // Sampled by other views: linear half floats, without tone mapping baked in.
        gpu.texture = Owned(engine, fl::Texture::Builder().width(image.width).height(image.height).levels(1)
                                        .format(fl::Texture::InternalFormat::RGBA16F)
                                        .usage(fl::Texture::Usage::COLOR_ATTACHMENT | fl::Texture::Usage::SAMPLEABLE)
                                        .build(engine));
        gpu.depth = Owned(engine, fl::Texture::Builder().width(image.width).height(image.height).levels(1)
                                      .format(fl::Texture::InternalFormat::DEPTH24)
                                      .usage(fl::Texture::Usage::DEPTH_ATTACHMENT).build(engine));
        gpu.target = Owned(engine, fl::RenderTarget::Builder()
                                       .texture(fl::RenderTarget::AttachmentPoint::COLOR, gpu.texture.get())
                                       .texture(fl::RenderTarget::AttachmentPoint::DEPTH, gpu.depth.get())
                                       .build(engine));
        return true;
    }
    gpu.charge = budget.take(pool_use::texture);
    if (!gpu.charge) return false;
    gpu.texture = Owned(engine, fl::Texture::Builder().width(image.width).height(image.height).levels(1)
                                    .format(image.srgb ? fl::Texture::InternalFormat::SRGB8_A8
                                                       : fl::Texture::InternalFormat::RGBA8)
                                    .sampler(fl::Texture::Sampler::SAMPLER_2D).build(engine));
    // The driver reads the pixels after this call returns, by when the image's own copy may be
    // gone: it gets a copy of its own, freed once uploaded.
    const std::size_t size = std::size_t(image.width) * image.height * 4;
    // Zeroed, so that a pixel array that is too short leaves the rest transparent black: 2 x 2
    // pixels take 16 bytes, and 12 given bytes leave the last pixel at 0. A longer array is cut
    // off.
    auto* pixels = static_cast<std::uint8_t*>(std::calloc(size, 1));
    std::memcpy(pixels, image.rgba.data(), std::min(size, image.rgba.size()));
    gpu.texture->setImage(engine, 0,
                          fl::Texture::PixelBufferDescriptor(pixels, size, fl::Texture::Format::RGBA,
                                                             fl::Texture::Type::UBYTE,
                                                             [](void* b, std::size_t, void*) { std::free(b); }));
    return true;
}

std::size_t InstanceKeyHash::operator()(const InstanceKey& k) const {
    // Equality decides; the hash only spreads the keys.
    std::size_t h = std::hash<const void*>{}(k.kind);
    auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
    mix(std::hash<const void*>{}(k.base_color_map));
    const StandardMaterial& m = k.material;
    for (float f : {m.base_color.r, m.base_color.g, m.base_color.b, m.base_color.a, m.perceptual_roughness})
        mix(std::bit_cast<std::uint32_t>(f));
    return h;
}

// Without a map flip_v is forced to false, so that a null map gives the same key whatever the
// caller passed, and equal materials still share an instance.
InstanceKey instance_key(const MaterialKinds& kinds, const StandardMaterial& m, fl::Texture* base_color_map, bool flip_v) {
    return {m, kinds.kind(m), base_color_map ? base_color_map : kinds.white(), base_color_map && flip_v};
}

// An image that is absent, refused by the budget or too large has no texture here, and the
// material falls back to white. The key holds the texture's address, so it has to be made anew
// whenever images change; sync sees to that.
InstanceKey GpuAssets::key_of(const StandardMaterial& m) const {
    if (m.base_color_texture)
        if (auto it = images_.find(m.base_color_texture->id); it != images_.end() && it->second.texture)
            return instance_key(kinds_, m, it->second.texture.get(), bool(it->second.target));
    return instance_key(kinds_, m, nullptr, false);
}

PoolUse GpuAssets::instance_cost(const InstanceKey& key) const {
    return instances_.contains(key) ? PoolUse{} : pool_use::material_instance;
}

InstanceRef GpuAssets::instance(const InstanceKey& key) {
    return instances_.acquire(key, [&]() -> std::optional<GpuInstance> {
        PoolCharge charge = budget_.take(pool_use::material_instance);
        if (!charge) return std::nullopt;
        GpuInstance made{std::move(charge), Owned(engine_, key.kind->createInstance())};
        set_standard_parameters(*made.mi, key.material, key.base_color_map, key.flip_v);
        return made;
    });
}

void GpuAssets::sync(const FrameScene& scene, const Users& users) {
    bool rekey = false;  // a texture came or went: the keys that name it change
    mirror(scene.images, image_revision_, images_, false,
           [&](std::uint32_t, GpuImage& gpu) {
               // Moved aside rather than destroyed, as live instances may still sample it until
               // collect.
               retired_.push_back(std::move(gpu));
               rekey = true;
           },
           [&](std::uint32_t id, GpuImage& gpu, const Image& image) {
               // What samples the old texture moves to the new one first.
               if (gpu.texture) retired_.push_back(std::move(gpu));
               // Set even if the upload is then refused: the old texture has already left the
               // entry, and its materials must fall back to white.
               rekey = true;
               if (!upload_image(engine_, budget_, gpu, image)) return false;
               // Render targets have no pixels to upload, and a picture of a refused size has no
               // texture, so neither is reported.
               if (gpu.texture && !image.render_target) uploaded_.emplace_back(id, scene.images->version(Handle<Image>{id}));
               return true;
           });
    mesh_assets_ = scene.meshes;
    mirror(scene.meshes, mesh_revision_, meshes_, false,
           [&](std::uint32_t id, MeshEntry&) { users.mesh_going(id); },
           [&](std::uint32_t id, MeshEntry& entry, const Mesh&) {
               users.mesh_going(id);
               entry.gpu = GpuMesh{};
               entry.loaded = false;
               return true;
           });
    // The material assets themselves may not have changed, so two checks in mirror must be passed:
    // this defeats the one on the revision, and handing it rekey as `all` defeats the one on the
    // version.
    if (rekey) material_revision_ = UINT64_MAX - 1;
    mirror(scene.materials, material_revision_, materials_, rekey,
           [](std::uint32_t, MaterialEntry&) {},
           [&](std::uint32_t, MaterialEntry& entry, const StandardMaterial& m) {
               InstanceKey key = key_of(m);
               // Serial 0 means a new entry. A changed asset whose key comes out equal keeps its
               // serial, so whoever compares serials sees no change.
               if (entry.serial == 0 || !(key == entry.key)) {
                   entry.key = std::move(key);
                   entry.serial = ++serials_;
               }
               return true;
           });
}

void GpuAssets::collect() {
    instances_.collect();
    // Also lets go of the charges these images held, so an upload that sync had to put off may fit
    // next time.
    retired_.clear();
}

// A mesh not tried yet is quoted at the full price, even if mesh() then finds no whole triangle in
// it.
std::optional<PoolUse> GpuAssets::mesh_cost(std::uint32_t id) const {
    auto it = meshes_.find(id);
    if (it == meshes_.end() || (it->second.loaded && !it->second.gpu.vb)) return std::nullopt;
    return it->second.loaded ? PoolUse{} : pool_use::mesh;
}

const GpuMesh* GpuAssets::mesh(std::uint32_t id) {
    auto it = meshes_.find(id);
    if (it == meshes_.end()) return nullptr;
    MeshEntry& entry = it->second;
    if (!entry.loaded) {
        const Mesh* source = mesh_assets_ ? mesh_assets_->get(Handle<Mesh>{id}) : nullptr;
        if (!source || !upload_mesh(engine_, budget_, entry.gpu, *source)) return nullptr;
        // Set for an empty mesh too, so it is not tried at every call; a refused upload has
        // returned above and is tried again.
        entry.loaded = true;
    }
    return entry.gpu.vb ? &entry.gpu : nullptr;
}

const GpuAssets::MaterialEntry* GpuAssets::material(std::uint32_t id) const {
    auto it = materials_.find(id);
    return it != materials_.end() ? &it->second : nullptr;
}

// Null for an absent image and for one that is not a render target.
fl::RenderTarget* GpuAssets::render_target(std::uint32_t id) const {
    auto it = images_.find(id);
    return it != images_.end() ? it->second.target.get() : nullptr;
}

}  // namespace engine
