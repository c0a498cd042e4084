#pragma once

// One frame of the engine outside the SDL loop: UI frame, App::update, scene extraction and
// rendering (only when the renderer is ready for a frame), screenshots and the clearing of
// per-frame state. The window loop uses it with the real window; tests and benchmarks use it
// without one (no renderer, or a fake).

#include <cstdint>
#include <unordered_map>

#include "engine/core/entity.hpp"

namespace engine {

class App;
class RenderBackend;
class UiContext;

class FrameDriver {
public:
    // Neither pointer is owned; either may be null (no drawing, no UI frame).
    FrameDriver(App& app, RenderBackend* renderer, UiContext* ui) : app_(app), renderer_(renderer), ui_(ui) {}

    // Runs one frame of `dt` seconds (it becomes `Time::delta_seconds`, 0 for the first frame). `ui_frame_open` tells that the caller already opened the ImGui
    // frame (the SDL backend does so with real input); otherwise a headless UI frame is opened.
    void frame(float dt, bool ui_frame_open = false);
    // A renderer that throws loses that frame; the first failure is logged ("gpu", error level)
    // as "frame not drawn: <what>".
    // Frames the renderer drew (skipped ones not counted).
    std::uint64_t rendered_frames() const { return rendered_; }

private:
    void serve_screenshots();
    // The renderer's warnings into the log; the CPU copies of images it uploaded dropped.
    void take_notes();
    void deliver_captures();
    void report_render_failure(const char* what);

    App& app_;
    RenderBackend* renderer_;
    UiContext* ui_;
    std::unordered_map<std::uint64_t, Entity> captures_;  // ticket -> requesting entity
    std::unordered_map<Entity, std::uint64_t> requested_;
    std::uint64_t rendered_ = 0;
    bool render_failed_ = false;
};

}  // namespace engine
