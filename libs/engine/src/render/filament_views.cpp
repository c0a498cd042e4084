#include "render/filament_views.hpp"

#include <filament/Camera.h>
#include <filament/ColorGrading.h>
#include <filament/RenderTarget.h>
#include <filament/Viewport.h>

#include <algorithm>
#include <cmath>

namespace engine {

namespace fl = filament;

namespace {

// Filament checks its preconditions with panics: keep camera values inside them.
struct Projection {
    double fov_degrees, near, far;
};
Projection safe_projection(const Camera& cam) {
    double fov = std::isfinite(cam.fov_y) ? std::clamp(double(cam.fov_y), 1e-3, 3.1) : 0.785398;
    double near = std::isfinite(cam.near) && cam.near > 1e-4f ? double(cam.near) : 1e-4;
    double far = std::isfinite(cam.far) && double(cam.far) > near * 1.001 ? double(cam.far) : near * 1e6;
    return {fov * 180.0 / 3.14159265358979323846, near, far};
}

// Daylight exposure, EV100 9.7 (f/4, ISO 100), the usual default of physically based engines:
// a 12,000 lux sun then lights a mid-tone surface in the middle of the range, where Filament's
// own default (EV100 about 15) leaves it almost black.
constexpr float daylight_ev100 = 9.7f;
constexpr float daylight_aperture = 4.0f;
constexpr float daylight_iso = 100.0f;
const float daylight_shutter = daylight_aperture * daylight_aperture / std::exp2(daylight_ev100);

}  // namespace

void Cameras::sync(const FrameScene& frame, const GpuAssets& assets, std::uint32_t width, std::uint32_t height) {
    mark_unseen(drawn_);
    views_.clear();
    if (!grading_)
        grading_ = Owned(to_.engine, fl::ColorGrading::Builder()
                                         .quality(fl::ColorGrading::QualityLevel::HIGH)
                                         .toneMapping(fl::ColorGrading::ToneMapping::REINHARD)
                                         .build(to_.engine));
    bool first_window_view = true;
    // Without a camera on the window the picture is still cleared (the UI may draw on it).
    const Color fallback = Camera{}.clear_color;
    renderer_.setClearOptions({.clearColor = {fallback.r, fallback.g, fallback.b, 1.0f}, .clear = true, .discard = true});
    for (const CameraItem& item : frame.cameras) {
        auto it = drawn_.find(item.entity);
        if (it == drawn_.end()) {
            Drawn d{.camera = Owned(to_.engine, to_.engine.createCamera(utils::EntityManager::get().create())),
                    .view = Owned(to_.engine, to_.engine.createView())};
            d.view->setScene(&to_.scene);
            d.view->setCamera(d.camera.get());
            it = drawn_.emplace(item.entity, std::move(d)).first;
        }
        Drawn& d = it->second;
        d.seen = true;
        const Camera& cam = item.camera;
        fl::RenderTarget* target = nullptr;
        std::uint32_t w = width, h = height;
        if (cam.target) {
            target = assets.render_target(cam.target->id);
            if (!target) continue;
            w = frame.images->get(*cam.target)->width;
            h = frame.images->get(*cam.target)->height;
        }
        d.view->setRenderTarget(target);
        // An offscreen picture is sampled by other materials, so it stays linear and untonemapped.
        d.view->setPostProcessingEnabled(target == nullptr);
        d.view->setColorGrading(target ? nullptr : grading_.get());
        d.view->setBlendMode(target || first_window_view ? fl::View::BlendMode::OPAQUE : fl::View::BlendMode::TRANSLUCENT);
        if (!target) {
            if (first_window_view) {
                const Color& cc = cam.clear_color;
                renderer_.setClearOptions({.clearColor = {cc.r, cc.g, cc.b, 1.0f}, .clear = true, .discard = true});
            }
            first_window_view = false;
        }
        d.view->setViewport({0, 0, w, h});
        d.view->setVisibleLayers(0xff, cam.layers);
        d.view->setFrontFaceWindingInverted(cam.invert_culling);
        double aspect = h ? double(w) / double(h) : 1.0;
        Projection p = safe_projection(cam);
        d.camera->setProjection(p.fov_degrees, aspect, p.near, p.far, fl::Camera::Fov::VERTICAL);
        d.camera->setScaling({cam.mirror_x ? -1.0 : 1.0, 1.0});
        d.camera->setExposure(daylight_aperture, daylight_shutter, daylight_iso);
        d.camera->setModelMatrix(item.world);
        views_.push_back(d.view.get());
    }
    drop_unseen(drawn_);
}

}  // namespace engine
