// One frame of the world client in a large space, headless (no renderer, no UI frame): the network
// pump taking one 200-change delta, then the frame with the network chain and the world systems,
// in a space of 10,000 entities (boxes, images, files and links, and 50 walking peers). Timed
// against copying the 200 changed entities in the same run, on their own and interleaved.
// Prints "ratio world frame ...: <frame time / copy time>" after the table.
//
// Then, with the Filament renderer on an offscreen swap chain under Xvfb (its own, started on a free
// display, unless DISPLAY is set; skipped without Xvfb), times frames of a space of 10,000 objects
// and 50 peers walking in every frame's delta against an empty world's frames in the same run, and
// prints "ratio xvfb frame of 10000 objects and 50 walking peers ...": the large space's frame less
// the renderer's own work in it (the time spent inside its render call), over the empty world's
// frame less the renderer's work in that, and the frames the renderer drew of each run.

#include <benchmark/benchmark.h>

#include "ratio_reporter.hpp"
#include "space_entities.hpp"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app_state.hpp"
#include "net/bootstrap.hpp"
#include "net/plugin.hpp"
#include "net/state.hpp"
#include "world/plugin.hpp"

#include <engine/core/app.hpp>
#include <engine/core/state.hpp>
#include <engine/frame_loop.hpp>
#include <engine/input.hpp>
#include <engine/render/render_plugin.hpp>
#include <engine/render/renderer.hpp>
#include <space_protocol/server_messages.hpp>

namespace {

using client_core::net::client::NetEvent;
using space_protocol::messages::ChangeOp;
using space_protocol::messages::ServerMessage;
using space_protocol::messages::SpaceChange;
using space_protocol::messages::SpaceEntity;

constexpr int entity_count = 10'000;
constexpr int peer_count = 50;
constexpr int change_count = 200;

// Entity i at step `step` of its motion: the first 50 are walking peers, the rest objects of
// every kind spread over the floor.
SpaceEntity make_entity(int i, int step) {
    constexpr BenchKind kinds[] = {BenchKind::Box, BenchKind::Image, BenchKind::File, BenchKind::Link};
    return bench_entity(i, i < peer_count ? BenchKind::Peer : kinds[i % 4], step);
}

// Delta `step`: every peer walks on, and 150 objects spread over the space move.
std::vector<SpaceChange> make_changes(int step) {
    std::vector<SpaceChange> changes;
    changes.reserve(change_count);
    for (int i = 0; i < peer_count; ++i) changes.push_back({ChangeOp::Upsert, make_entity(i, step), std::nullopt, std::nullopt});
    for (int k = 0; k < change_count - peer_count; ++k) {
        const int i = peer_count + (k * 61 + step * 7) % (entity_count - peer_count);
        changes.push_back({ChangeOp::Upsert, make_entity(i, step), std::nullopt, std::nullopt});
    }
    return changes;
}

constexpr const char* welcome_head =
    R"({"type":"space_welcome","self":{"peerId":"12D3KooWQYhTNQdmr3ArTeUHRYzFg94BKyTkoWBDWez9kSCVe2Xo","entityId":"ent-self","name":"Ann","color":"#e0a040"},)"
    R"("sessionId":"main","templateId":"qelmor-3d","schemaVersion":1,)"
    R"("scope":{"sessionId":"main","read":{"dims":["space.position"],"filter":{}},"write":{"dims":["space.position"],"filter":{},"canCreate":true,"canDelete":true,"maxEntities":20000}},)"
    R"("dimensions":{},"subscriptionId":"sub-main","version":1,"seq":1,"at":1766300000000.0,"entities":[],)"
    R"("ipfs":{"peerId":"12D3KooWPjceQrSwdWXPyLLeABRXmuqt69Rg3sBYbU1Nft9HyQ6X","wsPort":4002},"tickRate":20})";

// The client without its window: the network chain and the world plug-in, joined to a space of
// `count` entities (10,000 unless told) and standing in the world; `renderer` draws its frames.
struct Client {
    explicit Client(int count = entity_count, engine::RenderBackend* renderer = nullptr) {
        app.add_plugin(engine::RenderPlugin{});
        app.init_state<AppState>();
        app.insert_resource(engine::ButtonInput<engine::KeyCode>{})
            .insert_resource(engine::ButtonInput<engine::MouseButton>{})
            .insert_resource(net::ClientConfig{})
            .insert_resource(net::NetState{})
            .insert_resource(net::SpaceStore{})
            .insert_resource(net::ContentCache{})
            .insert_resource(net::PendingPlacements{})
            .insert_resource(net::BootstrapResolver{[](const std::string&) {
                return std::expected<std::vector<boost::asio::ip::address>, std::string>(
                    std::vector{boost::asio::ip::make_address("127.0.0.1")});
            }})
            .insert_resource(net::NetHandle{client_core::net::client::NetHandle::spawn(std::nullopt)});
        app.world().resource_mut<net::NetState>().server_url = "ws://127.0.0.1:8787/ws";
        app.add_plugin(net::NetPlugin{}).add_plugin(world::WorldPlugin{});
        driver = std::make_unique<engine::FrameDriver>(app, renderer, nullptr);

        auto welcome = ServerMessage::from_json(welcome_head);
        if (!welcome) throw std::runtime_error(welcome.error());
        auto& entities = std::get<ServerMessage::SpaceWelcome>(welcome->value).entities;
        for (int i = 0; i < count; ++i) entities.push_back(make_entity(i, 0));
        std::vector<NetEvent> events;
        events.push_back(NetEvent::Message{std::move(*welcome)});
        net::apply_net_events(app.world(), std::move(events));
        for (int f = 0; f < 3; ++f) driver->frame(1.0f / 60.0f);  // start-up, entering the world, the first sync
        if (app.world().resource<engine::State<AppState>>().get() != AppState::InWorld)
            throw std::runtime_error("the client did not enter the world");
    }

    // The delta that follows the last one, as the pump receives it: `changes(step)`.
    std::vector<NetEvent> next_delta(std::vector<SpaceChange> (*changes)(int) = make_changes) {
        ++step;
        ServerMessage::SpaceDelta delta{"sub-main", std::uint64_t(1 + step), std::uint64_t(1 + step), 1766300000000.0, changes(step)};
        std::vector<NetEvent> events;
        events.push_back(NetEvent::Message{ServerMessage{std::move(delta)}});
        return events;
    }

    engine::App app;
    std::unique_ptr<engine::FrameDriver> driver;
    int step = 0;
};

void BM_CopyChangedEntities(benchmark::State& state) {
    const auto source = make_changes(1);
    std::vector<SpaceEntity> target(change_count);
    for (auto _ : state) {
        for (int k = 0; k < change_count; ++k) target[k] = *source[k].entity;
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
}

// Also copies each delta's entities just before its frame, so that on a busy machine the
// counters give the two under the same load: "frame_us" and "copy_us", per iteration.
void BM_WorldFrameWithDelta(benchmark::State& state) {
    using clock = std::chrono::steady_clock;
    Client client;
    std::vector<SpaceEntity> copies(change_count);
    double frames = 0, copying = 0;
    for (auto _ : state) {
        auto events = client.next_delta();
        const auto& changes = std::get<ServerMessage::SpaceDelta>(std::get<NetEvent::Message>(events[0].value).message.value).changes;
        const auto copy_start = clock::now();
        for (int k = 0; k < change_count; ++k) copies[k] = *changes[k].entity;
        benchmark::DoNotOptimize(copies.data());
        const auto start = clock::now();
        net::apply_net_events(client.app.world(), std::move(events));
        client.driver->frame(1.0f / 60.0f);
        const double frame = std::chrono::duration<double>(clock::now() - start).count();
        state.SetIterationTime(frame);
        frames += frame;
        copying += std::chrono::duration<double>(start - copy_start).count();
    }
    state.counters["frame_us"] = benchmark::Counter(frames * 1e6 / double(state.iterations()));
    state.counters["copy_us"] = benchmark::Counter(copying * 1e6 / double(state.iterations()));
    const auto& projected = client.app.world().resource<net::NetState>().projected_world;
    if (projected.objects.size() != entity_count - peer_count || projected.peers.size() != peer_count)
        state.SkipWithError("the projection lost entities");
}

BENCHMARK(BM_CopyChangedEntities)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WorldFrameWithDelta)->UseManualTime()->Unit(benchmark::kMicrosecond);


// --- Under Xvfb, with the renderer ------------------------------------------------------------

constexpr int xvfb_objects = 10'000;

// Delta `step` of the large space under Xvfb: every peer walks on.
std::vector<SpaceChange> walking_peers(int step) {
    std::vector<SpaceChange> changes;
    for (int i = 0; i < peer_count; ++i) changes.push_back({ChangeOp::Upsert, make_entity(i, step), std::nullopt, std::nullopt});
    return changes;
}

std::vector<SpaceChange> no_changes(int) { return {}; }

// An X server of the benchmark's own on a free display, which it names once it listens.
class OwnXvfb {
public:
    OwnXvfb() {
        int fds[2];
        if (::pipe(fds) != 0) return;
        // The child of a process with threads may only make system calls: everything is ready before.
        const std::string fd = std::to_string(fds[1]);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(fds[0]);
            const int quiet = ::open("/dev/null", O_WRONLY);
            if (quiet >= 0) {
                ::dup2(quiet, 1);
                ::dup2(quiet, 2);
            }
            ::execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x720x24", "-nolisten", "tcp",
                    "-noreset", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        if (pid_ < 0) {
            ::close(fds[0]);
            return;
        }
        std::string number;
        char c = 0;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        ::close(fds[0]);
        if (!number.empty()) display_ = ":" + number;
    }
    ~OwnXvfb() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    const std::string& display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
};

// The renderer, with the time spent inside its render call added up.
class TimedRenderer : public engine::RenderBackend {
public:
    explicit TimedRenderer(std::unique_ptr<engine::RenderBackend> inner) : inner_(std::move(inner)) {}
    bool render(const engine::FrameScene& scene) override {
        const auto start = std::chrono::steady_clock::now();
        const bool drawn = inner_->render(scene);
        spent += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        drawn_frames += drawn;
        return drawn;
    }
    // The fence poll that decides whether the frame is drawn at all is the renderer's work too.
    bool ready_for_frame() override {
        const auto start = std::chrono::steady_clock::now();
        const bool ready = inner_->ready_for_frame();
        spent += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return ready;
    }
    void resize(std::uint32_t width, std::uint32_t height) override { inner_->resize(width, height); }
    engine::RenderNotes take_notes() override { return inner_->take_notes(); }
    std::uint64_t request_capture() override { return inner_->request_capture(); }
    std::optional<std::pair<std::uint64_t, engine::Image>> take_capture() override { return inner_->take_capture(); }

    double spent = 0.0;
    int drawn_frames = 0;

private:
    std::unique_ptr<engine::RenderBackend> inner_;
};

struct FrameTimes {
    double frame_ms = 0.0;   // per frame: the delta's application and the whole frame, drawing included
    double render_ms = 0.0;  // per frame: inside the renderer's render call
    int drawn = 0;
};

// Frames of a client joined to `count` entities, each after the delta `changes` gives, drawn by a
// renderer of its own. Timing starts once the renderer has drawn `warm_up_drawn` frames: shaders
// are compiled by then, and the space is built (the renderer makes a bounded number of objects a
// frame); it goes on for `xvfb_frames` frames of the loop.
constexpr int warm_up_drawn = 20, xvfb_frames = 240;

std::expected<FrameTimes, std::string> time_frames(int count, std::vector<SpaceChange> (*changes)(int)) {
    using clock = std::chrono::steady_clock;
    auto made = engine::create_filament_renderer({nullptr, 1280, 720, nullptr});
    if (!made) return std::unexpected(made.error());
    TimedRenderer renderer(std::move(*made));
    FrameTimes times;
    {
        Client client(count, &renderer);
        double frames = 0.0;
        // Paced like the window loop, one frame per 1/60 s, so that the renderer's driver finishes
        // a frame before the next is asked for.
        auto next = clock::now();
        const auto give_up = next + std::chrono::seconds(120);
        int timed = -1;  // frames timed so far, once the warm-up is over
        while (timed < xvfb_frames) {
            std::this_thread::sleep_until(next);
            next = std::max(next + std::chrono::microseconds(16'667), clock::now());
            if (timed < 0 && (renderer.drawn_frames >= warm_up_drawn || clock::now() > give_up)) {
                renderer.spent = 0.0;
                renderer.drawn_frames = 0;
                timed = 0;
            }
            auto events = client.next_delta(changes);
            const auto start = clock::now();
            net::apply_net_events(client.app.world(), std::move(events));
            client.driver->frame(1.0f / 60.0f);
            if (timed >= 0) {
                frames += std::chrono::duration<double>(clock::now() - start).count();
                ++timed;
            }
        }
        times.frame_ms = frames * 1e3 / xvfb_frames;
        times.render_ms = renderer.spent * 1e3 / xvfb_frames;
        times.drawn = renderer.drawn_frames;
    }
    return times;
}

void print_xvfb_figure() {
    const std::string what = "xvfb frame of " + std::to_string(xvfb_objects) + " objects and " + std::to_string(peer_count) +
                             " walking peers without its drawing against the empty world's";
    std::unique_ptr<OwnXvfb> own;
    if (!std::getenv("DISPLAY")) {
        if (::access("/usr/bin/Xvfb", X_OK) != 0) {
            std::printf("ratio %s: skipped, Xvfb is not installed\n", what.c_str());
            return;
        }
        own = std::make_unique<OwnXvfb>();
        if (own->display().empty()) {
            std::printf("ratio %s: skipped, Xvfb did not start\n", what.c_str());
            return;
        }
        ::setenv("DISPLAY", own->display().c_str(), 1);
    }
    ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
    engine::apply_mesa_workaround();
    const auto empty = time_frames(0, no_changes);
    const auto large = empty ? time_frames(peer_count + xvfb_objects, walking_peers) : empty;
    if (!empty || !large) {
        std::printf("ratio %s: skipped, %s\n", what.c_str(), (empty ? large : empty).error().c_str());
        return;
    }
    // What the world's systems, the extraction and the loop cost beside the renderer's own work.
    const double large_rest = large->frame_ms - large->render_ms, empty_rest = empty->frame_ms - empty->render_ms;
    std::printf("ratio %s: %.2f (%.2f ms - %.2f ms drawing / %.2f ms - %.2f ms drawing); frames drawn: %d of %d with the "
                "objects against %d of %d empty (%.2f)\n",
                what.c_str(), empty_rest > 0 ? large_rest / empty_rest : 0.0, large->frame_ms, large->render_ms, empty->frame_ms,
                empty->render_ms, large->drawn, xvfb_frames, empty->drawn, xvfb_frames,
                empty->drawn > 0 ? double(large->drawn) / empty->drawn : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
    const int status = run_with_ratios(argc, argv,
                                       {{"world frame of 10000 entities with a 200-change delta against copying the 200",
                                         "BM_WorldFrameWithDelta", "BM_CopyChangedEntities"}});
    if (status == 0) print_xvfb_figure();
    return status;
}
