// The World on its own: entity handles, component verbs, queries, hierarchy, commands,
// observers and the faults a caller can make.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include <map>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/core/commands.hpp"
#include "engine/core/hierarchy.hpp"
#include "engine/core/world.hpp"

namespace core_world_test {

using engine::Entity;
using engine::World;

// The default value lets tests write Pos{} or emplace<Pos>(e) without arguments, and
// emplace<Pos>(e, 1.0f) builds it from the given value.
struct Pos {
    float x = 0;
};
struct Vel {
    float x = 0;
};
// A component without data. Tests use it to ask whether it is present, in filters and for add
// observers.
struct Tag {};
// The unique_ptr makes this type movable but not copyable, so a copy anywhere in storage, commands
// or resources would fail to compile.
struct Owned {
    std::unique_ptr<int> value;
};

struct WorldFixture : ::testing::Test {
    World world;
    std::vector<std::string> warnings;
    WorldFixture() {
        world.set_warning_handler([this](std::string_view t) { warnings.emplace_back(t); });
    }
};

// Returns the values in storage order, not sorted. Removals change that order, so a caller has to
// sort the result or expect the order that the removals leave.
std::vector<float> xs(World& w) {
    std::vector<float> out;
    for (auto [e, p] : w.query<const Pos>()) out.push_back(p.x);
    return out;
}

// ---- entities ----

TEST_F(WorldFixture, AReusedSlotGetsANewGenerationSoStaleHandlesAreDead) {
    Entity a = world.spawn(Pos{1});
    ASSERT_TRUE(world.despawn(a));
    // Takes the slot that was just freed. The handle has the same index but another generation,
    // and that difference is how the world tells a from b.
    Entity b = world.spawn(Pos{2});
    EXPECT_EQ(b.index, a.index);
    EXPECT_NE(b.generation, a.generation);
    EXPECT_FALSE(world.alive(a));
    EXPECT_TRUE(world.alive(b));
    EXPECT_FALSE(world.has<Pos>(a));
    EXPECT_EQ(world.try_get<Pos>(a), nullptr);
    EXPECT_EQ(world.get<Pos>(b).x, 2);
    // A default handle must not match slot 0, even though b lives there.
    EXPECT_FALSE(world.alive(Entity{}));
    // The text is the index, a "v" and the generation: slot 0 in its second use is "0v1".
    EXPECT_EQ(engine::to_string(b), "0v1");
}

TEST_F(WorldFixture, DespawningAMissingEntityWarns) {
    Entity a = world.spawn();
    world.despawn(a);
    EXPECT_FALSE(world.despawn(a));
    // Index 9 was never handed out in this world, so the lookup has to check the range before it
    // compares generations.
    EXPECT_FALSE(world.despawn(Entity{9, 0}));
    EXPECT_EQ(warnings, (std::vector<std::string>{"despawn: entity 0v0 does not exist",
                                                  "despawn: entity 9v0 does not exist"}));
}

// ---- component verbs ----

TEST_F(WorldFixture, ComponentVerbs) {
    Entity e = world.spawn();
    // emplace needs the component to be absent and replace needs it to be present. insert accepts
    // both cases, which is why one call below can replace Pos and add Vel.
    world.emplace<Pos>(e, 1.0f);
    EXPECT_EQ(world.get<Pos>(e).x, 1);
    world.replace<Pos>(e, 2.0f);
    EXPECT_EQ(world.get<Pos>(e).x, 2);
    world.insert(e, Pos{3.0f}, Vel{4.0f});  // Pos replaced, Vel added
    EXPECT_EQ(world.get<Pos>(e).x, 3);
    EXPECT_EQ(world.get<Vel>(e).x, 4);
    world.get_mut<Pos>(e).x = 5;
    EXPECT_EQ(world.try_get<Pos>(e)->x, 5);
    world.erase<Vel>(e);
    EXPECT_FALSE(world.has<Vel>(e));
    // remove() on a missing component returns false. erase() in the same place would abort, so it
    // is for callers that know the component is there.
    EXPECT_FALSE(world.remove<Vel>(e));
    EXPECT_TRUE(world.remove<Pos>(e));
    EXPECT_EQ(world.try_get_mut<Pos>(e), nullptr);
    // Losing its last component does not end an entity. Only a despawn does.
    EXPECT_TRUE(world.alive(e));
}

TEST_F(WorldFixture, SwapRemovalKeepsEveryOtherEntitysValue) {
    std::vector<Entity> es;
    for (int i = 0; i < 5; ++i) es.push_back(world.spawn(Pos{float(i)}));
    // The last value moves into the gap: 0 1 2 3 4 becomes 0 4 2 3, and despawning es[3] then
    // leaves 0 4 2. The lookup from entity to place must follow each move, or get() would return a
    // neighbour's value.
    world.remove<Pos>(es[1]);
    world.despawn(es[3]);
    for (int i : {0, 2, 4}) EXPECT_EQ(world.get<Pos>(es[i]).x, float(i));
    auto seen = xs(world);
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<float>{0, 2, 4}));
}

TEST_F(WorldFixture, MoveOnlyComponentsAndResourcesWork) {
    Entity e = world.spawn(Owned{std::make_unique<int>(3)});
    Entity f = world.spawn(Owned{std::make_unique<int>(4)});
    world.despawn(e);  // moves f's value into e's place
    EXPECT_EQ(*world.get<Owned>(f).value, 4);
    // The queued command has to hold the move-only value until the queue is applied. It then
    // replaces the 4 that f already has.
    world.commands().insert(f, Owned{std::make_unique<int>(5)});
    world.apply_commands();
    EXPECT_EQ(*world.get<Owned>(f).value, 5);
    world.insert_resource(Owned{std::make_unique<int>(6)});
    EXPECT_EQ(*world.resource<Owned>().value, 6);
}

using WorldDeathTest = WorldFixture;

// googletest runs suites whose names end in DeathTest before the others, which is why this test
// uses an alias of the fixture.
TEST_F(WorldDeathTest, BrokenPreconditionsAbortWithTheFault) {
    // run is a plain function pointer, so the lambdas in the table cannot capture and have to take
    // the world as their argument.
    struct Case {
        const char* name;
        void (*run)(World&);
        const char* message;
    };
    // The messages spell out the full type name with its namespace, so renaming core_world_test
    // changes the expected texts. The entity is 0v0 because each case starts with a new World.
    const Case cases[] = {
        {"get absent", [](World& w) { (void)w.get<Pos>(w.spawn()); },
         "engine: get<core_world_test::Pos>: entity 0v0 does not have it"},
        {"emplace twice", [](World& w) { w.emplace<Pos>(w.spawn(Pos{})); },
         "engine: emplace<core_world_test::Pos>: entity 0v0 already has it"},
        {"emplace on dead",
         [](World& w) {
             Entity e = w.spawn();
             w.despawn(e);
             w.emplace<Pos>(e);
         },
         "engine: emplace<core_world_test::Pos>: entity 0v0 is not alive"},
        {"insert on dead",
         [](World& w) {
             Entity e = w.spawn();
             w.despawn(e);
             w.insert(e, Pos{}, Vel{});
         },
         "engine: insert<core_world_test::Pos, core_world_test::Vel>: entity 0v0 is not alive"},
        {"replace absent", [](World& w) { w.replace<Pos>(w.spawn(), 1.0f); },
         "engine: replace<core_world_test::Pos>: entity 0v0 does not have it"},
        {"erase absent", [](World& w) { w.erase<Pos>(w.spawn()); },
         "engine: erase<core_world_test::Pos>: entity 0v0 does not have it"},
        {"missing resource", [](World& w) { (void)w.resource<Vel>(); },
         "engine: resource core_world_test::Vel does not exist"},
    };
    // EXPECT_DEATH runs the block in a child process, so the abort does not end the test program.
    // The World is built inside the block and belongs to that child. HasSubstr compares the text
    // literally, which keeps the angle brackets and colons from being read as a pattern.
    for (const Case& c : cases)
        EXPECT_DEATH(
            {
                World w;
                c.run(w);
            },
            ::testing::HasSubstr(c.message))
            << c.name;
}

// ---- queries ----

TEST_F(WorldFixture, QueriesMatchAllTheirComponentsAndTheirFilters) {
    Entity pv = world.spawn(Pos{1}, Vel{10});
    Entity p = world.spawn(Pos{2});
    Entity pvt = world.spawn(Pos{3}, Vel{30}, Tag{});
    world.spawn(Vel{40});
    (void)pv, (void)p, (void)pvt;
    // Column 0 of a row is the entity, so std::get<1> is the first component asked for. The values
    // are sorted because the order of rows is not under test.
    auto run = [&](auto&& q) {
        std::vector<float> out;
        for (auto&& row : q) out.push_back(std::get<1>(row).x);
        std::sort(out.begin(), out.end());
        return out;
    };
    EXPECT_EQ(run(world.query<const Pos>()), (std::vector<float>{1, 2, 3}));
    EXPECT_EQ(run(world.query<const Pos, const Vel>()), (std::vector<float>{1, 3}));
    EXPECT_EQ(run(world.query<const Pos>().with<Vel>()), (std::vector<float>{1, 3}));
    EXPECT_EQ(run(world.query<const Pos>().without<Vel>()), (std::vector<float>{2}));
    EXPECT_EQ(run(world.query<const Pos>().with<Vel>().without<Tag>()), (std::vector<float>{1}));
    EXPECT_EQ(run(world.query<const Pos>().with<Owned>()), std::vector<float>{}) << "no storage: nothing";
    // No entity ever had an Owned. with<Owned>() must then match nothing, while without<Owned>()
    // must exclude nobody instead of giving up on the missing storage.
    EXPECT_EQ(run(world.query<const Pos>().without<Owned>()), (std::vector<float>{1, 2, 3}));
    // first() returns an optional entity: the only one with a Tag here, and nullopt when nothing
    // matches.
    EXPECT_EQ(world.query<const Tag>().first(), pvt);
    EXPECT_EQ(world.query<const Owned>().first(), std::nullopt);
}

TEST_F(WorldFixture, MutableQueryRowsWriteThroughAndEachVisitsTheSameRows) {
    for (int i = 0; i < 4; ++i) world.spawn(Pos{float(i)}, Vel{1});
    // The bindings p and v refer to the stored components although auto is written without &, so
    // the addition reaches the world.
    for (auto [e, p, v] : world.query<Pos, const Vel>()) p.x += v.x;
    // The loop above turned 0 1 2 3 into 1 2 3 4. This pass multiplies by 10, so a row missed or
    // visited twice by either form would give a wrong number.
    world.query<Pos, const Vel>().each([](Entity, Pos& p, const Vel& v) { p.x *= 10 * v.x; });
    EXPECT_EQ(xs(world), (std::vector<float>{10, 20, 30, 40}));
}

TEST_F(WorldFixture, DespawningDuringALoopSkipsSwappedInEntitiesButStaysInBounds) {
    for (int i = 0; i < 6; ++i) world.spawn(Pos{float(i)});
    std::vector<float> visited;
    // The places go from 0 1 2 3 4 5 to 5 1 2 3 4, then 5 4 2 3, then 5 4 3. The loop steps past
    // each swapped-in value and stops after place 2, as only three are left.
    for (auto [e, p] : world.query<const Pos>()) {
        visited.push_back(p.x);
        world.despawn(e);
    }
    // Each despawn moves the last entity into the visited place, so the loop ends halfway.
    EXPECT_EQ(visited, (std::vector<float>{0, 1, 2}));
    EXPECT_EQ(xs(world), (std::vector<float>{5, 4, 3}));
}

TEST_F(WorldFixture, RandomChangesMatchAPlainModel) {
    // The model of one entity: each optional is filled exactly when the world should hold that
    // component.
    struct Row {
        std::optional<float> pos, vel;
    };
    std::map<Entity, Row> model;
    std::vector<Entity> dead;
    // A fixed seed repeats the same sequence on each run, so the step number in a failure message
    // leads back to the same operations.
    std::mt19937 rng(7);
    // Needs a model that is not empty: size() - 1 would otherwise wrap round to a huge number. The
    // loop below spawns whenever the model is empty.
    auto pick = [&]() {
        auto it = model.begin();
        std::advance(it, std::uniform_int_distribution<std::size_t>(0, model.size() - 1)(rng));
        return it;
    };
    // Compares single lookups and whole queries with the model. An ASSERT in a lambda leaves only
    // the lambda, so the caller must look at HasFatalFailure itself.
    auto check = [&](int step) {
        std::map<Entity, std::pair<float, float>> both, only_pos;
        for (auto& [e, r] : model) {
            ASSERT_TRUE(world.alive(e)) << step;
            ASSERT_EQ(world.has<Pos>(e), r.pos.has_value()) << step;
            ASSERT_EQ(world.has<Vel>(e), r.vel.has_value()) << step;
            if (r.pos) {
                ASSERT_EQ(world.get<Pos>(e).x, *r.pos) << step;
            }
            if (r.pos && r.vel) both[e] = {*r.pos, *r.vel};
            if (r.pos && !r.vel) only_pos[e] = {*r.pos, 0};
        }
        // Old handles are tested for as long as the test runs. Their slots are reused by later
        // spawns, and only the generation keeps them dead.
        for (Entity e : dead) ASSERT_FALSE(world.alive(e)) << step;
        std::map<Entity, std::pair<float, float>> got_both, got_only_pos;
        // Collected into maps, because the rows come in storage order and the model is sorted by
        // entity.
        for (auto [e, p, v] : world.query<const Pos, const Vel>()) got_both[e] = {p.x, v.x};
        world.query<const Pos>().without<Vel>().each([&](Entity e, const Pos& p) { got_only_pos[e] = {p.x, 0}; });
        ASSERT_EQ(got_both, both) << step;
        ASSERT_EQ(got_only_pos, only_pos) << step;
    };
    for (int step = 0; step < 4000; ++step) {
        int op = std::uniform_int_distribution<int>(0, 5)(rng);
        // The step number serves as the value, so a value left over from an earlier step cannot
        // pass for the new one. Floats hold whole numbers of this size exactly.
        float value = float(step);
        if (op == 0 || model.empty()) {
            model[world.spawn()] = {};
        } else if (op == 1) {
            auto it = pick();
            world.despawn(it->first);
            // The handle must be copied before erase(), which makes the iterator invalid.
            dead.push_back(it->first);
            model.erase(it);
        } else {
            auto it = pick();
            Entity e = it->first;
            Row& r = it->second;
            switch (op) {
                case 2: world.insert(e, Pos{value}); r.pos = value; break;
                case 3: world.insert(e, Vel{value}); r.vel = value; break;
                // Often the entity has no Pos at this point. remove() then changes nothing, and
                // neither does reset().
                case 4: world.remove<Pos>(e); r.pos.reset(); break;
                case 5: world.remove<Vel>(e); r.vel.reset(); break;
            }
        }
        // A check walks the whole model and all dead handles, so it is made only at every
        // hundredth step and once more at the end.
        if (step % 100 == 0) check(step);
        if (HasFatalFailure()) return;
    }
    check(4000);
}

// ---- hierarchy ----

TEST_F(WorldFixture, ChildrenKeepTheirOrderAndMoveBetweenParents) {
    Entity a = world.spawn(), b = world.spawn();
    Entity c1 = world.spawn(), c2 = world.spawn(), c3 = world.spawn();
    for (Entity c : {c1, c2, c3}) ASSERT_TRUE(engine::set_parent(world, c, a));
    EXPECT_EQ(world.get<engine::Children>(a).entities, (std::vector<Entity>{c1, c2, c3}));
    EXPECT_TRUE(engine::set_parent(world, c1, a));  // again: stays first
    EXPECT_EQ(world.get<engine::Children>(a).entities, (std::vector<Entity>{c1, c2, c3}));
    // Moving a child must take it out of the old parent's list as well. The rest of that list
    // keeps its order, which leaves c1 and c3.
    EXPECT_TRUE(engine::set_parent(world, c2, b));
    EXPECT_EQ(world.get<engine::Children>(a).entities, (std::vector<Entity>{c1, c3}));
    EXPECT_EQ(world.get<engine::Children>(b).entities, (std::vector<Entity>{c2}));
    EXPECT_EQ(world.get<engine::Parent>(c2).entity, b);
    EXPECT_TRUE(engine::remove_parent(world, c3));
    EXPECT_FALSE(world.has<engine::Parent>(c3));
    // c3 has no parent any more, so the second call has nothing to undo and says so.
    EXPECT_FALSE(engine::remove_parent(world, c3));
    EXPECT_EQ(world.get<engine::Children>(a).entities, (std::vector<Entity>{c1}));
}

TEST_F(WorldFixture, ALinkThatWouldMakeACycleIsRefused) {
    Entity root = world.spawn(), mid = world.spawn(), leaf = world.spawn();
    engine::set_parent(world, mid, root);
    engine::set_parent(world, leaf, mid);
    // leaf is below mid and mid is below root, so putting root under leaf would close a ring that
    // a walk through parents or children could never leave.
    EXPECT_FALSE(engine::set_parent(world, root, leaf));
    EXPECT_FALSE(engine::set_parent(world, mid, mid));
    Entity gone = world.spawn();
    world.despawn(gone);
    // The child is checked too: a dead handle must not end up in root's list.
    EXPECT_FALSE(engine::set_parent(world, gone, root));
    // A refused link changes nothing, so root still has no parent and mid keeps its own.
    EXPECT_FALSE(world.has<engine::Parent>(root));
    EXPECT_EQ(world.get<engine::Parent>(mid).entity, root);
    EXPECT_EQ(warnings, (std::vector<std::string>{
                            "set_parent: 2v0 cannot become the parent of 0v0: that would make a cycle",
                            "set_parent: 1v0 cannot become the parent of 1v0: that would make a cycle",
                            "set_parent: entity 3v0 does not exist"}));
}

TEST_F(WorldFixture, DespawnDetachesAndDespawnRecursiveRemovesTheSubtree) {
    Entity root = world.spawn(), a = world.spawn(), b = world.spawn(), a1 = world.spawn(), other = world.spawn();
    engine::set_parent(world, a, root);
    engine::set_parent(world, b, root);
    engine::set_parent(world, a1, a);
    // The list starts with the entity itself and goes depth first: a1 comes right after its parent
    // a and before a's sibling b.
    EXPECT_EQ(engine::descendants(world, root), (std::vector<Entity>{root, a, a1, b}));

    world.despawn(a);  // a1 becomes a root, root forgets a
    EXPECT_FALSE(world.has<engine::Parent>(a1));
    EXPECT_EQ(world.get<engine::Children>(root).entities, (std::vector<Entity>{b}));

    // Puts a1 below b, so the subtree of root has two levels again and removing only the direct
    // children would leave a1 alive.
    engine::set_parent(world, a1, b);
    EXPECT_TRUE(engine::despawn_recursive(world, root));
    for (Entity e : {root, b, a1}) EXPECT_FALSE(world.alive(e));
    EXPECT_TRUE(world.alive(other));
    EXPECT_FALSE(engine::despawn_recursive(world, root));
    // The only warning comes from the second call on the dead root. Taking down the subtree must
    // not warn about its own members.
    EXPECT_EQ(warnings, std::vector<std::string>{"despawn: entity 0v0 does not exist"});
}

// ---- commands ----

TEST_F(WorldFixture, CommandsApplyInOrderAndSkipMissingEntitiesWithAWarning) {
    auto cmd = world.commands();
    Entity e = cmd.spawn(Pos{1});
    Entity child = cmd.spawn(Pos{2});
    cmd.insert(e, Vel{5});
    // Both entities exist only as reserved handles here. Commands can refer to them because the
    // two spawns stand earlier in the queue.
    cmd.set_parent(child, e);
    cmd.remove<Pos>(e);
    // Nothing has been applied yet, so neither the spawn's Pos nor the inserted Vel is visible.
    EXPECT_FALSE(world.has<Pos>(e));
    EXPECT_FALSE(world.has<Vel>(e));
    world.apply_commands();
    EXPECT_FALSE(world.has<Pos>(e));
    EXPECT_EQ(world.get<Vel>(e).x, 5);
    EXPECT_EQ(world.get<engine::Parent>(child).entity, e);

    // The whole subtree goes first, child included, so the three commands after it find dead
    // entities. A direct world.insert() would abort on such a handle, while a queued one warns and
    // is skipped.
    cmd.despawn_recursive(e);
    cmd.insert(child, Vel{1});
    cmd.remove<Vel>(e);
    cmd.despawn(e);
    world.apply_commands();
    EXPECT_FALSE(world.alive(child));
    EXPECT_EQ(warnings, (std::vector<std::string>{"insert: entity 1v0 does not exist",
                                                  "remove: entity 0v0 does not exist",
                                                  "despawn: entity 0v0 does not exist"}));
}

// ---- observers ----

TEST_F(WorldFixture, AddAndRemoveObserversSeeTheComponentInPlace) {
    std::vector<std::string> seen;
    // The observer can call get<Pos>() because it runs once the value is stored.
    world.on_add<Pos>([&](World& w, Entity e) { seen.push_back("add " + std::to_string(int(w.get<Pos>(e).x))); });
    // Runs while the value is still there, so the observer can read the last state before it is
    // lost.
    world.on_remove<Pos>(
        [&](World& w, Entity e) { seen.push_back("remove " + std::to_string(int(w.get<Pos>(e).x))); });
    Entity e = world.spawn(Pos{1});
    world.replace<Pos>(e, 2.0f);            // not an add
    world.insert(e, Pos{3.0f});              // nor this
    world.remove<Pos>(e);
    world.emplace<Pos>(e, 4.0f);
    world.despawn(e);
    // The first remove logs 3, the value left by the two overwrites, which raised no event
    // themselves. Despawning raises the remove event as well, hence "remove 4".
    EXPECT_EQ(seen, (std::vector<std::string>{"add 1", "remove 3", "add 4", "remove 4"}));
}

TEST_F(WorldFixture, OnAddObserversOfASpawnOrInsertSeeAllItsComponents) {
    std::vector<std::string> seen;
    // If observers ran after each single component, the first of a pair would find the second
    // missing and log "no".
    world.on_add<Pos>([&](World& w, Entity e) { seen.push_back(std::string("pos with vel ") + (w.has<Vel>(e) ? "yes" : "no")); });
    world.on_add<Vel>([&](World& w, Entity e) { seen.push_back(std::string("vel with pos ") + (w.has<Pos>(e) ? "yes" : "no")); });
    Entity a = world.spawn(Pos{1}, Vel{2});
    Entity b = world.spawn(Pos{1});
    world.insert(b, Pos{3}, Vel{4});  // Pos replaced: only Vel's observer runs
    // The queued spawn keeps the same rule, and the observers run in the order of its arguments:
    // Vel first, then Pos.
    world.commands().spawn(Vel{5}, Pos{6});
    world.apply_commands();
    EXPECT_EQ(seen, (std::vector<std::string>{"pos with vel yes", "vel with pos yes", "pos with vel no",
                                              "vel with pos yes", "vel with pos yes", "pos with vel yes"}));
    EXPECT_EQ(world.get<Pos>(b).x, 3);
    EXPECT_EQ(world.get<Vel>(a).x, 2);
}

TEST_F(WorldFixture, AnOnRemoveObserverMayUseNewComponentTypesDuringADespawn) {
    struct Tombstone {
        float x = 0;
    };
    // Spawning a Tombstone creates a storage for a new type while the despawn is still walking
    // through the storages. The walk must survive the list growing under it.
    world.on_remove<Pos>([](World& w, Entity e) { w.spawn(Tombstone{w.get<Pos>(e).x}); });
    // Enough storages to be sure that the one made in the observer grows the list.
    struct A {};
    struct B {};
    struct C {};
    Entity e = world.spawn(Pos{8}, A{}, B{}, C{});
    EXPECT_TRUE(world.despawn(e));
    EXPECT_FALSE(world.alive(e));
    std::vector<float> tombs;
    for (auto [t, stone] : world.query<const Tombstone>()) tombs.push_back(stone.x);
    // 8 was read from the dying entity, so its Pos was still in place when the observer ran.
    EXPECT_EQ(tombs, std::vector<float>{8});
}

TEST_F(WorldFixture, TriggerRunsGlobalThenTargetObserversAndDespawnForgetsTargets) {
    struct Hit {
        int damage = 0;
    };
    std::vector<std::string> seen;
    Entity a = world.spawn(), b = world.spawn();
    // Registered without an entity, so it hears each Hit, whatever the target.
    world.observe<Hit>([&](World&, const Hit& h, Entity t) {
        seen.push_back("global " + std::to_string(h.damage) + " " + engine::to_string(t));
    });
    world.observe<Hit>(a, [&](World&, const Hit& h, Entity) { seen.push_back("a " + std::to_string(h.damage)); });
    world.trigger(Hit{1}, a);
    world.trigger(Hit{2}, b);
    // A trigger without a target reaches only the global observer, which receives the null entity.
    world.trigger(Hit{3});
    world.despawn(a);
    Entity a2 = world.spawn();  // same slot, new generation
    world.trigger(Hit{4}, a2);
    // The last trigger hits the slot that a used to have, but a's own observer does not run. It
    // went with the old entity and is not passed on to the next one in the slot.
    EXPECT_EQ(seen, (std::vector<std::string>{"global 1 0v0", "a 1", "global 2 1v0", "global 3 null",
                                              "global 4 0v1"}));
}

TEST_F(WorldFixture, AThrowingObserverIsReportedAndTheOthersStillRun) {
    struct Hit {};
    std::vector<std::string> seen;
    world.on_add<Tag>([](World&, Entity) { throw std::runtime_error("add observer"); });
    world.on_add<Tag>([&](World&, Entity) { seen.push_back("second add observer"); });
    world.observe<Hit>([](World&, const Hit&, Entity) { throw 1; });
    world.observe<Hit>([&](World&, const Hit&, Entity) { seen.push_back("second hit observer"); });
    Entity e = world.spawn(Tag{});
    world.trigger(Hit{}, e);
    // The exception does not undo the spawn: the Tag was stored before the observers ran.
    EXPECT_TRUE(world.has<Tag>(e));
    EXPECT_EQ(seen, (std::vector<std::string>{"second add observer", "second hit observer"}));
    EXPECT_EQ(warnings, (std::vector<std::string>{"observer failed: add observer",
                                                  "observer failed: unknown exception"}));
}

TEST_F(WorldFixture, CommandsQueuedByObserversWhileApplyingRunInTheSameApply) {
    world.on_add<Tag>([](World& w, Entity e) { w.commands().insert(e, Pos{9}); });
    Entity e = world.commands().spawn(Tag{});
    world.apply_commands();
    // get() would abort if the insert had been left for a later apply, so the queue has to be
    // drained until nothing new is in it.
    EXPECT_EQ(world.get<Pos>(e).x, 9);
}

// Closures of every size the queue places differently (small, over a block, over-aligned), many
// enough to fill several blocks, some queueing more or applying the queue themselves: each runs
// once in queue order, and each capture is destroyed once, after its batch or with the World.
TEST_F(WorldFixture, QueuedCommandsRunOnceInOrderAndTheirCapturesAreFreedOnce) {
    struct alignas(64) Wide {
        int value = 0;
    };
    std::vector<int> ran;
    // use_count() shows how many closures still hold a copy. It is 1 when each capture has been
    // destroyed, higher after a leak.
    auto tracker = std::make_shared<int>(0);
    {
        // Lives in an inner scope, so that its destructor runs before the last count is checked.
        World w;
        for (int round = 0; round < 2; ++round) {  // the second reuses the first one's blocks
            ran.clear();
            int next = 0;
            for (int i = 0; i < 3000; ++i) {
                // Captured by value as the closure's place in the queue. The closures run only
                // after the loop has finished.
                const int n = next++;
                switch (i % 5) {
                    case 0: w.push_command([&ran, n, tracker](World&) { ran.push_back(n); }); break;
                    case 1: {
                        std::array<char, 100'000> big{};
                        // The last byte is set to 1, so n + 1 - 1 gives n only if the far end of
                        // the large capture arrived intact.
                        big[99'999] = 1;
                        w.push_command([&ran, n, big, tracker](World&) { ran.push_back(n + big[99'999] - 1); });
                        break;
                    }
                    case 2: w.push_command([&ran, n, wide = Wide{n}, tracker](World&) {
                        // Checked inside the running closure, because the address that counts is
                        // the one in the queue's memory.
                        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(&wide) % 64, 0u);
                        ran.push_back(wide.value);
                    }); break;
                    case 3:
                        // Queues one more, which runs after everything queued before this apply.
                        w.push_command([&ran, n, tracker](World& inner) {
                            ran.push_back(n);
                            inner.push_command([&ran, n, tracker](World&) { ran.push_back(100'000 + n); });
                        });
                        break;
                    case 4:
                        // Follows a case 3 closure, which has just queued its follow-up. The
                        // nested apply must run that one and must not restart or skip the outer
                        // batch.
                        w.push_command([&ran, n, tracker](World& inner) {
                            ran.push_back(n);
                            inner.apply_commands();  // runs only what was queued since this batch began
                        });
                        break;
                }
            }
            w.apply_commands();
            // Each nested apply runs the follow-up its predecessor queued, at once.
            std::vector<int> expected;
            for (int n = 0; n < 3000; ++n) {
                expected.push_back(n);
                // The sequence begins 0 1 2 3 4 100003 5: closure 3 queues 100003, and the nested
                // apply in closure 4 runs it before closure 5.
                if (n % 5 == 4) expected.push_back(100'000 + n - 1);
            }
            EXPECT_EQ(ran, expected);
            // Checked while the World is still alive: captures are freed after their batch and are
            // not kept along with the blocks for the next round.
            EXPECT_EQ(tracker.use_count(), 1) << "round " << round;
        }
        for (int i = 0; i < 10; ++i) w.push_command([tracker](World&) {});
        // Ten waiting closures and the local pointer make 11. These closures are never applied, so
        // only the World's destructor can free them.
        EXPECT_EQ(tracker.use_count(), 11);
    }
    EXPECT_EQ(tracker.use_count(), 1);  // never applied, freed with the World
}

// ---- events outside systems ----

TEST_F(WorldFixture, EventsReadOutsideSystemsAreSeenOnceInOrder) {
    struct Drop {
        std::string path;
    };
    // Reading a type that was never sent gives an empty range, not a fault.
    EXPECT_TRUE(world.read_events<Drop>().empty());
    world.send_event(Drop{"a"});
    world.send_event(Drop{"b"});
    auto first = world.read_events<Drop>();
    // An ASSERT, because begin() is dereferenced next and must point at an event.
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first.begin()->path, "a");
    // Code outside systems has a reading position too: the first read moved it past both events.
    EXPECT_TRUE(world.read_events<Drop>().empty());
}

}  // namespace core_world_test
