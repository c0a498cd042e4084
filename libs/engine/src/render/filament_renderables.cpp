/*
 * Mirrors the frame's draw items and immediate lines into Filament renderables. `Renderables`
 * keeps a map by entity: each sync marks its entries unseen, creates or patches those the frame
 * draws, and drops the rest. The two drop methods run while the assets are being synced, ahead of
 * `Renderables::sync`, which can build the renderable again in the same frame. `ImmediateLines`
 * keeps a single renderable and rewrites its vertices in place until they outgrow the buffers.
 */
#include "render/filament_renderables.hpp"

#include <filament/IndexBuffer.h>
#include <filament/RenderableManager.h>
#include <filament/VertexBuffer.h>

#include <algorithm>
#include <vector>

namespace engine {

namespace fl = filament;
using namespace filament::math;

// Erasing the entry destroys its entity, so nothing in the scene still refers to the mesh's
// buffers when they are freed.
void Renderables::drop_using_mesh(std::uint32_t mesh) {
    std::erase_if(drawn_, [&](const auto& entry) { return entry.second.mesh == mesh; });
}

void Renderables::drop_using_material(fl::MaterialInstance* mi) {
    std::erase_if(drawn_, [&](const auto& entry) { return entry.second.mi == mi; });
}

// Expects `assets` to be synced for the same frame already, since meshes and material instances
// are looked up there by id.
void Renderables::sync(const FrameScene& frame, const GpuAssets& assets) {
    mark_unseen(drawn_);
    auto& rm = to_.engine.getRenderableManager();
    for (const DrawItem& item : frame.draws) {
        const GpuMesh* mesh = assets.mesh(item.mesh.id);
        fl::MaterialInstance* mi = assets.material(item.material.id);
        // A skipped item is not marked seen, so a renderable the entity had from an earlier frame
        // is dropped at the end.
        if (!mesh || !mi) continue;
        auto it = drawn_.find(item.entity);
        // The box, buffers and index count all come from the mesh, so a new mesh means a new
        // renderable. Material and layer changes are patched in place below.
        if (it != drawn_.end() && it->second.mesh != item.mesh.id) {
            drawn_.erase(it);
            it = drawn_.end();
        }
        if (it == drawn_.end()) {
            Drawn d{.entity = SceneEntity(to_), .mesh = item.mesh.id, .mi = mi, .layers = item.layers};
            fl::RenderableManager::Builder(1)
                .boundingBox(mesh->box)
                .material(0, d.mi)
                .geometry(0, fl::RenderableManager::PrimitiveType::TRIANGLES, mesh->vb.get(), mesh->ib.get(), 0,
                          mesh->count)
                .layerMask(0xff, item.layers)
                .castShadows(true)
                .receiveShadows(true)
                .build(to_.engine, d.entity.id());
            d.entity.set_transform(item.world);
            d.entity.add_to_scene();
            it = drawn_.emplace(item.entity, std::move(d)).first;
        }
        Drawn& d = it->second;
        d.seen = true;
        // Looked up anew each time: component instances can move when others are destroyed, so
        // only the entity is kept.
        auto inst = rm.getInstance(d.entity.id());
        if (d.mi != mi) {
            d.mi = mi;
            rm.setMaterialInstanceAt(inst, 0, d.mi);
        }
        if (d.layers != item.layers) {
            d.layers = item.layers;
            rm.setLayerMask(inst, 0xff, item.layers);
        }
        d.entity.set_transform(item.world);
    }
    drop_unseen(drawn_);
}

void ImmediateLines::sync(const FrameScene& frame) {
    // LINES takes vertices in pairs, and clearing the lowest bit drops an unpaired last one: 7
    // vertices give 6, and 1 gives 0, which counts as no lines.
    const std::size_t n = frame.lines && frame.lines->enabled ? frame.lines->vertices.size() & ~std::size_t{1} : 0;
    auto& rm = to_.engine.getRenderableManager();
    if (n == 0) {
        // A layer mask of 0 matches no view, which hides the lines but keeps the buffers for
        // later. Before the first lines there is no entity to hide.
        if (entity_) rm.setLayerMask(rm.getInstance(entity_.id()), 0xff, 0);
        return;
    }
    if (n > capacity_) {
        // The renderable goes before the buffers it draws from. The material instance does not
        // depend on the size and is kept.
        entity_.reset();
        mesh_.vb.reset();
        mesh_.ib.reset();
        if (!mi_) mi_ = Owned(to_.engine, material_.createInstance());
        // With room for 100, a need of 120 grows to 200 and a need of 500 to 500.
        capacity_ = std::max<std::size_t>(n, capacity_ * 2);
        mesh_.vb = Owned(to_.engine, fl::VertexBuffer::Builder()
                                      .vertexCount(std::uint32_t(capacity_))
                                      .bufferCount(2)
                                      .attribute(fl::VertexAttribute::POSITION, 0, fl::VertexBuffer::AttributeType::FLOAT3)
                                      .attribute(fl::VertexAttribute::COLOR, 1, fl::VertexBuffer::AttributeType::FLOAT4)
                                      .build(to_.engine));
        mesh_.ib = Owned(to_.engine, fl::IndexBuffer::Builder().indexCount(std::uint32_t(capacity_))
                                      .bufferType(fl::IndexBuffer::IndexType::UINT).build(to_.engine));
        // Index i is simply vertex i, so this is written once per growth; the count given to
        // `setGeometryAt` limits what is drawn.
        std::vector<std::uint32_t> indices(capacity_);
        for (std::size_t i = 0; i < indices.size(); ++i) indices[i] = std::uint32_t(i);
        mesh_.ib->setBuffer(to_.engine, copy_to_gpu(indices));
        entity_ = SceneEntity(to_);
        fl::RenderableManager::Builder(1)
            .boundingBox(fl::Box().set(float3{-1e4f}, float3{1e4f}))
            .culling(false)
            .material(0, mi_.get())
            .geometry(0, fl::RenderableManager::PrimitiveType::LINES, mesh_.vb.get(), mesh_.ib.get(), 0, std::uint32_t(n))
            .castShadows(false)
            .receiveShadows(false)
            .build(to_.engine, entity_.id());
        entity_.add_to_scene();
    }
    // Sized to the capacity, so each upload covers the whole buffer. Entries past `n` stay zero
    // and are not drawn.
    std::vector<float3> positions(capacity_, float3{0});
    std::vector<float4> colors(capacity_, float4{0});
    // Reading the first vertex is fine here, as `n` is at least 2.
    float3 lo = frame.lines->vertices[0].position, hi = lo;
    for (std::size_t i = 0; i < n; ++i) {
        positions[i] = frame.lines->vertices[i].position;
        colors[i] = frame.lines->vertices[i].color.to_vec4();
        lo = min(lo, positions[i]);
        hi = max(hi, positions[i]);
    }
    mesh_.vb->setBufferAt(to_.engine, 0, copy_to_gpu(positions));
    mesh_.vb->setBufferAt(to_.engine, 1, copy_to_gpu(colors));
    auto inst = rm.getInstance(entity_.id());
    // The true extent: Filament fits its shadow maps to the scene's bounds, and a huge box
    // spreads the shadow map's texels over it.
    rm.setAxisAlignedBoundingBox(inst, fl::Box().set(lo, hi));
    // The number of lines can change without a growth, so the drawn range is set every time.
    rm.setGeometryAt(inst, 0, fl::RenderableManager::PrimitiveType::LINES, mesh_.vb.get(), mesh_.ib.get(), 0,
                     std::uint32_t(n));
    // Undoes the 0 mask of a frame without lines; the lines show in all eight layers.
    rm.setLayerMask(inst, 0xff, 0xff);
}

}  // namespace engine
