#pragma once

// The frame's geometry in Filament. Draw items: one renderable per entity with a mesh and a
// material, made when the entity first shows up (unless it and the instance its material needs
// would pass the handle budget: then it stays undrawn until there is room), rebuilt when its mesh
// changes, given another shared instance when its material's key changes, and destroyed when
// the entity is no longer drawn or its mesh goes. Immediate-mode lines: one LINES renderable for
// all of them, whose buffers grow (doubling) as the lines need and are refilled every frame;
// hidden in a frame without lines.

#include <filament/Material.h>
#include <filament/MaterialInstance.h>

#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "engine/render/frame.hpp"
#include "render/filament_assets.hpp"
#include "render/filament_handle.hpp"

namespace engine {

class Renderables {
public:
    explicit Renderables(SceneContext to) : to_(to) {}

    void sync(const FrameScene& frame, GpuAssets& assets);
    // Drops the renderables that draw with the mesh, before it goes.
    void drop_using_mesh(std::uint32_t mesh);

private:
    // Destroyed from the bottom up: the renderable, its charge, then its hold on the instance.
    struct Drawn {
        InstanceRef mi;
        PoolCharge charge;
        SceneEntity entity;
        std::uint32_t mesh = UINT32_MAX;
        std::uint32_t material = UINT32_MAX;
        std::uint64_t material_serial = 0;  // of the key `mi` was taken for
        std::uint8_t layers = 0;
        bool seen = false;
    };

    SceneContext to_;
    std::unordered_map<Entity, Drawn> drawn_;
};

class ImmediateLines {
public:
    ImmediateLines(SceneContext to, filament::Material& material, PoolBudget& budget)
        : to_(to), material_(material), budget_(budget) {}

    void sync(const FrameScene& frame);

private:
    SceneContext to_;
    filament::Material& material_;  // without parameters: its instance takes no handles
    PoolBudget& budget_;
    // Destroyed from the bottom up: the entity first.
    Owned<filament::MaterialInstance> mi_;
    GpuMesh mesh_;
    PoolCharge charge_;  // the renderable's
    SceneEntity entity_;
    std::size_t capacity_ = 0;
};

}  // namespace engine
