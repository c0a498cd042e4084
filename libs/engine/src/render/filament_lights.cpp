#include "render/filament_lights.hpp"

#include <filament/LightManager.h>

#include <algorithm>
#include <cmath>

namespace engine {

namespace fl = filament;
using namespace filament::math;

namespace {

fl::LightManager::ShadowOptions shadow_options(const DirectionalLight& light) {
    fl::LightManager::ShadowOptions o;
    o.constantBias = std::isfinite(light.shadow_depth_bias) ? std::max(light.shadow_depth_bias, 0.0f) : 0.0f;
    o.normalBias = std::isfinite(light.shadow_normal_bias) ? std::max(light.shadow_normal_bias, 0.0f) : 0.0f;
    o.screenSpaceContactShadows = false;
    // One map over the whole view frustum leaves texels of a metre or more near the camera (blurred
    // shadows, acne on lit faces); four cascades keep them fine where the camera looks closely.
    o.shadowCascades = 4;
    return o;
}

}  // namespace

void Lights::sync(const FrameScene& frame) {
    mark_unseen(drawn_);
    auto& lm = to_.engine.getLightManager();
    for (const LightItem& item : frame.lights) {
        auto it = drawn_.find(item.entity);
        // A light that turns its shadows on or off is built again.
        if (it != drawn_.end() && it->second.shadows != item.light.shadows) {
            drawn_.erase(it);
            it = drawn_.end();
        }
        if (it == drawn_.end()) {
            Drawn d{.entity = SceneEntity(to_), .shadows = item.light.shadows};
            fl::LightManager::Builder(fl::LightManager::Type::DIRECTIONAL)
                .castShadows(item.light.shadows)
                .shadowOptions(shadow_options(item.light))
                .build(to_.engine, d.entity.id());
            d.entity.add_to_scene();
            it = drawn_.emplace(item.entity, std::move(d)).first;
        }
        it->second.seen = true;
        auto inst = lm.getInstance(it->second.entity.id());
        const Color& c = item.light.color;
        lm.setColor(inst, {c.r, c.g, c.b});
        lm.setIntensity(inst, item.light.illuminance);
        lm.setDirection(inst, item.direction);
        if (item.light.shadows) lm.setShadowOptions(inst, shadow_options(item.light));
    }
    drop_unseen(drawn_);
    const AmbientLight& a = frame.ambient;
    if (!ambient_light_ || a.color != ambient_.color || a.brightness != ambient_.brightness) {
        ambient_light_.reset();
        float3 sh[1] = {float3{a.color.r, a.color.g, a.color.b}};
        ambient_light_ =
            Owned(to_.engine, fl::IndirectLight::Builder().irradiance(1, sh).intensity(a.brightness).build(to_.engine));
        to_.scene.setIndirectLight(ambient_light_.get());
        ambient_ = a;
    }
}

}  // namespace engine
