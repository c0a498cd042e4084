// One frame of the world client in a large space, headless (no renderer, no UI frame): the network
// pump taking one 200-change delta, then the frame with the network chain and the world systems,
// in a space of 10,000 entities (boxes, images, files and links, and 50 walking peers). Timed
// against copying the 200 changed entities in the same run, on their own and interleaved.
// Prints "ratio world frame ...: <frame time / copy time>" after the table.

#include <benchmark/benchmark.h>

#include "ratio_reporter.hpp"
#include "space_entities.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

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
// 10,000 entities and standing in the world.
struct Client {
    Client() {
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
        driver = std::make_unique<engine::FrameDriver>(app, nullptr, nullptr);

        auto welcome = ServerMessage::from_json(welcome_head);
        if (!welcome) throw std::runtime_error(welcome.error());
        auto& entities = std::get<ServerMessage::SpaceWelcome>(welcome->value).entities;
        for (int i = 0; i < entity_count; ++i) entities.push_back(make_entity(i, 0));
        std::vector<NetEvent> events;
        events.push_back(NetEvent::Message{std::move(*welcome)});
        net::apply_net_events(app.world(), std::move(events));
        for (int f = 0; f < 3; ++f) driver->frame(1.0f / 60.0f);  // start-up, entering the world, the first sync
        if (app.world().resource<engine::State<AppState>>().get() != AppState::InWorld)
            throw std::runtime_error("the client did not enter the world");
    }

    // The delta that follows the last one, as the pump receives it.
    std::vector<NetEvent> next_delta() {
        ++step;
        ServerMessage::SpaceDelta delta{"sub-main", std::uint64_t(1 + step), std::uint64_t(1 + step), 1766300000000.0, make_changes(step)};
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

}  // namespace

int main(int argc, char** argv) {
    return run_with_ratios(argc, argv,
                           {{"world frame of 10000 entities with a 200-change delta against copying the 200",
                             "BM_WorldFrameWithDelta", "BM_CopyChangedEntities"}});
}
