#pragma once

// The VRM models of a frame in Filament, through gltfio's ubershader materials: one gltfio asset
// per drawing entity, created when the entity first shows up with a loaded model, its textures
// decoded on Filament's job system, added to the scene once they are all in, and destroyed when
// the entity goes. A model whose GPU copy would pass the handle budget waits undrawn until there
// is room. Owned by the renderer; touched only when the renderer touches its own objects.

#include <cstdint>
#include <memory>
#include <set>
#include <unordered_map>

#include "engine/core/entity.hpp"
#include "engine/render/frame.hpp"
#include "render/gpu_pools.hpp"

namespace filament {
class Engine;
class Scene;
}  // namespace filament

namespace engine {

class VrmScene {
public:
    VrmScene(filament::Engine& engine, filament::Scene& scene, PoolBudget& budget);
    ~VrmScene();
    VrmScene(const VrmScene&) = delete;
    VrmScene& operator=(const VrmScene&) = delete;

    void sync(const FrameScene& frame);

private:
    struct Drawn;
    void destroy(Drawn& d);
    // Places the model and, once its textures are in, adds it to the scene.
    void place(Drawn& d, const VrmItem& item, const FrameScene& frame);

    filament::Engine& engine_;
    filament::Scene& scene_;
    PoolBudget& budget_;
    struct Gltf;
    std::unique_ptr<Gltf> gltf_;  // made with the first model
    std::unordered_map<Entity, std::unique_ptr<Drawn>> drawn_;
    std::set<std::uint32_t> refused_;  // models gltfio would not take
};

}  // namespace engine
