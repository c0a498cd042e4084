#pragma once

// The frame's text labels in Filament: per label entity its text rasterised into a texture on a
// two-sided card, made when the label first shows up, made again when its text, size or font
// changes, tinted and placed every frame, destroyed when the entity is no longer drawn.

#include <filament/Material.h>
#include <filament/MaterialInstance.h>
#include <filament/Texture.h>

#include <cstdint>
#include <string>
#include <unordered_map>

#include "engine/render/frame.hpp"
#include "render/filament_assets.hpp"
#include "render/filament_handle.hpp"

namespace engine {

class Labels {
public:
    Labels(SceneContext to, filament::Material& card) : to_(to), card_(card) {}

    void sync(const FrameScene& frame);

private:
    // Destroyed from the bottom up: the entity first, the card's buffers last.
    struct Drawn {
        GpuMesh quad;
        Owned<filament::Texture> texture;
        Owned<filament::MaterialInstance> mi;
        SceneEntity entity;
        std::string text;
        float font_size = 0;
        std::uint64_t font_version = 0;
        std::uint8_t layers = 0;
        bool seen = false;
    };
    Drawn make(const LabelItem& item, const FrameScene& frame);

    SceneContext to_;
    filament::Material& card_;  // unlit, blended
    std::unordered_map<Entity, Drawn> drawn_;
};

}  // namespace engine
