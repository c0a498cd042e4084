#include "engine/frame_loop.hpp"
#include "engine/log.hpp"

#include <imgui.h>

#include <exception>
#include <string>
#include <vector>

#include "engine/core/app.hpp"
#include "engine/core/world.hpp"
#include "engine/render/frame.hpp"
#include "engine/render/screenshot.hpp"
#include "engine/time.hpp"
#include "engine/ui.hpp"
#include "engine/window.hpp"

namespace engine {

void FrameDriver::frame(float dt, bool ui_frame_open) {
    World& world = app_.world();
    Time& time = world.init_resource<Time>();
    time.delta_seconds = time.frame == 0 || !(dt > 0) ? 0.0f : dt;
    time.elapsed_seconds += time.delta_seconds;
    ++time.frame;
    if (ui_ && !ui_frame_open) {
        const Window* window = world.try_resource<Window>();
        ui_->begin_headless_frame(window ? float(window->width) : 1280.0f, window ? float(window->height) : 720.0f, dt);
    }
    app_.update();
    if (ui_) ui_->end_frame();
    if (renderer_) {
        // The renderer's library reports broken preconditions by throwing: keep the loop alive and
        // say so once, rather than let it end the program.
        try {
            // Screenshots are asked for at once whether or not this frame is drawn: the renderer
            // reads them from its next drawn frame. The scene is built only for a renderer that
            // will take it, so a frame still in flight costs no extraction.
            serve_screenshots();
            if (renderer_->ready_for_frame()) {
                FrameScene scene = extract_frame(world);
                if (renderer_->render(scene)) ++rendered_;
            }
            take_notes();
            deliver_captures();
        } catch (const std::exception& e) {
            report_render_failure(e.what());
        } catch (...) {
            report_render_failure("unknown error");
        }
    }
    if (Lines* lines = world.try_resource_mut<Lines>()) lines->clear();
}

void FrameDriver::take_notes() {
    RenderNotes notes = renderer_->take_notes();
    World& world = app_.world();
    for (const std::string& line : notes.warnings) log_write(world, LogLevel::Warn, "engine::render", line);
    if (notes.uploaded_images.empty()) return;
    // The GPU holds these pixels now; a picture changed since keeps its own until it is uploaded.
    if (auto* images = world.try_resource_mut<Assets<Image>>())
        for (auto [handle, version] : notes.uploaded_images)
            if (Image* image = images->version(handle) == version ? images->get_untracked(handle) : nullptr)
                std::vector<std::uint8_t>().swap(image->rgba);
}

void FrameDriver::report_render_failure(const char* what) {
    if (render_failed_) return;
    render_failed_ = true;
    log_write(app_.world(), LogLevel::Error, "gpu", std::string("frame not drawn: ") + what);
}

void FrameDriver::serve_screenshots() {
    World& world = app_.world();
    std::vector<Entity> fresh;
    for (auto [e, shot] : world.query<const Screenshot>()) {
        (void)shot;
        if (!requested_.contains(e)) fresh.push_back(e);
    }
    for (Entity e : fresh) {
        std::uint64_t ticket = renderer_->request_capture();
        captures_[ticket] = e;
        requested_[e] = ticket;
    }
}

void FrameDriver::deliver_captures() {
    World& world = app_.world();
    while (auto capture = renderer_->take_capture()) {
        auto it = captures_.find(capture->first);
        if (it == captures_.end()) continue;
        Entity e = it->second;
        captures_.erase(it);
        requested_.erase(e);
        if (!world.alive(e)) continue;
        world.trigger(ScreenshotCaptured{std::move(capture->second)}, e);
        world.despawn(e);
    }
    // Requests whose entity went away before the picture came back are dropped with it.
    for (auto it = requested_.begin(); it != requested_.end();)
        if (!world.alive(it->first)) it = requested_.erase(it);
        else ++it;
}

}  // namespace engine
