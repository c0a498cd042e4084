// The incremental projection against the full one: random runs of welcomes, snapshots and deltas
// (upserts, removals, gaps, stale versions, other subscriptions, one id changed several times in
// one delta) into a replica, each step followed by the refresh's update and a comparison with
// project_entities over the whole replica.
// TEVRA_PROJECTION_SEED=<n> runs that one seed instead of the fixed list.

#include "net/plugin.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

using client_core::net::store::SpaceStore;
using space_protocol::Json;
using space_protocol::messages::ChangeOp;
using space_protocol::messages::SpaceChange;
using space_protocol::messages::SpaceEntity;
using space_protocol::projection::ProjectedWorld;

class RandomReplica {
public:
    explicit RandomReplica(std::uint64_t seed) : rng_(seed) {}

    // One welcome, snapshot or delta, or a few of them before the projection catches up.
    void step() {
        const int messages = pick(0, 3) == 0 ? pick(2, 4) : 1;
        for (int m = 0; m < messages; ++m) {
            if (pick(0, 9) == 0) replace();
            else delta();
        }
    }

    SpaceStore store;

private:
    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    bool chance(int percent) { return pick(0, 99) < percent; }

    std::string id() { return "e" + std::to_string(pick(0, 15)); }
    std::string subscription() { return chance(85) ? "sub-a" : "sub-b"; }
    std::uint64_t version() { return std::uint64_t(pick(0, 6)); }

    // Kinds that land in each of the maps, or in none; with or without playback.
    SpaceEntity entity() {
        static const char* const kinds[] = {"box", "image", "file", "link", "peer", "Box", "chair"};
        Json d = Json::object();
        if (!chance(10)) d["entity.kind"] = kinds[pick(0, 6)];
        if (chance(20)) d["entity.kind"] = 7;
        d["space.position"] = Json::array({pick(-9, 9) * 0.5, 0.0, pick(-9, 9) * 0.25});
        if (chance(50)) d["space.yaw"] = pick(0, 30) * 0.1;
        if (chance(30)) d["box.color"] = "#" + std::to_string(pick(100000, 999999));
        if (chance(30)) d["content.name"] = chance(30) ? "" : "n" + std::to_string(pick(0, 9));
        if (chance(30)) d["peer.name"] = "p" + std::to_string(pick(0, 9));
        if (chance(30)) d["interaction.heldBy"] = chance(50) ? "" : "me";
        if (chance(30)) d["time.playback"] = Json{{"playing", chance(50)}, {"time", pick(0, 99) * 0.5}, {"at", 7}};
        if (chance(5)) d["time.playback"] = "not an object";
        return {id(), version(), std::move(d)};
    }

    void replace() {
        std::vector<SpaceEntity> list;
        for (int n = pick(0, 12); n > 0; --n) list.push_back(entity());  // ids repeat: the later wins
        store.replace(subscription(), version(), std::uint64_t(pick(0, 3)), std::move(list));
    }

    void delta() {
        std::uint64_t seq = store.seq + 1;
        if (chance(10)) seq += std::uint64_t(pick(1, 2));  // a gap
        else if (chance(5)) seq = store.seq;                // stale
        std::vector<SpaceChange> changes;
        for (int n = pick(0, 6); n > 0; --n) {
            SpaceChange c;
            if (chance(60)) {
                c.op = ChangeOp::Upsert;
                if (!chance(5)) c.entity = entity();
            } else {
                c.op = ChangeOp::Remove;
                if (!chance(5)) c.id = id();
                if (chance(60)) c.version = version();
            }
            changes.push_back(std::move(c));
            if (chance(15)) changes.push_back(changes.back());  // the same id twice in a row
        }
        (void)store.apply_delta(subscription(), version(), seq, std::move(changes));
    }

    std::mt19937_64 rng_;
};

std::vector<std::uint64_t> seeds() {
    if (const char* fixed = std::getenv("TEVRA_PROJECTION_SEED")) return {std::strtoull(fixed, nullptr, 10)};
    std::vector<std::uint64_t> all;
    for (std::uint64_t s = 1; s <= 60; ++s) all.push_back(s);
    return all;
}

}  // namespace

TEST(IncrementalProjection, EqualsTheFullProjectionAfterEveryStep) {
    for (std::uint64_t seed : seeds()) {
        RandomReplica run(seed);
        ProjectedWorld projected;
        for (int step = 1; step <= 300; ++step) {
            run.step();
            net::update_projection(projected, run.store);
            const ProjectedWorld full = net::project_store(run.store);
            const bool same = projected.objects == full.objects && projected.peers == full.peers &&
                              projected.playback == full.playback;
            ASSERT_TRUE(same) << "seed " << seed << " (TEVRA_PROJECTION_SEED=" << seed << "), step " << step
                              << ": objects " << projected.objects.size() << "/" << full.objects.size() << ", peers "
                              << projected.peers.size() << "/" << full.peers.size() << ", playback "
                              << projected.playback.size() << "/" << full.playback.size();
            ASSERT_TRUE(run.store.pending.empty());
        }
    }
}
