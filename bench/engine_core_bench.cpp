// The app core's hot paths against plain loops over vectors of the same data, in the same run:
// one query over 10,000 entities with two components, and a frame of 20 systems that each run it.
// Prints "ratio <name>: <core time / plain time>" after the table.

#include <benchmark/benchmark.h>

#include "ratio_reporter.hpp"

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "engine/core/app.hpp"

namespace {

constexpr int entity_count = 10'000;
constexpr int system_count = 20;

struct Position {
    float x = 0, y = 0, z = 0;
};
struct Velocity {
    float x = 0, y = 0, z = 0;
};

void step(Position& p, const Velocity& v) {
    p.x += v.x * 0.016f;
    p.y += v.y * 0.016f;
    p.z += v.z * 0.016f;
}

struct PlainData {
    std::vector<Position> positions;
    std::vector<Velocity> velocities;
    PlainData() {
        for (int i = 0; i < entity_count; ++i) {
            positions.push_back({float(i), 0, 0});
            velocities.push_back({1, float(i % 7), 2});
        }
    }
    void run() {
        for (std::size_t i = 0; i < positions.size(); ++i) step(positions[i], velocities[i]);
        benchmark::DoNotOptimize(positions.data());
        benchmark::ClobberMemory();
    }
};

void fill(engine::World& world) {
    for (int i = 0; i < entity_count; ++i)
        world.spawn(Position{float(i), 0, 0}, Velocity{1, float(i % 7), 2});
}

void move_system(engine::World& world) {
    world.query<Position, const Velocity>().each([](engine::Entity, Position& p, const Velocity& v) { step(p, v); });
    benchmark::ClobberMemory();
}

void BM_PlainLoop(benchmark::State& state) {
    PlainData data;
    for (auto _ : state) data.run();
}

void BM_Query(benchmark::State& state) {
    engine::World world;
    fill(world);
    for (auto _ : state) move_system(world);
}

// The same query written as a range-for loop, as most systems do.
void BM_QueryLoop(benchmark::State& state) {
    engine::World world;
    fill(world);
    for (auto _ : state) {
        for (auto [e, p, v] : world.query<Position, const Velocity>()) step(p, v);
        benchmark::ClobberMemory();
    }
}

void BM_PlainFrame(benchmark::State& state) {
    PlainData data;
    for (auto _ : state)
        for (int s = 0; s < system_count; ++s) data.run();
}

void BM_Frame(benchmark::State& state) {
    engine::App app;
    fill(app.world());
    for (int s = 0; s < system_count; ++s) app.add_systems(engine::Schedule::Update, move_system);
    app.update();  // Startup and the first transitions out of the measured loop
    for (auto _ : state) app.update();
}

BENCHMARK(BM_PlainLoop);
BENCHMARK(BM_Query);
BENCHMARK(BM_QueryLoop);
BENCHMARK(BM_PlainFrame);
BENCHMARK(BM_Frame);

}  // namespace

int main(int argc, char** argv) {
    return run_with_ratios(argc, argv,
                           {{"query over 10000 entities", "BM_Query", "BM_PlainLoop"},
                            {"range-for query over 10000 entities", "BM_QueryLoop", "BM_PlainLoop"},
                            {"frame of 20 systems", "BM_Frame", "BM_PlainFrame"}});
}
