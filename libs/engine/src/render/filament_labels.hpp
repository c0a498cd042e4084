#pragma once

// The frame's text labels in Filament: per label entity a renderable of the one unit card that
// every label shares, scaled to its text, drawn with its text's texture in its colour. Labels of
// equal text (and size and font) share the texture, and those of equal colour too the instance;
// a label is made when it first shows up (unless it would pass the handle budget: then it stays
// undrawn until there is room), made again when its text, size or font changes, placed every
// frame, and destroyed when the entity is no longer drawn. Textures and instances go with their
// last label.

#include <filament/Texture.h>

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "engine/render/frame.hpp"
#include "render/filament_assets.hpp"
#include "render/filament_handle.hpp"
#include "render/filament_materials.hpp"
#include "render/gpu_pools.hpp"

namespace engine {

class Labels {
public:
    Labels(SceneContext to, const MaterialKinds& kinds, GpuAssets& assets);
    ~Labels();
    Labels(const Labels&) = delete;
    Labels& operator=(const Labels&) = delete;

    void sync(const FrameScene& frame);
    // Once the frame's unused instances went: the textures that no label shows any more.
    void collect() { textures_.collect(); }

private:
    struct TextKey {
        std::string text;
        float pixels = 0;  // line height of the raster
        std::uint64_t font_version = 0;
        friend bool operator==(const TextKey&, const TextKey&) = default;
    };
    struct TextKeyHash {
        std::size_t operator()(const TextKey& k) const;
    };
    // Destroyed from the bottom up: the texture, then its charge.
    struct Text {
        PoolCharge charge;
        Owned<filament::Texture> texture;
        float aspect = 1;  // width over height
    };
    using Texts = SharedObjects<TextKey, Text, TextKeyHash>;
    // Destroyed from the bottom up: the renderable, its charge, then its holds.
    struct Drawn {
        Texts::Ref text;
        InstanceRef mi;
        PoolCharge charge;
        SceneEntity entity;
        std::uint8_t layers = 0;
        bool seen = false;
    };
    TextKey key_of(const LabelItem& item, const FrameScene& frame) const;
    InstanceKey instance_key_of(const Text& text, Color color) const;
    // A new label; empty (nothing made) when it does not fit the budget or its text has no raster.
    std::optional<Drawn> make(const LabelItem& item, const FrameScene& frame, TextKey key);

    SceneContext to_;
    const MaterialKinds& kinds_;
    GpuAssets& assets_;
    // Destroyed from the bottom up: the labels, their textures, the card.
    GpuMesh card_;
    Texts textures_;
    std::unordered_map<Entity, Drawn> drawn_;
};

}  // namespace engine
