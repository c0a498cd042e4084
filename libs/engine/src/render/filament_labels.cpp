/*
 * Draws text labels as textured cards, one cached entry per entity. sync() marks the entries
 * unseen, makes or reuses one for each label in the frame, and drops those still unseen. Only
 * text, size and font go into the raster, so a change of colour, layers or transform updates the
 * existing entry.
 */
#include "render/filament_labels.hpp"

#include <filament/RenderableManager.h>
#include <filament/TextureSampler.h>

#include <algorithm>
#include <span>

#include "engine/render/mesh.hpp"
#include "engine/ui.hpp"
#include "render/text_raster.hpp"

namespace engine {

namespace fl = filament;

Labels::Drawn Labels::make(const LabelItem& item, const FrameScene& frame) {
    const TextLabel& label = *item.label;
    std::span<const std::uint8_t> font =
        frame.label_font ? std::span<const std::uint8_t>(*frame.label_font) : embedded_font();
    Drawn d;
    // These three are what sync() compares to decide whether the raster is out of date.
    d.text = label.text;
    d.font_size = label.font_size;
    d.font_version = frame.label_font_version;
    // Size 20 is rasterised at 40 pixels; size 8 is raised from 16 to 24, and size 100 is cut from
    // 200 to 128.
    float pixels = std::clamp(label.font_size * 2.0f, 24.0f, 128.0f);
    Image raster = detail::rasterize_text(font, label.text, pixels);
    GpuImage image;
    upload_image(to_.engine, image, raster);
    d.texture = std::move(image.texture);
    // The card's height follows the font size and its width the raster's proportions: size 20 with
    // a 120x40 raster gives 0.2 by 0.6. The max avoids a division by zero.
    float h = label.font_size * 0.01f;
    float w = h * float(raster.width) / float(std::max(raster.height, 1u));
    // Two-sided card: seen from behind (a peer's label when the peer faces the viewer) the text
    // still reads left to right.
    upload_mesh(to_.engine, d.quad, card(w, h));
    d.mi = Owned(to_.engine, card_.createInstance());
    d.mi->setParameter("roughness", 1.0f);
    d.mi->setParameter("metallic", 0.0f);
    d.mi->setParameter("reflectance", 0.5f);
    d.mi->setParameter("flipV", 0.0f);
    d.mi->setParameter("baseColorMap", d.texture.get(),
                       fl::TextureSampler(fl::TextureSampler::MinFilter::LINEAR, fl::TextureSampler::MagFilter::LINEAR));
    d.mi->setCullingMode(fl::MaterialInstance::CullingMode::BACK);
    d.entity = SceneEntity(to_);
    d.layers = item.layers;
    fl::RenderableManager::Builder(1)
        .boundingBox(d.quad.box)
        .material(0, d.mi.get())
        .geometry(0, fl::RenderableManager::PrimitiveType::TRIANGLES, d.quad.vb.get(), d.quad.ib.get(), 0, d.quad.count)
        .layerMask(0xff, item.layers)
        .castShadows(false)
        .receiveShadows(false)
        .build(to_.engine, d.entity.id());
    d.entity.add_to_scene();
    return d;
}

void Labels::sync(const FrameScene& frame) {
    mark_unseen(drawn_);
    for (const LabelItem& item : frame.labels) {
        const TextLabel& label = *item.label;
        auto it = drawn_.find(item.entity);
        if (it != drawn_.end() && (it->second.text != label.text || it->second.font_size != label.font_size ||
                                   it->second.font_version != frame.label_font_version)) {
            // Erasing destroys the old entity before its material, texture and buffers; the label
            // is then made afresh like a new one.
            drawn_.erase(it);
            it = drawn_.end();
        }
        if (it == drawn_.end()) it = drawn_.emplace(item.entity, make(item, frame)).first;
        Drawn& d = it->second;
        d.seen = true;
        d.mi->setParameter("baseColor", label.color.to_vec4());
        if (d.layers != item.layers) {
            d.layers = item.layers;
            auto& rm = to_.engine.getRenderableManager();
            rm.setLayerMask(rm.getInstance(d.entity.id()), 0xff, item.layers);
        }
        d.entity.set_transform(item.world);
    }
    drop_unseen(drawn_);
}

}  // namespace engine
