// The engine's frame on the headless path: App::update, the ImGui frame, the scene extraction that
// feeds the renderer, and the per-frame clearing, with a renderer stand-in that reads every item (the
// GPU side is Filament's, not ours). A frame with 1,000 renderables (100 parents of 10 children, all
// moving), 50 labels, a 49 x 2 line grid and a small ImGui window is timed against an empty frame of
// the same driver in the same run, both by this thread's CPU time.
// Prints "ratio <name>: <scene frame / empty frame>" after the table.

#include <benchmark/benchmark.h>
#include <imgui.h>
#include <time.h>

#include <cstdio>
#include <memory>
#include <string>

#include "engine/core/app.hpp"
#include "engine/frame_loop.hpp"
#include "engine/plugins.hpp"
#include "engine/render/components.hpp"
#include "engine/render/frame.hpp"

namespace {

using namespace engine;

struct Spin {
    float speed = 1;
};

class CountingRenderer : public RenderBackend {
public:
    bool render(const FrameScene& scene) override {
        for (const DrawItem& d : scene.draws) sum += d.world[3][0] + float(d.layers);
        for (const LabelItem& l : scene.labels) sum += float(l.label->text.size());
        for (const CameraItem& c : scene.cameras) sum += c.world[3][2];
        if (scene.lines) sum += float(scene.lines->vertices.size());
        return true;
    }
    void resize(std::uint32_t, std::uint32_t) override {}
    std::uint64_t request_capture() override { return 0; }
    std::optional<std::pair<std::uint64_t, Image>> take_capture() override { return std::nullopt; }
    float sum = 0;
};

void spin(World& w) {
    for (auto [e, t, s] : w.query<Transform, const Spin>()) t.rotation = t.rotation * from_euler_yxz(0.01f * s.speed, 0);
}

void grid(World& w) {
    Lines& lines = w.resource_mut<Lines>();
    for (int i = -24; i <= 24; ++i) {
        Color c = i == 0 ? Color::srgb(0.8f, 0.8f, 0.8f, 0.4f) : Color::srgb(0.55f, 0.62f, 0.55f, 0.18f);
        lines.line({-24, 0.002f, float(i)}, {24, 0.002f, float(i)}, c);
        lines.line({float(i), 0.002f, -24}, {float(i), 0.002f, 24}, c);
    }
}

void hud(World&) {
    ImGui::Begin("HUD");
    ImGui::TextUnformatted("オンライン");
    ImGui::Text("objects %d", 1000);
    ImGui::End();
}

void populate(World& w) {
    Handle<Mesh> cube = w.resource_mut<Assets<Mesh>>().add(cuboid(0.5f, 0.5f, 0.5f));
    Handle<StandardMaterial> material = w.resource_mut<Assets<StandardMaterial>>().add(StandardMaterial{});
    w.spawn(Transform::from_xyz(0, 1.6f, 4).looking_at({0, 0, 0}), Camera{});
    for (int p = 0; p < 100; ++p) {
        Entity parent = w.spawn(Transform::from_xyz(float(p % 10) * 2, 0, float(p / 10) * 2), Visibility::Inherited, Spin{});
        for (int c = 0; c < 10; ++c) {
            Entity child = w.spawn(Transform::from_xyz(0, float(c) * 0.6f, 0), Mesh3d{cube}, MeshMaterial3d{material},
                                   Spin{float(c)});
            set_parent(w, child, parent);
        }
        if (p < 50) {
            Entity label = w.spawn(Transform::from_xyz(0, 6.2f, 0.04f), TextLabel{"file " + std::to_string(p) + ".png"});
            set_parent(w, label, parent);
        }
    }
}

struct Rig {
    explicit Rig(bool scene) {
        app.add_plugin(LogPlugin{}).add_plugin(RenderPlugin{}).add_plugin(UiPlugin{});
        app.world().resource_mut<UiSettings>().font_size = 12.0f;
        app.world().init_resource<Window>().width = 1280;
        app.world().resource_mut<Window>().height = 720;
        if (scene) {
            app.add_systems(Schedule::Startup, populate);
            app.add_systems(Schedule::Update, group(spin, grid, hud));
        }
        ui = std::make_unique<UiContext>(app.world());
        driver = std::make_unique<FrameDriver>(app, &renderer, ui.get());
        driver->frame(0.016f);  // start-up
    }
    App app;
    CountingRenderer renderer;
    std::unique_ptr<UiContext> ui;
    std::unique_ptr<FrameDriver> driver;
};

double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

double empty_total = 0, scene_total = 0;
long frames_total = 0;

// Alternates an empty frame and a scene frame so both see the same machine state.
void BM_FrameAgainstEmpty(benchmark::State& state) {
    Rig empty(false), scene(true);
    double e = 0, s = 0;
    for (auto _ : state) {
        double t0 = thread_cpu_seconds();
        empty.driver->frame(0.016f);
        double t1 = thread_cpu_seconds();
        scene.driver->frame(0.016f);
        double t2 = thread_cpu_seconds();
        e += t1 - t0;
        s += t2 - t1;
    }
    benchmark::DoNotOptimize(scene.renderer.sum);
    state.counters["empty_us"] = benchmark::Counter(e * 1e6 / double(state.iterations()));
    state.counters["scene_us"] = benchmark::Counter(s * 1e6 / double(state.iterations()));
    empty_total += e;
    scene_total += s;
    frames_total += long(state.iterations());
}
BENCHMARK(BM_FrameAgainstEmpty)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    if (frames_total > 0 && empty_total > 0)
        std::printf("ratio frame with 1000 renderables and 50 labels: %.2f (scene frame %.1f us / empty frame %.1f us, CPU)\n",
                    scene_total / empty_total, scene_total * 1e6 / double(frames_total),
                    empty_total * 1e6 / double(frames_total));
    benchmark::Shutdown();
    return 0;
}
