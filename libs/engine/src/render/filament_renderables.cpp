/*
 * Keeps Filament renderables in step with the frame's mesh draws and its immediate lines. Mesh
 * draws get one renderable per entity, which is rebuilt when the mesh changes, patched when the
 * material or layers change, and dropped when a frame does not mark it seen. The lines share a
 * single renderable whose buffers grow when needed and are refilled on each frame that has lines.
 * Both ask the pool budget before making GPU objects, and leave out what does not fit until a
 * later frame has room.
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

// A renderable points at its mesh's buffers without holding them, so it has to go before they do.
// If the entity is still in the next frame, sync() builds it again.
void Renderables::drop_using_mesh(std::uint32_t mesh) {
    std::erase_if(drawn_, [&](const auto& entry) { return entry.second.mesh == mesh; });
}

// An entity listed twice ends up with one renderable, and the later item wins.
void Renderables::sync(const FrameScene& frame, GpuAssets& assets) {
    mark_unseen(drawn_);
    auto& rm = to_.engine.getRenderableManager();
    PoolBudget& budget = assets.budget();
    for (const DrawItem& item : frame.draws) {
        const GpuAssets::MaterialEntry* material = assets.material(item.material.id);
        // Skipping leaves the entity unseen, so a renderable it had from earlier frames is dropped
        // below.
        if (!material) continue;
        auto it = drawn_.find(item.entity);
        // Box, buffers and index count were fixed when the renderable was built, so another mesh
        // means a new one.
        if (it != drawn_.end() && it->second.mesh != item.mesh.id) {
            drawn_.erase(it);
            it = drawn_.end();
        }
        if (it == drawn_.end()) {
            // Room for the renderable and for what of its mesh and instance nothing else made yet,
            // all at once: what is made is drawn.
            const std::optional<PoolUse> mesh_cost = assets.mesh_cost(item.mesh.id);
            if (!mesh_cost || !budget.admits(*mesh_cost + pool_use::renderable(1) + assets.instance_cost(material->key)))
                continue;
            // Its cost was counted above. On null the item is skipped before an instance, a charge
            // or an entity is taken for it.
            const GpuMesh* mesh = assets.mesh(item.mesh.id);
            if (!mesh) continue;
            Drawn d{.mi = assets.instance(material->key),
                    .charge = budget.take(pool_use::renderable(1)),
                    .entity = SceneEntity(to_),
                    .mesh = item.mesh.id,
                    .material = item.material.id,
                    .material_serial = material->serial,
                    .layers = item.layers};
            fl::RenderableManager::Builder(1)
                .boundingBox(mesh->box)
                .material(0, d.mi->mi.get())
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
        auto inst = rm.getInstance(d.entity.id());
        // The serial catches a material whose contents changed under the same id.
        if (d.material != item.material.id || d.material_serial != material->serial) {
            // Materials with equal keys share an instance, so moving between them only updates the
            // record below.
            if (!(d.mi.key() == material->key)) {
                // Undrawn (dropped below as unseen) when the new instance does not fit.
                if (!budget.admits(assets.instance_cost(material->key))) continue;
                d.mi = assets.instance(material->key);
                rm.setMaterialInstanceAt(inst, 0, d.mi->mi.get());
            }
            d.material = item.material.id;
            d.material_serial = material->serial;
        }
        // Set after the last `continue`, so a renderable still carrying an outdated instance is
        // never kept.
        d.seen = true;
        if (d.layers != item.layers) {
            d.layers = item.layers;
            rm.setLayerMask(inst, 0xff, item.layers);
        }
        d.entity.set_transform(item.world);
    }
    drop_unseen(drawn_);
}

// Goes through three cases: nothing to draw hides the renderable, too many vertices rebuild it
// with larger buffers, and otherwise the existing buffers are refilled. The rebuild falls through
// to the refill, so new buffers get their vertices in the same call.
void ImmediateLines::sync(const FrameScene& frame) {
    // A line takes two vertices, so clearing the lowest bit drops an unpaired last one: 7 becomes
    // 6, and 1 becomes 0.
    const std::size_t n = frame.lines && frame.lines->enabled ? frame.lines->vertices.size() & ~std::size_t{1} : 0;
    auto& rm = to_.engine.getRenderableManager();
    if (n == 0) {
        // An empty layer mask hides the lines but keeps entity and buffers, so lines that come
        // back need no rebuild.
        if (entity_) rm.setLayerMask(rm.getInstance(entity_.id()), 0xff, 0);
        return;
    }
    if (n > capacity_) {
        // At least doubles, so slowly growing lines do not rebuild every frame: from 100, a need
        // of 102 gives 200 and a need of 500 gives 500. Worked out before `capacity_` is cleared
        // below.
        const std::size_t capacity = std::max<std::size_t>(n, capacity_ * 2);
        // The entity goes first because it draws from the buffers, and the old charges go back
        // before new ones are taken, so old and new never count together.
        entity_.reset();
        charge_.reset();
        mesh_.vb.reset();
        mesh_.ib.reset();
        mesh_.charge.reset();
        // Zero until the charges are granted: after a failure any later frame with lines comes in
        // here again, and none reaches the refill without buffers.
        capacity_ = 0;
        mesh_.charge = budget_.take(pool_use::vertex_buffer(2) + pool_use::index_buffer);
        charge_ = budget_.take(pool_use::renderable(1));
        // Both charges or neither: one that was granted alone is given back, and the lines stay
        // undrawn this frame.
        if (!mesh_.charge || !charge_) {
            mesh_.charge.reset();
            charge_.reset();
            return;
        }
        // Made once and kept when the buffers grow later.
        if (!mi_) mi_ = Owned(to_.engine, material_.createInstance());
        capacity_ = capacity;
        mesh_.vb = Owned(to_.engine, fl::VertexBuffer::Builder()
                                      .vertexCount(std::uint32_t(capacity_))
                                      .bufferCount(2)
                                      .attribute(fl::VertexAttribute::POSITION, 0, fl::VertexBuffer::AttributeType::FLOAT3)
                                      .attribute(fl::VertexAttribute::COLOR, 1, fl::VertexBuffer::AttributeType::FLOAT4)
                                      .build(to_.engine));
        mesh_.ib = Owned(to_.engine, fl::IndexBuffer::Builder().indexCount(std::uint32_t(capacity_))
                                      .bufferType(fl::IndexBuffer::IndexType::UINT).build(to_.engine));
        std::vector<std::uint32_t> indices(capacity_);
        // Index i names vertex i, so drawing the first n indices draws the first n vertices and
        // the indices never need another upload.
        for (std::size_t i = 0; i < indices.size(); ++i) indices[i] = std::uint32_t(i);
        mesh_.ib->setBuffer(to_.engine, copy_to_gpu(indices));
        entity_ = SceneEntity(to_);
        // This wide box is provisional; the real extent replaces it further down in the same call.
        fl::RenderableManager::Builder(1)
            .boundingBox(fl::Box().set(float3{-1e4f}, float3{1e4f}))
            .culling(false)
            // Before every other blended renderable: the lines lie on or near the ground, behind
            // what stands on it, so pictures and labels drawn after them hide them by their alpha.
            // (Filament sorts blended renderables by their centres' distance, and the lines' centre
            // is the middle of the grid.)
            .priority(3)
            .material(0, mi_.get())
            .geometry(0, fl::RenderableManager::PrimitiveType::LINES, mesh_.vb.get(), mesh_.ib.get(), 0, std::uint32_t(n))
            .castShadows(false)
            .receiveShadows(false)
            .build(to_.engine, entity_.id());
        entity_.add_to_scene();
    }
    // Sized to the whole buffer, not to n: with capacity 200 and 102 vertices the last 98 stay
    // zero, and the index count set below keeps them from being drawn.
    std::vector<float3> positions(capacity_, float3{0});
    std::vector<float4> colors(capacity_, float4{0});
    // Starts from the first vertex, which exists because n is at least 2 here. Starting from zero
    // would stretch the box to the origin: x values of 5 and 9 must give 5 to 9, not 0 to 9.
    float3 lo = frame.lines->vertices[0].position, hi = lo;
    for (std::size_t i = 0; i < n; ++i) {
        positions[i] = frame.lines->vertices[i].position;
        colors[i] = frame.lines->vertices[i].color.to_vec4();
        lo = min(lo, positions[i]);
        hi = max(hi, positions[i]);
    }
    mesh_.vb->setBufferAt(to_.engine, 0, copy_to_gpu(positions));
    mesh_.vb->setBufferAt(to_.engine, 1, copy_to_gpu(colors));
    // Looked up only now, since a rebuild above replaces the entity.
    auto inst = rm.getInstance(entity_.id());
    // The true extent: Filament fits its shadow maps to the scene's bounds, and a huge box
    // spreads the shadow map's texels over it.
    rm.setAxisAlignedBoundingBox(inst, fl::Box().set(lo, hi));
    // The count follows n every frame, so fewer lines than last time leave no old ones on screen.
    rm.setGeometryAt(inst, 0, fl::RenderableManager::PrimitiveType::LINES, mesh_.vb.get(), mesh_.ib.get(), 0,
                     std::uint32_t(n));
    // Back in all eight layers, which undoes the empty mask of a frame without lines.
    rm.setLayerMask(inst, 0xff, 0xff);
}

}  // namespace engine
