#pragma once

// The frame's cameras in Filament: per camera entity a Filament camera and a view of the scene,
// drawing into the window or into an image's render target, with the camera's layers,
// projection, culling and daylight exposure. The window's first view is opaque and clears to its
// camera's colour; later ones blend over it.

#include <filament/ColorGrading.h>
#include <filament/Renderer.h>
#include <filament/View.h>

#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/render/frame.hpp"
#include "render/filament_assets.hpp"
#include "render/filament_handle.hpp"

namespace engine {

class Cameras {
public:
    Cameras(SceneContext to, filament::Renderer& renderer) : to_(to), renderer_(renderer) {}

    // Also sets the renderer's clear colour. `width` and `height` are the window's.
    void sync(const FrameScene& frame, const GpuAssets& assets, std::uint32_t width, std::uint32_t height);
    // This frame's views in drawing order (the frame's camera order).
    const std::vector<filament::View*>& views() const { return views_; }

private:
    struct Drawn {
        Owned<filament::Camera> camera;
        Owned<filament::View> view;  // goes before its camera
        bool seen = false;
    };

    SceneContext to_;
    filament::Renderer& renderer_;
    Owned<filament::ColorGrading> grading_;  // the window views' tone mapping; outlives them
    std::unordered_map<Entity, Drawn> drawn_;
    std::vector<filament::View*> views_;
};

}  // namespace engine
