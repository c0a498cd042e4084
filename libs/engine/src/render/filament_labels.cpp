/*
 * Mirrors the frame's text labels into Filament renderables, one per entity, all drawing the same
 * unit card. sync() is the per-frame pass: it clears the seen flags, then finds, makes or updates
 * the renderable for each item, and drops what stayed unseen. A text key decides which raster a
 * label shows, and an instance key adds the colour to it, so a new text means a rebuild while a
 * new colour only swaps the instance. New GPU objects are asked of the shared budget first, and a
 * label refused there is tried again next frame.
 */
#include "render/filament_labels.hpp"

#include <filament/RenderableManager.h>

#include <algorithm>
#include <span>

#include "engine/render/mesh.hpp"
#include "engine/ui.hpp"
#include "render/text_raster.hpp"

namespace engine {

namespace fl = filament;

namespace {

// The raster's line height in pixels, and the card's height in metres, for a font size.
float raster_pixels(float font_size) { return std::clamp(font_size * 2.0f, 24.0f, 128.0f); }
// Not clamped, unlike the raster: at font size 100 the raster stops at 128 pixels while the card
// keeps growing, so large text gets softer, not smaller.
float card_height(float font_size) { return font_size * TextLabel::line_height_per_size; }

}  // namespace

std::size_t Labels::TextKeyHash::operator()(const TextKey& k) const {
    return std::hash<std::string>{}(k.text) ^ (std::hash<float>{}(k.pixels) << 1) ^ (std::hash<std::uint64_t>{}(k.font_version) << 2);
}

Labels::Labels(SceneContext to, const MaterialKinds& kinds, GpuAssets& assets) : to_(to), kinds_(kinds), assets_(assets) {
    // Two-sided: seen from behind (a peer's label when the peer faces the viewer) the text still
    // reads left to right.
    upload_mesh(to_.engine, assets_.budget(), card_, card(1.0f, 1.0f));
}

Labels::~Labels() {
    // Members are destroyed only after this body, so the labels are cleared by hand to let go of
    // their instances before collect() looks for unused ones.
    drawn_.clear();
    assets_.collect();  // the instances that sampled the textures go before them
}

// The key holds the clamped pixel height, not the font size: sizes 5 and 12 both give 24 and share
// one raster.
Labels::TextKey Labels::key_of(const LabelItem& item, const FrameScene& frame) const {
    return {item.label->text, raster_pixels(item.label->font_size), frame.label_font_version};
}

// The texture pointer is part of the key, so two texts of the same colour still get separate
// instances.
InstanceKey Labels::instance_key_of(const Text& text, Color color) const {
    StandardMaterial m;
    m.base_color = color;
    m.perceptual_roughness = 1.0f;
    m.unlit = true;
    m.alpha_mode = AlphaMode::Blend;
    return instance_key(kinds_, m, text.texture.get(), false);
}

// Checks the budget before the costly raster, and again once the instance key is known. An early
// return drops `d` and with it the hold on the text.
std::optional<Labels::Drawn> Labels::make(const LabelItem& item, const FrameScene& frame, TextKey key) {
    PoolBudget& budget = assets_.budget();
    if (!card_.vb) return std::nullopt;
    // Room for the renderable and whatever of its texture and instance no other label made yet.
    if (!textures_.contains(key)) {
        // A text without a texture cannot have an instance that samples it yet, so both are
        // counted in full.
        if (!budget.admits(pool_use::renderable(1) + pool_use::texture + pool_use::material_instance)) return std::nullopt;
    } else if (!budget.admits(pool_use::renderable(1))) {
        return std::nullopt;
    }
    Drawn d;
    d.text = textures_.acquire(key, [&]() -> std::optional<Text> {
        std::span<const std::uint8_t> font =
            frame.label_font ? std::span<const std::uint8_t>(*frame.label_font) : embedded_font();
        Image raster = detail::rasterize_text(font, key.text, key.pixels);
        GpuImage image;
        upload_image(to_.engine, budget, image, raster);
        if (!image.texture) return std::nullopt;
        // Width over height, so a raster of 300 by 60 gives 5; the max keeps a height of 0 from
        // dividing by zero.
        return Text{std::move(image.charge), std::move(image.texture), float(raster.width) / float(std::max(raster.height, 1u))};
    });
    if (!d.text) return std::nullopt;
    const InstanceKey mi_key = instance_key_of(*d.text, item.label->color);
    // The text key has no colour, so a text that is already there may still need a new instance
    // for this one.
    if (!budget.admits(pool_use::renderable(1) + assets_.instance_cost(mi_key))) return std::nullopt;
    d.mi = assets_.instance(mi_key);
    d.charge = budget.take(pool_use::renderable(1));
    d.entity = SceneEntity(to_);
    d.layers = item.layers;
    fl::RenderableManager::Builder(1)
        .boundingBox(card_.box)
        .material(0, d.mi->mi.get())
        .geometry(0, fl::RenderableManager::PrimitiveType::TRIANGLES, card_.vb.get(), card_.ib.get(), 0, card_.count)
        .layerMask(0xff, item.layers)
        .castShadows(false)
        .receiveShadows(false)
        .build(to_.engine, d.entity.id());
    d.entity.add_to_scene();
    return d;
}

void Labels::sync(const FrameScene& frame) {
    mark_unseen(drawn_);
    PoolBudget& budget = assets_.budget();
    auto& rm = to_.engine.getRenderableManager();
    for (const LabelItem& item : frame.labels) {
        const TextLabel& label = *item.label;
        auto it = drawn_.find(item.entity);
        TextKey key = key_of(item, frame);
        // The old label goes before make() runs, so its renderable no longer counts when the new
        // one asks for room.
        if (it != drawn_.end() && !(it->second.text.key() == key)) {
            drawn_.erase(it);
            it = drawn_.end();
        }
        if (it == drawn_.end()) {
            auto made = make(item, frame, std::move(key));
            if (!made) continue;
            it = drawn_.emplace(item.entity, std::move(*made)).first;
        }
        Drawn& d = it->second;
        auto inst = rm.getInstance(d.entity.id());
        if (!(d.mi.key().material.base_color == label.color)) {
            const InstanceKey mi_key = instance_key_of(*d.text, label.color);
            if (!budget.admits(assets_.instance_cost(mi_key))) continue;  // undrawn: dropped below
            d.mi = assets_.instance(mi_key);
            rm.setMaterialInstanceAt(inst, 0, d.mi->mi.get());
        }
        // Reached only by labels that can be drawn; one that hit a `continue` above stays unseen.
        d.seen = true;
        if (d.layers != item.layers) {
            d.layers = item.layers;
            rm.setLayerMask(inst, 0xff, item.layers);
        }
        // Set every frame because a font size can change without changing the key: from 5 to 10
        // the raster stays at 24 pixels and only the card grows. The scaling stands right of the
        // world matrix, so it acts in the label's own space.
        const float h = card_height(label.font_size);
        d.entity.set_transform(item.world * Mat4::scaling(filament::math::float3{h * d.text->aspect, h, 1.0f}));
    }
    drop_unseen(drawn_);
}

}  // namespace engine
