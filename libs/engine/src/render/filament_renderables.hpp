#pragma once

// The frame's geometry in Filament. Draw items: one renderable per entity with a mesh and a
// material, made when the entity first shows up, rebuilt when its mesh changes, and destroyed when
// the entity is no longer drawn or its mesh or material instance goes. Immediate-mode lines: one
// LINES renderable for all of them, whose buffers grow (doubling) as the lines need and are
// refilled every frame; hidden in a frame without lines.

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

    void sync(const FrameScene& frame, const GpuAssets& assets);
    // Drops the renderables that draw with the mesh or the instance, before it goes.
    void drop_using_mesh(std::uint32_t mesh);
    void drop_using_material(filament::MaterialInstance* mi);

private:
    struct Drawn {
        SceneEntity entity;
        std::uint32_t mesh = UINT32_MAX;
        filament::MaterialInstance* mi = nullptr;  // the assets' instance, not owned
        std::uint8_t layers = 0;
        bool seen = false;
    };

    SceneContext to_;
    std::unordered_map<Entity, Drawn> drawn_;
};

class ImmediateLines {
public:
    ImmediateLines(SceneContext to, filament::Material& material) : to_(to), material_(material) {}

    void sync(const FrameScene& frame);

private:
    SceneContext to_;
    filament::Material& material_;
    // Destroyed from the bottom up: the entity first.
    Owned<filament::MaterialInstance> mi_;
    GpuMesh mesh_;
    SceneEntity entity_;
    std::size_t capacity_ = 0;
};

}  // namespace engine
