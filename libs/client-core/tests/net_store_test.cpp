/*
 * Checks the client's copy of a space, which replace loads whole and apply_delta moves on one
 * numbered step at a time. A delta is first judged by subscription and sequence number, and only
 * an Applied one changes seq, version, loaded or the entities; Ignored and Gap leave the store as
 * it was. Within an applied delta the changes run in order, each decided by the version of the
 * entity it names.
 */
#include "client_core/net/store.hpp"

#include <gtest/gtest.h>

#include <limits>

using namespace client_core::net::store;
using space_protocol::messages::ChangeOp;

namespace {

SpaceEntity entity(std::string id, std::uint64_t version, std::string kind = "box") {
    return {std::move(id), version, {{"entity.kind", std::move(kind)}}};
}
// An upsert carries its id and version inside the entity, a removal in the two separate fields
// after it.
SpaceChange upsert(SpaceEntity e) { return {ChangeOp::Upsert, std::move(e), std::nullopt, std::nullopt}; }
// Names "a" but brings no entity, so the row using it shows that the id alone does not touch the
// stored "a".
SpaceChange upsert_without_entity() { return {ChangeOp::Upsert, std::nullopt, "a", std::nullopt}; }
SpaceChange removal(std::optional<std::string> id, std::optional<std::uint64_t> version = std::nullopt) {
    return {ChangeOp::Remove, std::nullopt, std::move(id), version};
}

// Clears the flag that replace sets, so a test can tell whether apply_delta set it again. The
// subscription is "sub" and the version 3, which later deltas have to match or may overwrite.
SpaceStore snapshot_at(std::uint64_t seq, std::vector<SpaceEntity> entities = {}) {
    SpaceStore store;
    store.replace("sub", 3, seq, std::move(entities));
    store.loaded = false;
    return store;
}

}  // namespace

TEST(SpaceStore, StartsEmpty) {
    const SpaceStore store;
    EXPECT_EQ(store.subscription_id, std::nullopt);
    EXPECT_TRUE(store.entities.empty());
    EXPECT_EQ(store.version, 0u);
    EXPECT_EQ(store.seq, 0u);
    EXPECT_FALSE(store.loaded);
}

TEST(SpaceStore, ReplaceKeepsTheLaterOfTwoEntitiesWithOneId) {
    // Starts from a filled store to show that replace drops earlier entities instead of merging
    // the new ones in.
    SpaceStore store = snapshot_at(1, {entity("old", 1)});
    store.replace("sub-2", 9, 40, {entity("a", 1, "box"), entity("b", 1), entity("a", 2, "image")});
    EXPECT_EQ(store.subscription_id, "sub-2");
    EXPECT_EQ(store.version, 9u);
    EXPECT_EQ(store.seq, 40u);
    EXPECT_TRUE(store.loaded);
    ASSERT_EQ(store.entities.size(), 2u);  // "old" is gone with the old map
    EXPECT_EQ(store.entities.at("a"), entity("a", 2, "image"));
    EXPECT_EQ(store.entities.at("b").id, "b");
}

TEST(SpaceStore, DeltaOutcomesBySubscriptionAndSequence) {
    // With no subscription yet, even number 1, which would follow the initial seq of 0, is
    // ignored.
    SpaceStore fresh;
    EXPECT_EQ(fresh.apply_delta("sub", 1, 1, {upsert(entity("a", 1))}), DeltaOutcome(DeltaOutcome::Ignored{}));
    EXPECT_TRUE(fresh.entities.empty());
    EXPECT_FALSE(fresh.loaded);

    SpaceStore store = snapshot_at(7);
    // Another subscription is ignored even when its number would follow; the comparison is byte-wise.
    EXPECT_EQ(store.apply_delta("other", 4, 8, {}), DeltaOutcome(DeltaOutcome::Ignored{}));
    EXPECT_EQ(store.apply_delta("SUB", 4, 8, {}), DeltaOutcome(DeltaOutcome::Ignored{}));
    EXPECT_EQ(store.seq, 7u);

    EXPECT_EQ(store.apply_delta("sub", 4, 8, {upsert(entity("a", 1))}), DeltaOutcome(DeltaOutcome::Applied{}));
    EXPECT_EQ(store.seq, 8u);
    EXPECT_EQ(store.version, 4u);
    // Reset after the applied delta, so that the check below proves a gap does not set it.
    store.loaded = false;
    // Gap holds the expected number, then the received one: at seq 8 the next is 9, so both a skip
    // to 10 and a repeat of 8 are gaps. The removal would take "a" away if either delta were
    // applied.
    EXPECT_EQ(store.apply_delta("sub", 5, 10, {removal("a")}), DeltaOutcome(DeltaOutcome::Gap{9, 10}));
    EXPECT_EQ(store.apply_delta("sub", 5, 8, {removal("a")}), DeltaOutcome(DeltaOutcome::Gap{9, 8}));
    EXPECT_EQ(store.seq, 8u);
    EXPECT_EQ(store.version, 4u);
    EXPECT_FALSE(store.loaded);
    EXPECT_EQ(store.entities.count("a"), 1u);
}

TEST(SpaceStore, SequenceSaturatesAtTheLargestValue) {
    // Adding one to the largest value would wrap to 0 and make a delta numbered 0 look like the
    // next. The expected number stays at the top instead, so 0 is a gap and the top value itself
    // is applied, again leaving seq there.
    constexpr auto top = std::numeric_limits<std::uint64_t>::max();
    SpaceStore store = snapshot_at(top);
    EXPECT_EQ(store.apply_delta("sub", 1, 0, {}), DeltaOutcome(DeltaOutcome::Gap{top, 0}));
    EXPECT_EQ(store.apply_delta("sub", 1, top, {}), DeltaOutcome(DeltaOutcome::Applied{}));
    EXPECT_EQ(store.seq, top);
}

TEST(SpaceStore, VersionGuardsOfEachChange) {
    struct Row {
        const char* what;
        std::vector<SpaceChange> changes;
        std::optional<SpaceEntity> left;  // what is stored under "a" afterwards
    };
    const auto stored = entity("a", 5, "box");
    // A change counts when its version is at least the stored 5: an upsert at 4 is dropped, one at
    // 5 replaces. A removal follows the same rule but always counts without a version. Once "a" is
    // removed its version is forgotten, which is why the upsert at version 1 is accepted after a
    // removal.
    const Row rows[] = {
        {"upsert of an equal version replaces", {upsert(entity("a", 5, "image"))}, entity("a", 5, "image")},
        {"upsert of a higher version replaces whole", {upsert({"a", 6, {{"other", 1}}})}, SpaceEntity{"a", 6, {{"other", 1}}}},
        {"upsert of a lower version is discarded", {upsert(entity("a", 4, "image"))}, stored},
        {"remove of a lower version keeps", {removal("a", 4)}, stored},
        {"remove of the same version removes", {removal("a", 5)}, std::nullopt},
        {"remove of a higher version removes", {removal("a", 6)}, std::nullopt},
        {"remove without a version removes", {removal("a")}, std::nullopt},
        {"remove without an id is skipped", {removal(std::nullopt)}, stored},
        {"upsert without an entity is skipped", {upsert_without_entity()}, stored},
        {"upsert then remove leaves nothing", {upsert(entity("a", 7)), removal("a")}, std::nullopt},
        {"remove then upsert leaves the upsert", {removal("a"), upsert(entity("a", 1, "image"))}, entity("a", 1, "image")},
        {"remove of a missing id changes nothing", {removal("b")}, stored},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // A new store for each row keeps one row's changes out of the next, and seq 1 makes the
        // delta numbered 2 follow on.
        SpaceStore store = snapshot_at(1, {stored});
        // Applied describes the delta as a whole: it is returned, and seq advances, even when its
        // single change is discarded or skipped.
        EXPECT_EQ(store.apply_delta("sub", 2, 2, row.changes), DeltaOutcome(DeltaOutcome::Applied{}));
        EXPECT_TRUE(store.loaded);
        EXPECT_EQ(store.seq, 2u);
        auto found = store.entities.find("a");
        if (row.left) {
            ASSERT_NE(found, store.entities.end());
            EXPECT_EQ(found->second, *row.left);
        } else {
            EXPECT_EQ(found, store.entities.end());
        }
    }
}

TEST(SpaceStore, EmptyDeltaStillAdvancesAndMarksLoaded) {
    // The snapshot has version 3, so the delta's version 1 below lowers it.
    SpaceStore store = snapshot_at(3, {entity("a", 1)});
    EXPECT_EQ(store.apply_delta("sub", 1, 4, {}), DeltaOutcome(DeltaOutcome::Applied{}));
    EXPECT_EQ(store.seq, 4u);
    EXPECT_EQ(store.version, 1u);  // set without comparing: it may go down
    EXPECT_TRUE(store.loaded);
    EXPECT_EQ(store.entities.size(), 1u);
}

// A replacing upsert writes into the stored entity's storage: nothing of the old dimensions may
// survive, and numbers keep the kind they arrive with (the protocol text tells 1 from 1.0).
TEST(SpaceStore, ReplacingUpsertLeavesExactlyTheNewDimensions) {
    struct Row {
        const char* before;
        const char* after;
    };
    // The key sets overlap in different ways: going from b, d to a, b, c, d, e adds keys before,
    // between and after the old ones, and the next row takes them away again. Other rows change a
    // value's type, length or nesting under the same key.
    const Row rows[] = {
        {R"({"a":1,"b":"x","c":[1,2,3]})", R"({"a":2,"b":"y","c":[4,5,6]})"},
        {R"({"b":1,"d":2})", R"({"a":0,"b":1,"c":3,"d":2,"e":9})"},
        {R"({"a":0,"b":1,"c":3,"d":2,"e":9})", R"({"b":1,"d":2})"},
        {R"({"a":1,"b":2})", R"({"c":3,"d":4})"},
        {R"({"a":1,"b":-1,"c":2.5})", R"({"a":1.0,"b":1,"c":2})"},
        {R"({"s":"a string long enough to live on the heap"})", R"({"s":"short"})"},
        {R"({"s":"short"})", R"({"s":"a string long enough to live on the heap, and longer"})"},
        {R"({"v":[1,2,3,4]})", R"({"v":[1.5]})"},
        {R"({"v":[1]})", R"({"v":[1,"two",[3],{"four":4}]})"},
        {R"({"o":{"x":1,"y":{"z":[1,2]}}})", R"({"o":{"y":{"z":[2]},"w":null}})"},
        {R"({"o":{"x":1},"n":null,"t":true})", R"({"o":"now a string","n":false,"t":[true]})"},
        {R"({"a":1,"b":2})", R"({})"},
        {R"({})", R"({"a":[],"b":{}})"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.before) + " -> " + row.after);
        const auto before = space_protocol::parse_json(row.before);
        const auto after = space_protocol::parse_json(row.after);
        // Stops on a row that fails to parse, before either result is dereferenced.
        ASSERT_TRUE(before && after);
        // "b" starts with the same dimensions as "a", so an upsert of "a" that wrote into shared
        // storage would show in the last check.
        SpaceStore store = snapshot_at(1, {{"a", 1, *before}, {"b", 1, *before}});
        ASSERT_EQ(store.apply_delta("sub", 2, 2, {upsert({"a", 2, *after})}), DeltaOutcome(DeltaOutcome::Applied{}));
        const SpaceEntity& stored = store.entities.at("a");
        EXPECT_EQ(stored.version, 2u);
        // Compared as text because a comparison by numeric value could let 1 pass for 1.0.
        EXPECT_EQ(space_protocol::json_text(stored.dimensions), space_protocol::json_text(*after));
        EXPECT_EQ(space_protocol::json_text(store.entities.at("b").dimensions), space_protocol::json_text(*before));
    }
}
