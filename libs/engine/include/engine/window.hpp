#pragma once

// The primary window (SDL2, X11) and the loop that drives App frames from its events.
//
//     engine::App app;
//     app.add_plugin(engine::DefaultPlugins{});       // engine/plugins.hpp
//     auto status = engine::run_window_loop(app);
//     if (!status) { std::fprintf(stderr, "%s\n", status.error().c_str()); return 1; }
//
// `App::run` with `WindowPlugin` does the same and, on failure, writes the error to the log and
// returns 1. The loop ends when the window is closed, on SIGINT/SIGTERM, or on an `AppExit` event.
// Only the video and event subsystems of SDL are started; audio is never opened.

#include <cstdint>
#include <expected>
#include <string>

namespace engine {

class App;
class World;

struct WindowSettings {
    std::string title = "App";
    std::uint32_t width = 1280;
    std::uint32_t height = 720;
};

enum class CursorGrabMode : std::uint8_t { None, Confined, Locked };

// The primary window as systems see it. Systems change `cursor_grab` and `cursor_visible`; the loop
// applies them to the real window after the frame. `width`/`height` are the current drawable size.
struct Window {
    std::string title;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    CursorGrabMode cursor_grab = CursorGrabMode::None;
    bool cursor_visible = true;
    bool focused = true;
};

// Inserts `Window` (from the settings), the input resources, and installs the windowed runner.
struct WindowPlugin {
    WindowSettings window;

    void build(App& app);
};

// Opens the window and the renderer and runs frames until the loop ends; returns the exit status of
// the first `AppExit` (0 when the window was closed). Errors when no window or renderer can be made:
// "cannot open the window: <reason>" or "cannot start the renderer: <reason>".
std::expected<int, std::string> run_window_loop(App& app);

}  // namespace engine
