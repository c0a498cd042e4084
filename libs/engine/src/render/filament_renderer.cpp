#include "engine/render/renderer.hpp"

#include <filament/Engine.h>
#include <filament/Fence.h>
#include <filament/Renderer.h>
#include <filament/Scene.h>
#include <filament/SwapChain.h>

#include <cstdlib>
#include <memory>
#include <optional>

#include "render/filament_assets.hpp"
#include "render/filament_capture.hpp"
#include "render/filament_handle.hpp"
#include "render/filament_labels.hpp"
#include "render/filament_lights.hpp"
#include "render/filament_materials.hpp"
#include "render/filament_renderables.hpp"
#include "render/filament_ui.hpp"
#include "render/filament_views.hpp"
#include "render/vrm_scene.hpp"

namespace engine {

namespace fl = filament;

void apply_mesa_workaround() {
    if (!std::getenv("MESA_EXTENSION_OVERRIDE"))
        ::setenv("MESA_EXTENSION_OVERRIDE", "-GL_EXT_shader_framebuffer_fetch -GL_EXT_shader_framebuffer_fetch_non_coherent", 0);
}

namespace {

// What the renderer's own objects may take from the driver's handle pools (gpu_pools.hpp): the
// pools less room for what Filament and the fixed parts of the renderer take besides (the views
// with their post-processing, shadow and mirror passes, the UI's buffers and primitives, rebuilt
// every frame, and those of the frame in flight). Measured with the client under Xvfb: its own
// objects held 5,818 of the large pool and 10,009 of the medium one and it still drew, with the
// mirror on; at 5,833 and 10,209 the next create crashed.
constexpr PoolUse handle_budget{7200, 9200, 5000};
// Handles made in one frame at most: Filament queues every create in a command buffer of fixed
// size, which a burst overflows (about 5,500 renderables made in one frame corrupted it).
constexpr std::uint32_t handles_per_frame = 1000;

// The frame's scene mirrored into Filament, part by part, in the order `sync` fills them. They
// are destroyed from the bottom up, so what draws with the assets and materials goes first.
struct SceneMirror {
    SceneMirror(SceneContext to, fl::Renderer& renderer, MaterialKinds kinds)
        : budget(handle_budget, handles_per_frame), materials(std::move(kinds)), assets(to.engine, materials, budget),
          renderables(to), vrm(to.engine, to.scene, budget), labels(to, materials, assets),
          lines(to, *materials.lines(), budget), lights(to), cameras(to, renderer) {}
    SceneMirror(const SceneMirror&) = delete;  // the parts hold references to each other
    SceneMirror& operator=(const SceneMirror&) = delete;

    // Only once the driver has run the last frame's commands: what they destroyed is back in the
    // pools.
    void sync(const FrameScene& frame, std::uint32_t width, std::uint32_t height) {
        budget.driver_caught_up();
        assets.sync(frame, {.mesh_going = [&](std::uint32_t mesh) { renderables.drop_using_mesh(mesh); }});
        renderables.sync(frame, assets);
        vrm.sync(frame);
        labels.sync(frame);
        lines.sync(frame);
        lights.sync(frame);
        cameras.sync(frame, assets, width, height);
        assets.collect();
        labels.collect();
    }

    // Declared first: every charge goes back before it goes.
    PoolBudget budget;
    MaterialKinds materials;
    GpuAssets assets;
    Renderables renderables;
    VrmScene vrm;
    Labels labels;
    ImmediateLines lines;
    Lights lights;
    Cameras cameras;
};

class FilamentRenderer final : public RenderBackend {
public:
    ~FilamentRenderer() override { teardown(); }

    std::expected<void, std::string> init(const RendererSettings& settings) {
        width_ = settings.width;
        height_ = settings.height;
        apply_mesa_workaround();
        engine_ = fl::Engine::create(fl::Engine::Backend::OPENGL);
        if (!engine_) return std::unexpected(std::string("the OpenGL backend did not start"));
        swap_ = Owned(*engine_, settings.native_window ? engine_->createSwapChain(settings.native_window)
                                                       : engine_->createSwapChain(width_, height_, 0));
        if (!swap_) return std::unexpected(std::string("no swap chain for the window"));
        renderer_ = Owned(*engine_, engine_->createRenderer());
        scene_ = Owned(*engine_, engine_->createScene());
        auto kinds = MaterialKinds::load(*engine_);
        if (!kinds) return std::unexpected(kinds.error());
        mirror_.emplace(SceneContext{*engine_, *scene_}, *renderer_, std::move(*kinds));
        if (settings.ui) ui_.emplace(*engine_, *settings.ui, width_, height_);
        return {};
    }

    void resize(std::uint32_t width, std::uint32_t height) override {
        if (width == 0 || height == 0) return;
        width_ = width;
        height_ = height;
        if (ui_) ui_->resize(width, height);
    }

    RenderNotes take_notes() override {
        RenderNotes notes;
        if (!mirror_) return notes;
        for (auto [id, version] : mirror_->assets.take_uploaded()) notes.uploaded_images.emplace_back(Handle<Image>{id}, version);
        if (mirror_->budget.first_refusal())
            notes.warnings.push_back("the GPU's handle pools are nearly full: objects past them are left undrawn");
        return notes;
    }

    std::uint64_t request_capture() override { return captures_.request(); }
    std::optional<std::pair<std::uint64_t, Image>> take_capture() override { return captures_.take(); }

    // The poll of the last frame's fence, which `render` also makes first: once it has signalled the
    // fence is gone, so asking again, or rendering after, does not wait on it.
    bool ready_for_frame() override {
        if (frame_done_) {
            if (frame_done_->wait(fl::Fence::Mode::FLUSH, 0) == fl::Fence::FenceStatus::TIMEOUT_EXPIRED) return false;
            frame_done_.reset();
        }
        return true;
    }

    bool render(const FrameScene& scene) override {
        // Filament objects are touched once per drawn frame, never in the loop iterations between:
        // destroyed buffers and primitives (the ImGui helper rebuilds its renderable on every call)
        // go back to the driver's fixed handle pools only when the driver thread runs the frame's
        // commands, and Filament 1.9 does not check for an empty pool (it crashes). So wait until
        // the driver has run the previous frame, which is also when beginFrame() accepts the next
        // one. The changes go in before beginFrame(), which commits material parameters.
        if (!ready_for_frame()) return false;
        if (!synced_) {
            mirror_->sync(scene, width_, height_);
            if (ui_) ui_->sync();
            synced_ = true;
        }
        if (!renderer_->beginFrame(swap_.get())) return false;
        synced_ = false;
        for (fl::View* view : mirror_->cameras.views()) renderer_->render(view);
        if (ui_) renderer_->render(ui_->view());
        captures_.read(*renderer_, width_, height_);
        renderer_->endFrame();
        frame_done_ = Owned(*engine_, engine_->createFence());
        return true;
    }

private:
    void teardown() {
        if (!engine_) return;
        engine_->flushAndWait();  // let pending uploads and reads finish before freeing their memory
        frame_done_.reset();
        mirror_.reset();
        ui_.reset();
        scene_.reset();
        renderer_.reset();
        swap_.reset();
        fl::Engine::destroy(&engine_);
    }

    fl::Engine* engine_ = nullptr;  // the one object not given back through itself: destroyed last
    Owned<fl::SwapChain> swap_;
    Owned<fl::Renderer> renderer_;
    Owned<fl::Scene> scene_;
    std::optional<SceneMirror> mirror_;
    std::optional<UiLayer> ui_;
    Captures captures_;
    Owned<fl::Fence> frame_done_;  // signalled once the driver thread has run the last frame
    bool synced_ = false;          // the scene went in, and no frame has been drawn since
    std::uint32_t width_ = 0, height_ = 0;
};

}  // namespace

std::expected<std::unique_ptr<RenderBackend>, std::string> create_filament_renderer(const RendererSettings& settings) {
    auto renderer = std::make_unique<FilamentRenderer>();
    std::expected<void, std::string> ok;
    try {
        ok = renderer->init(settings);
    } catch (const std::exception& e) {
        ok = std::unexpected(std::string(e.what()));
    } catch (...) {
        ok = std::unexpected(std::string("Filament refused to start"));  // its panics are not std::exceptions
    }
    if (!ok) return std::unexpected("cannot start the renderer: " + ok.error());
    return std::unique_ptr<RenderBackend>(std::move(renderer));
}

}  // namespace engine
