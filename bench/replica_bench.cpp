// The replica's hot path against a plain baseline, in the same run: applying a delta of 200
// upserts to a replica of 10,000 entities, against copying 200 such entities.
// Prints "ratio apply_delta ...: <apply time / copy time>" after the table.

#include <benchmark/benchmark.h>

#include "ratio_reporter.hpp"

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "client_core/net/store.hpp"

namespace {

using client_core::net::store::SpaceStore;
using space_protocol::messages::ChangeOp;
using space_protocol::messages::SpaceChange;
using space_protocol::messages::SpaceEntity;

constexpr int entity_count = 10'000;
constexpr int change_count = 200;

// A peer-like entity: a handful of dimensions, as pose patches bring them.
SpaceEntity make_entity(int i, std::uint64_t version) {
    return {"entity-" + std::to_string(i),
            version,
            {{"entity.kind", "participant"},
             {"participant.name", "peer " + std::to_string(i)},
             {"space.position", {double(i), 1.6, -double(i)}},
             {"space.crouch", 0.25},
             {"space.lean", 0.0},
             {"avatar.head", {0.0, 0.0, 0.0, 1.0}}}};
}

std::vector<SpaceEntity> make_entities() {
    std::vector<SpaceEntity> all;
    all.reserve(entity_count);
    for (int i = 0; i < entity_count; ++i) all.push_back(make_entity(i, 1));
    return all;
}

// Changes spread over the whole replica, each a newer version of a stored entity.
std::vector<SpaceChange> make_changes(std::uint64_t version) {
    std::vector<SpaceChange> changes;
    changes.reserve(change_count);
    for (int k = 0; k < change_count; ++k)
        changes.push_back({ChangeOp::Upsert, make_entity((k * 50 + int(version)) % entity_count, version),
                           std::nullopt, std::nullopt});
    return changes;
}

void BM_CopyEntities(benchmark::State& state) {
    const auto source = make_changes(2);
    std::vector<SpaceEntity> target(change_count);
    for (auto _ : state) {
        for (int k = 0; k < change_count; ++k) target[k] = *source[k].entity;
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
}

void BM_ApplyDelta(benchmark::State& state) {
    SpaceStore store;
    store.replace("sub", 1, 1, make_entities());
    std::uint64_t seq = 1;
    for (auto _ : state) {
        state.PauseTiming();
        auto changes = make_changes(seq + 1);
        state.ResumeTiming();
        auto outcome = store.apply_delta("sub", seq + 1, seq + 1, std::move(changes));
        benchmark::DoNotOptimize(outcome);
        ++seq;
    }
    if (store.entities.size() != entity_count) state.SkipWithError("replica lost entities");
}

BENCHMARK(BM_CopyEntities);
BENCHMARK(BM_ApplyDelta);

}  // namespace

int main(int argc, char** argv) {
    return run_with_ratios(argc, argv, {{"apply_delta of 200 upserts into 10000 entities against copying the 200", "BM_ApplyDelta", "BM_CopyEntities"}});
}
