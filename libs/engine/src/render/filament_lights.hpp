#pragma once

// The frame's lights in Filament: a directional light per light entity, with its shadow options,
// and the ambient light as a uniform sky of indirect light on the scene.

#include <filament/IndirectLight.h>
#include <filament/Texture.h>

#include <unordered_map>

#include "engine/render/frame.hpp"
#include "render/filament_handle.hpp"

namespace engine {

class Lights {
public:
    explicit Lights(SceneContext to) : to_(to) {}

    void sync(const FrameScene& frame);

private:
    struct Drawn {
        SceneEntity entity;
        bool shadows = false;
        bool seen = false;
    };

    SceneContext to_;
    std::unordered_map<Entity, Drawn> drawn_;
    Owned<filament::Texture> ambient_reflections_;  // goes after the light that samples it
    Owned<filament::IndirectLight> ambient_light_;
    AmbientLight ambient_;  // what `ambient_light_` was built from
};

}  // namespace engine
