#include "render/vrm_scene.hpp"

#include <filament/Engine.h>
#include <filament/RenderableManager.h>
#include <filament/Scene.h>
#include <filament/TransformManager.h>
#include <gltfio/Animator.h>
#include <gltfio/AssetLoader.h>
#include <gltfio/FilamentAsset.h>
#include <gltfio/MaterialProvider.h>
#include <gltfio/ResourceLoader.h>

#include <cmath>
#include <string>

#include "engine/assets/vrm.hpp"

namespace engine {

namespace fl = filament;

// Both are made together for the first model and are raw pointers, which the VrmScene destructor
// has to free.
struct VrmScene::Gltf {
    gltfio::MaterialProvider* materials = nullptr;
    gltfio::AssetLoader* loader = nullptr;
};

struct VrmScene::Drawn {
    PoolCharge charge;  // given back once the asset is destroyed
    std::uint32_t model = 0;
    VrmVersion version = VrmVersion::V0;
    gltfio::FilamentAsset* asset = nullptr;
    std::unique_ptr<gltfio::ResourceLoader> resources;  // while textures load
    bool in_scene = false;
    bool seen = false;
    std::uint8_t layers = 0;
};

VrmScene::VrmScene(fl::Engine& engine, fl::Scene& scene, PoolBudget& budget)
    : engine_(engine), scene_(scene), budget_(budget) {}

VrmScene::~VrmScene() {
    // The order matters: assets are destroyed through the loader, and the loader uses the material
    // provider, so they go in that order.
    for (auto& [e, d] : drawn_) destroy(*d);
    drawn_.clear();
    if (gltf_) {
        gltfio::AssetLoader::destroy(&gltf_->loader);
        gltf_->materials->destroyMaterials();
        delete gltf_->materials;
    }
}

void VrmScene::destroy(Drawn& d) {
    if (!d.asset) return;
    if (d.in_scene) scene_.removeEntities(d.asset->getEntities(), d.asset->getEntityCount());
    if (d.resources) d.resources->asyncCancelLoad();
    d.resources.reset();
    gltf_->loader->destroyAsset(d.asset);
    d.asset = nullptr;
    d.charge.reset();
}

namespace {

// What gltfio makes of a model: per primitive a vertex buffer with a buffer object per attribute,
// an index buffer, a render primitive and (at most) a material instance; and its textures.
PoolUse gpu_use(const VrmModel& model) {
    const auto primitives = std::uint32_t(model.primitives);
    return PoolUse{std::uint32_t(model.attribute_buffers), 0, 0} + primitives * pool_use::vertex_buffer(0) +
           primitives * (pool_use::index_buffer + pool_use::renderable(1) + pool_use::material_instance) +
           std::uint32_t(model.textures) * pool_use::texture;
}

// A VRM 0.x model faces -Z, as an avatar with yaw 0 looks; a VRM 1.0 model faces +Z.
Mat4 facing(VrmVersion version) {
    return version == VrmVersion::V1 ? Mat4::rotation(float(M_PI), Vec3{0, 1, 0}) : Mat4();
}

void set_layers(fl::Engine& engine, gltfio::FilamentAsset& asset, std::uint8_t layers) {
    auto& rm = engine.getRenderableManager();
    const utils::Entity* entities = asset.getEntities();
    // The 0xff selects all eight layer bits, so bits missing from `layers` are switched off.
    // Entities without a renderable are skipped.
    for (std::size_t i = 0; i < asset.getEntityCount(); ++i)
        if (rm.hasComponent(entities[i])) rm.setLayerMask(rm.getInstance(entities[i]), 0xff, layers);
}

}  // namespace

void VrmScene::sync(const FrameScene& frame) {
    for (auto& [e, d] : drawn_) d->seen = false;
    for (const VrmItem& item : frame.vrms) {
        if (!item.data) continue;
        auto it = drawn_.find(item.entity);
        if (it != drawn_.end() && it->second->model != item.model) {
            destroy(*it->second);
            drawn_.erase(it);
            it = drawn_.end();
        }
        if (it == drawn_.end()) {
            if (refused_.contains(item.model)) continue;
            PoolCharge charge = budget_.take(gpu_use(*item.data));
            if (!charge) continue;  // undrawn until there is room
            if (!gltf_) {
                gltf_ = std::make_unique<Gltf>();
                gltf_->materials = gltfio::createUbershaderLoader(&engine_);
                gltf_->loader = gltfio::AssetLoader::create({&engine_, gltf_->materials, nullptr});
            }
            auto d = std::make_unique<Drawn>();
            d->charge = std::move(charge);
            d->model = item.model;
            d->version = item.data->version;
            // The model was checked before it got here; gltfio reports what it still refuses by
            // returning null or, for a broken precondition, by throwing.
            try {
                d->asset = gltf_->loader->createAssetFromBinary(item.data->glb.data(), std::uint32_t(item.data->glb.size()));
                if (d->asset) {
                    d->resources = std::make_unique<gltfio::ResourceLoader>(gltfio::ResourceConfiguration{&engine_, nullptr, true, false});
                    if (!d->resources->asyncBeginLoad(d->asset)) destroy(*d);
                }
            } catch (...) {
                if (d->asset) destroy(*d);
            }
            if (!d->asset) {
                refused_.insert(item.model);
                if (frame.vrm_report) frame.vrm_report->failed.emplace_back(item.model, "the model's glTF cannot be loaded");
                continue;
            }
            it = drawn_.emplace(item.entity, std::move(d)).first;
        }
        Drawn& d = *it->second;
        d.seen = true;
        try {
            place(d, item, frame);
        } catch (...) {
            // Unseen, it is destroyed below; the model is not tried again.
            d.seen = false;
            refused_.insert(item.model);
            if (frame.vrm_report) frame.vrm_report->failed.emplace_back(item.model, "the model's glTF cannot be drawn");
        }
    }
    for (auto it = drawn_.begin(); it != drawn_.end();) {
        if (it->second->seen) {
            ++it;
            continue;
        }
        destroy(*it->second);
        it = drawn_.erase(it);
    }
}

void VrmScene::place(Drawn& d, const VrmItem& item, const FrameScene& frame) {
    auto& tm = engine_.getTransformManager();
    // Set on each sync, even while loading, so the model is already in place when it joins the
    // scene. The facing turn acts first, in the model's own space.
    tm.setTransform(tm.getInstance(d.asset->getRoot()), item.world * facing(d.version));
    if (!d.in_scene) {
        // Loading advances only by being polled: each sync calls this until progress reaches 1,
        // and until then the model stays out of the scene.
        d.resources->asyncUpdateLoad();
        if (d.resources->asyncGetLoadProgress() < 1.0f) return;
        // From here on in_scene keeps place from touching the loader again. If a step before that
        // flag is set throws, sync destroys the whole asset.
        d.resources.reset();
        // Bones in their rest pose: the joints' own transforms, as the file gives them.
        d.asset->getAnimator()->updateBoneMatrices();
        d.asset->releaseSourceData();
        set_layers(engine_, *d.asset, item.layers);
        d.layers = item.layers;
        scene_.addEntities(d.asset->getEntities(), d.asset->getEntityCount());
        d.in_scene = true;
        if (frame.vrm_report) frame.vrm_report->ready.push_back(item.entity);
    }
    if (d.layers != item.layers) {
        set_layers(engine_, *d.asset, item.layers);
        d.layers = item.layers;
    }
}

}  // namespace engine
