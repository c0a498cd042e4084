#include "render/filament_lights.hpp"

#include <filament/LightManager.h>
#include <filament/Texture.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace engine {

namespace fl = filament;
using namespace filament::math;

namespace {

// Where the first three shadow cascades end, in metres from a camera with the default lens.
constexpr float cascade_ends[3] = {4.0f, 12.0f, 30.0f};

fl::LightManager::ShadowOptions shadow_options(const DirectionalLight& light) {
    fl::LightManager::ShadowOptions o;
    o.constantBias = std::isfinite(light.shadow_depth_bias) ? std::max(light.shadow_depth_bias, 0.0f) : 0.0f;
    o.normalBias = std::isfinite(light.shadow_normal_bias) ? std::max(light.shadow_normal_bias, 0.0f) : 0.0f;
    o.screenSpaceContactShadows = false;
    // One map over the whole view frustum leaves texels of a metre or more near the camera (stair-step
    // shadow edges, acne on lit faces); four cascades of 2048 texels keep them small where the camera
    // looks closely, as long as the splits are near the eye. Filament splits the camera's depth range,
    // a kilometre by default, so they are placed at fixed distances: 4, 12 and 30 m, the far side of
    // the world in the last cascade. (Filament 1.9 draws no shadows at all once `shadowFar` is set.)
    o.mapSize = 2048;
    o.shadowCascades = 4;
    const Camera lens;
    for (int i = 0; i < 3; ++i) o.cascadeSplitPositions[i] = (cascade_ends[i] - lens.near) / (lens.far - lens.near);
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
        ambient_reflections_.reset();
        // Light of one colour from every direction: the irradiance for diffuse surfaces, and the
        // same sky as a one-texel cube map that every surface reflects, so that the sky's share of
        // the light also reaches the specular part (without it, metals go black).
        const float3 sky{a.color.r, a.color.g, a.color.b};
        ambient_reflections_ = Owned(to_.engine, fl::Texture::Builder().width(1).height(1).levels(1)
                                                     .sampler(fl::Texture::Sampler::SAMPLER_CUBEMAP)
                                                     .format(fl::Texture::InternalFormat::RGB16F)
                                                     .build(to_.engine));
        auto* faces = static_cast<float3*>(std::malloc(6 * sizeof(float3)));
        std::fill(faces, faces + 6, sky);
        fl::Texture::FaceOffsets offsets(sizeof(float3));
        ambient_reflections_->setImage(to_.engine, 0,
                                       fl::Texture::PixelBufferDescriptor(faces, 6 * sizeof(float3), fl::Texture::Format::RGB,
                                                                          fl::Texture::Type::FLOAT,
                                                                          [](void* b, std::size_t, void*) { std::free(b); }),
                                       offsets);
        float3 sh[1] = {sky};
        ambient_light_ = Owned(to_.engine, fl::IndirectLight::Builder()
                                               .irradiance(1, sh)
                                               .reflections(ambient_reflections_.get())
                                               .intensity(a.brightness)
                                               .build(to_.engine));
        to_.scene.setIndirectLight(ambient_light_.get());
        ambient_ = a;
    }
}

}  // namespace engine
