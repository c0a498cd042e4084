/*
 * Opens an SDL window on X11, starts the Filament renderer and ImGui on it, and runs the app's
 * frames until a quit request, an exit status from the app or an X error ends the loop. Set-up
 * failures come back as an error string, which the plugin's runner logs and turns into status 1.
 * Settings pass through the Window resource: the loop writes the real size into it and, after a
 * frame, hands changed cursor and title settings to SDL. Teardown goes in order: ImGui's backend,
 * the renderer, the UI, then the window.
 */
#include "engine/window.hpp"

#include <SDL.h>
#include <SDL_syswm.h>
#include <imgui.h>
#include <imgui/backends/imgui_impl_sdl.h>

// Xlib's macros (None, Status, ...) clash with our names.
#undef None
#undef Status

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <thread>

#include "engine/core/app.hpp"
#include "engine/core/world.hpp"
#include "engine/frame_loop.hpp"
#include "engine/log.hpp"
#include "engine/render/renderer.hpp"
#include "engine/ui.hpp"
#include "platform/frame_pacer.hpp"
#include "platform/sdl_input.hpp"
#include "platform/x11_errors.hpp"

namespace engine {

namespace {

std::string sdl_error() {
    const char* e = SDL_GetError();
    return e && *e ? e : "unknown SDL error";
}

// Owns SDL's video subsystem and the window for the length of the loop.
struct SdlSession {
    SDL_Window* window = nullptr;
    bool imgui_backend = false;

    // Runs on every return once SDL_Init has succeeded, so a failed set-up step needs no cleanup
    // of its own. SDL_Quit comes last, as the steps before it still use SDL.
    ~SdlSession() {
        if (imgui_backend) ImGui_ImplSDL2_Shutdown();
        if (window) SDL_DestroyWindow(window);
        SDL_Quit();
    }
};

// Filament makes its own GLX context and aborts on a context it cannot create, so ask SDL first,
// which fails gracefully, whether an OpenGL 4.1 core context is possible at all.
std::expected<void, std::string> probe_gl41() {
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 4);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 1);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_Window* probe = SDL_CreateWindow("", 0, 0, 1, 1, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
    if (!probe) return std::unexpected("OpenGL is not available (" + sdl_error() + ")");
    SDL_GLContext context = SDL_GL_CreateContext(probe);
    // Read before the cleanup below, whose SDL calls may overwrite the error text.
    std::string why = context ? std::string() : sdl_error();
    if (context) SDL_GL_DeleteContext(context);
    SDL_DestroyWindow(probe);
    // The attributes are global to SDL and would otherwise apply to later OpenGL windows too.
    SDL_GL_ResetAttributes();
    if (!context) return std::unexpected("OpenGL 4.1 is not available (" + why + ")");
    return {};
}

void apply_cursor(SDL_Window* window, const Window& w, Window& applied) {
    if (w.cursor_grab != applied.cursor_grab) {
        // Both SDL switches are set together, so that entering one mode also undoes the other:
        // going from Locked to Confined turns relative mode off and the window grab on, and None
        // turns both off.
        SDL_SetRelativeMouseMode(w.cursor_grab == CursorGrabMode::Locked ? SDL_TRUE : SDL_FALSE);
        SDL_SetWindowGrab(window, w.cursor_grab == CursorGrabMode::Confined ? SDL_TRUE : SDL_FALSE);
        applied.cursor_grab = w.cursor_grab;
    }
    if (w.cursor_visible != applied.cursor_visible) {
        SDL_ShowCursor(w.cursor_visible ? SDL_ENABLE : SDL_DISABLE);
        applied.cursor_visible = w.cursor_visible;
    }
    if (w.title != applied.title) {
        SDL_SetWindowTitle(window, w.title.c_str());
        applied.title = w.title;
    }
}

}  // namespace

void WindowPlugin::build(App& app) {
    World& world = app.world();
    detail::init_input(world);
    Window& w = world.resource_mut<Window>();
    w.title = window.title;
    w.width = window.width;
    w.height = window.height;
    app.set_runner([](App& a) {
        auto status = run_window_loop(a);
        if (status) return *status;
        log_write(a.world(), LogLevel::Error, "window", status.error());
        return 1;
    });
}

std::expected<int, std::string> run_window_loop(App& app) {
    World& world = app.world();
    detail::init_input(world);
    const Window initial = world.resource<Window>();

    // Filament draws only into X11 windows; on Wayland SDL then runs through XWayland.
    if (!std::getenv("SDL_VIDEODRIVER")) SDL_SetHint(SDL_HINT_VIDEODRIVER, "x11");
    // Mesa reads the override once, at the first GL context of the process: the probe below.
    apply_mesa_workaround();
    // Before SDL, whose own handler passes errors on to the one it found, and kept until the
    // renderer's driver thread has ended.
    detail::X11ErrorTrap x_errors;
    if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0)
        return std::unexpected("cannot open the window: " + sdl_error());
    SdlSession session;
    if (auto gl = probe_gl41(); !gl) return std::unexpected("cannot start the renderer: " + gl.error());

    // Zero falls back to a default for each side by itself: 0 x 600 opens as 1280 x 600.
    const int width = int(initial.width ? initial.width : 1280), height = int(initial.height ? initial.height : 720);
    session.window = SDL_CreateWindow(initial.title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, width,
                                      height, SDL_WINDOW_SHOWN | SDL_WINDOW_RESIZABLE);
    if (!session.window) return std::unexpected("cannot open the window: " + sdl_error());
    SDL_SysWMinfo info;
    // SDL checks this version before it fills the struct, so it must be set first.
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(session.window, &info) || info.subsystem != SDL_SYSWM_X11)
        return std::unexpected("cannot open the window: not an X11 window (the renderer needs X11 or XWayland)");
    void* native = reinterpret_cast<void*>(static_cast<std::uintptr_t>(info.info.x11.window));

    auto ui = std::make_unique<UiContext>(world);
    int dw = width, dh = height;
    // The window manager may have chosen another size than asked for; the renderer and the Window
    // resource get the actual one.
    SDL_GetWindowSize(session.window, &dw, &dh);
    auto created = create_filament_renderer({native, std::uint32_t(dw), std::uint32_t(dh), ui.get()});
    if (!created) return std::unexpected(created.error());
    std::unique_ptr<RenderBackend> renderer = std::move(*created);
    // The backend keeps its state in the current context, so this must come before its init.
    ImGui::SetCurrentContext(ui->context());
    ImGui_ImplSDL2_InitForOpenGL(session.window, nullptr);
    session.imgui_backend = true;
    ui->map_clipboard();
    {
        Window& w = world.resource_mut<Window>();
        w.width = std::uint32_t(dw);
        w.height = std::uint32_t(dh);
    }
    Window applied = initial;
    // Describes the state SDL starts in, not what the app asked for, so that the first
    // apply_cursor sees a difference: an initial Locked grab is applied after the first frame.
    applied.cursor_grab = CursorGrabMode::None;
    applied.cursor_visible = true;

    SDL_DisplayMode mode{};
    const int display = SDL_GetWindowDisplayIndex(session.window);
    detail::FramePacer pacer(display >= 0 && SDL_GetCurrentDisplayMode(display, &mode) == 0 ? mode.refresh_rate : 0);

    FrameDriver driver(app, renderer.get(), ui.get());
    auto last = std::chrono::steady_clock::now();
    int status = 0;
    for (bool running = true; running;) {
        if (auto failure = x_errors.failure(info.info.x11.display)) {
            log_write(world, LogLevel::Warn, "window", "the window ended: " + *failure);
            break;
        }
        detail::begin_input_frame(world);
        SDL_Event ev;
        while (SDL_PollEvent(&ev)) {
            // Typed text goes to ImGui with stand-ins for what it cannot hold (engine/ui.hpp).
            if (ev.type == SDL_TEXTINPUT) ImGui::GetIO().AddInputCharactersUTF8(ui->field_text(ev.text.text).c_str());
            else ImGui_ImplSDL2_ProcessEvent(&ev);
            // A quit does not stop the draining: the remaining events are still applied and
            // dropped strings freed, then the loop ends without another frame.
            if (!detail::apply_sdl_event(world, ev)) running = false;
            if (ev.type == SDL_WINDOWEVENT && ev.window.event == SDL_WINDOWEVENT_SIZE_CHANGED) {
                Window& w = world.resource_mut<Window>();
                w.width = std::uint32_t(ev.window.data1);
                w.height = std::uint32_t(ev.window.data2);
                renderer->resize(w.width, w.height);
            }
            // SDL leaves this string to the receiver to free. It goes last, as the event is still
            // passed to apply_sdl_event above.
            if (ev.type == SDL_DROPFILE || ev.type == SDL_DROPTEXT) SDL_free(ev.drop.file);
        }
        if (!running) break;
        // Stays outside an ImGui frame, as ImGui locks its font atlas from NewFrame on.
        ui->sync_fonts(world);
        auto now = std::chrono::steady_clock::now();
        // Measured from frame start to frame start, so it includes the pacer's sleep: 5 ms of work
        // and 11 ms asleep give the next frame 0.016.
        float dt = std::chrono::duration<float>(now - last).count();
        last = now;
        ImGui_ImplSDL2_NewFrame();
        ImGui::NewFrame();
        driver.frame(dt, true);
        apply_cursor(session.window, world.resource<Window>(), applied);
        if (auto exit = app.exit_status()) {
            status = *exit;
            break;
        }
        std::this_thread::sleep_until(pacer.next_start(std::chrono::steady_clock::now()));
    }
    // The renderer (and the ImGui context it holds) goes before the window it draws into.
    if (session.imgui_backend) ImGui_ImplSDL2_Shutdown();
    // Keeps the session's destructor from shutting the backend down a second time.
    session.imgui_backend = false;
    renderer.reset();
    ui.reset();
    return status;
}

}  // namespace engine
