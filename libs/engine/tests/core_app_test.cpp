// The frame: state transitions, schedules and their orders, run conditions, change ticks,
// resources, deferred commands, events and observers as systems meet them.

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/core/app.hpp"

namespace {

using engine::App;
using engine::Entity;
using engine::Schedule;
using engine::World;

// Lobby comes first and has value 0, so it is the value a default-constructed AppState holds and
// the one init_state starts with. Tests also print states as integers, where Connecting is 1, so
// the order of the enumerators matters.
enum class AppState { Lobby, Connecting, InWorld };

// Systems append here in the order they run. Tests compare the whole vector, so a missing,
// repeated or misplaced run makes them fail.
struct Log {
    std::vector<std::string> lines;
};
struct Counter {
    int value = 0;
};
// The resource whose change mark the tick tests watch. Its value matters less than how it was
// accessed.
struct Store {
    int items = 0;
};
struct Marker {
    int value = 0;
};
struct Ping {
    int id = 0;
};

// The world must already hold a Log: the fixture adds one, and a test that builds its own App has
// to do so itself before its systems call this.
void note(World& w, std::string line) { w.resource_mut<Log>().lines.push_back(std::move(line)); }

// Reads the state in force now. A request that is still pending does not show here.
AppState state_of(const App& app) { return app.world().resource<engine::State<AppState>>().get(); }
// Only records the wish in NextState. The state itself moves when a later update() performs the
// transition.
void request(App& app, AppState s) { app.world().resource_mut<engine::NextState<AppState>>().set(s); }

// Registers Log and AppState before each test body, so systems can call note() at once and
// requests have somewhere to go. The warning handler stores into this object, which lets a test
// compare the exact texts.
struct AppFixture : ::testing::Test {
    App app;
    std::vector<std::string> warnings;
    AppFixture() {
        app.init_resource<Log>().init_state<AppState>();
        app.world().set_warning_handler([this](std::string_view t) { warnings.emplace_back(t); });
    }
    const std::vector<std::string>& log() { return app.world().resource<Log>().lines; }
};

// ---- states ----

TEST_F(AppFixture, StateStartsAtDefaultAndARequestBeforeRunTakesEffectBeforeStartup) {
    EXPECT_EQ(state_of(app), AppState::Lobby);
    // Made before any frame has run, so the value stays pending until update() starts.
    request(app, AppState::Connecting);
    app.add_systems(Schedule::Startup, [](World& w) {
        note(w, "startup sees " + std::to_string(int(w.resource<engine::State<AppState>>().get())));
    });
    EXPECT_EQ(state_of(app), AppState::Lobby);  // nothing happens before the first frame
    app.update();
    // 1 is Connecting as an integer. A transition applied only after Startup would have logged 0,
    // for Lobby.
    EXPECT_EQ(log(), std::vector<std::string>{"startup sees 1"});
    EXPECT_EQ(state_of(app), AppState::Connecting);
}

TEST_F(AppFixture, StartupRequestTakesEffectBeforeTheFirstUpdate) {
    app.add_systems(Schedule::Startup,
                    [](World& w) { w.resource_mut<engine::NextState<AppState>>().set(AppState::InWorld); });
    // The condition is evaluated when the group's turn comes in Update. The request made in
    // Startup must have been applied by then, or the single frame below would log nothing.
    app.add_systems(Schedule::Update, engine::group([](World& w) { note(w, "in world"); })
                                          .run_if(engine::in_state(AppState::InWorld)));
    app.update();
    EXPECT_EQ(log(), std::vector<std::string>{"in world"});
}

TEST_F(AppFixture, LatestRequestWinsAndTakesEffectAtTheNextFrame) {
    struct Case {
        std::vector<AppState> requests;
        AppState expected;
    };
    // With no request the state stays Lobby. The last rows check that a later request replaces an
    // earlier one even when it names a lower enumerator or the state already in force.
    const Case cases[] = {
        {{}, AppState::Lobby},
        {{AppState::Connecting}, AppState::Connecting},
        {{AppState::Connecting, AppState::InWorld}, AppState::InWorld},
        {{AppState::InWorld, AppState::Connecting}, AppState::Connecting},
        {{AppState::InWorld, AppState::Lobby}, AppState::Lobby},
    };
    for (const Case& c : cases) {
        App a;
        a.init_state<AppState>();
        std::vector<AppState> seen;
        // The requests are made only in the first run, while seen is still empty. The state is
        // read after them in the same run, so seen[0] shows that set() does not change the state
        // at once.
        a.add_systems(Schedule::Update, [&](World& w) {
            if (seen.empty())
                for (AppState s : c.requests) w.resource_mut<engine::NextState<AppState>>().set(s);
            seen.push_back(w.resource<engine::State<AppState>>().get());
        });
        a.update();
        a.update();
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[0], AppState::Lobby) << "a request made in a frame waits for the next";
        EXPECT_EQ(seen[1], c.expected) << c.requests.size() << " requests";
        // The transition must also empty NextState. A request left behind would be applied again
        // in a later frame and could undo a newer one.
        EXPECT_FALSE(a.world().resource<engine::NextState<AppState>>().pending().has_value());
    }
}

TEST_F(AppFixture, ATransitionMarksTheStateChangedOnlyWhenTheValueChanges) {
    std::vector<bool> changed;
    app.add_systems(Schedule::Update,
                    [&](World& w) { changed.push_back(w.is_changed<engine::State<AppState>>()); });
    app.update();  // first run: changed
    app.update();  // nothing
    // Asks for the state the app is already in. The request is consumed, but a system that watches
    // State must not take it for a change.
    request(app, AppState::Lobby);
    app.update();  // same value: no change
    request(app, AppState::InWorld);
    app.update();
    EXPECT_EQ(changed, (std::vector<bool>{true, false, false, true}));
}

TEST_F(AppFixture, InStateGatesAGroupEachFrame) {
    struct Case {
        AppState state;
        std::vector<std::string> ran;
    };
    // The expected lines follow the order in which the groups are added below: the InWorld chain,
    // then the ungated system, then the Connecting group. A group that is gated off leaves no gap
    // and does not shift the others.
    const Case cases[] = {
        {AppState::Lobby, {"always"}},
        {AppState::Connecting, {"always", "connecting"}},
        {AppState::InWorld, {"world a", "world b", "always"}},
    };
    for (const Case& c : cases) {
        App a;
        a.init_resource<Log>().init_state<AppState>();
        // run_if is attached to the whole chain, so both systems run or neither does.
        a.add_systems(Schedule::Update, engine::chain([](World& w) { note(w, "world a"); },
                                                      [](World& w) { note(w, "world b"); })
                                            .run_if(engine::in_state(AppState::InWorld)));
        a.add_systems(Schedule::Update, [](World& w) { note(w, "always"); });
        a.add_systems(Schedule::Update, engine::group([](World& w) { note(w, "connecting"); })
                                            .run_if(engine::in_state(AppState::Connecting)));
        // Requested before the first frame, so the conditions already see c.state in the one
        // update that follows.
        a.world().resource_mut<engine::NextState<AppState>>().set(c.state);
        a.update();
        EXPECT_EQ(a.world().resource<Log>().lines, c.ran) << int(c.state);
    }
}

TEST_F(AppFixture, RegisteringAStateAgainKeepsItsValue) {
    request(app, AppState::InWorld);
    app.update();
    // A second registration, as two plug-ins might make. It must not put the state back to Lobby.
    app.init_state<AppState>();
    EXPECT_EQ(state_of(app), AppState::InWorld);
    // Another request shows that the transition still works after the double registration, not
    // just that the old value survived.
    request(app, AppState::Connecting);
    app.update();
    EXPECT_EQ(state_of(app), AppState::Connecting);
}

TEST(AppStates, InStateOfAnUnregisteredStateIsFalse) {
    // No init_state here, so the world has no State<AppState>. The condition has to answer false
    // even for Lobby, the default value, and must not fault on the missing resource.
    App a;
    bool ran = false;
    a.add_systems(Schedule::Update,
                  engine::group([&](World&) { ran = true; }).run_if(engine::in_state(AppState::Lobby)));
    a.update();
    EXPECT_FALSE(ran);
}

// ---- order and command apply points ----

TEST_F(AppFixture, GroupsRunInRegistrationOrderAndSystemsInTheirGivenOrder) {
    // Makes a system that logs its name. The name is captured by copy because the system runs in
    // update(), long after the argument is gone.
    auto sys = [](std::string name) { return [name](World& w) { note(w, name); }; };
    app.add_systems(Schedule::Update, engine::chain(sys("poll_network"), sys("poll_content"), sys("send_pose"),
                                                    sys("refresh_projection")));
    app.add_systems(Schedule::Update, engine::group(sys("sync_visibility"), sys("lobby_actions")));
    app.add_systems(Schedule::Startup, sys("startup"));
    app.update();
    app.update();
    // Startup runs once, before the first Update, although it was added last. The six Update
    // systems then appear twice, once for each frame.
    EXPECT_EQ(log(), (std::vector<std::string>{"startup", "poll_network", "poll_content", "send_pose",
                                               "refresh_projection", "sync_visibility", "lobby_actions",
                                               "poll_network", "poll_content", "send_pose", "refresh_projection",
                                               "sync_visibility", "lobby_actions"}));
}

// Empty types that serve as names for sets of groups. NoSuchSet is used in after<>() but no group
// is ever put in it.
struct WorldSet {};
struct UiSet {};
struct NoSuchSet {};

// A group declared after a set waits for every group of it, whichever was added first; the rest
// keep the order of adding, in both schedules.
TEST_F(AppFixture, AGroupDeclaredAfterASetRunsBehindAllOfItsGroups) {
    auto sys = [](std::string name) { return [name](World& w) { note(w, name); }; };
    // Added first but has to wait, so the order of adding alone would give the wrong result.
    app.add_systems(Schedule::Update, engine::chain(sys("sync_self_avatar"), sys("sync_peer_vrms")).after<WorldSet>());
    app.add_systems(Schedule::Update, engine::group(sys("poll_network")));
    app.add_systems(Schedule::Update, engine::chain(sys("sync_avatars"), sys("sync_objects")).in_set<WorldSet>());
    // No group belongs to NoSuchSet, so there is nothing to wait for. The group keeps its place
    // and causes no warning.
    app.add_systems(Schedule::Update, engine::group(sys("after nothing there")).after<NoSuchSet>());
    // The second member of WorldSet, added later than groups that wait for the set. Being in UiSet
    // as well, it holds back hud twice.
    app.add_systems(Schedule::Update, engine::group(sys("handle_drops")).in_set<WorldSet>().in_set<UiSet>());
    app.add_systems(Schedule::Update, engine::group(sys("hud")).after<UiSet>().after<WorldSet>());
    // Startup has its own order: spawn_self waits for setup_scene, the WorldSet group of Startup,
    // and not for the WorldSet groups of Update, which run later.
    app.add_systems(Schedule::Startup, engine::group(sys("spawn_self")).after<WorldSet>());
    app.add_systems(Schedule::Startup, engine::group(sys("setup_scene")).in_set<WorldSet>());
    app.update();
    // In Update, poll_network, the first WorldSet chain and the group with the empty set run in
    // order of adding. handle_drops then completes WorldSet, which frees sync_self_avatar and
    // sync_peer_vrms. hud was added after them and follows.
    EXPECT_EQ(log(), (std::vector<std::string>{"setup_scene", "spawn_self", "poll_network", "sync_avatars", "sync_objects",
                                               "after nothing there", "handle_drops", "sync_self_avatar",
                                               "sync_peer_vrms", "hud"}));
    EXPECT_TRUE(warnings.empty());
}

TEST_F(AppFixture, ACycleOfAfterSetsIsReportedAndBrokenByTheOrderOfAdding) {
    auto sys = [](std::string name) { return [name](World& w) { note(w, name); }; };
    // This group waits for UiSet and the next one waits for WorldSet, so neither can ever become
    // ready by itself.
    app.add_systems(Schedule::Update, engine::group(sys("world")).in_set<WorldSet>().after<UiSet>());
    app.add_systems(Schedule::Update, engine::group(sys("ui")).in_set<UiSet>().after<WorldSet>());
    app.add_systems(Schedule::Update, engine::group(sys("free")));
    app.update();
    // The group that waits for nothing goes first; then the first added of the two that wait.
    EXPECT_EQ(log(), (std::vector<std::string>{"free", "world", "ui"}));
    // Asserted because back() on an empty vector is undefined. Only the last warning is compared,
    // so the test does not fix how often the cycle is reported.
    ASSERT_FALSE(warnings.empty());
    EXPECT_EQ(warnings.back(), "system groups wait for each other in a cycle; the first added of them runs first");
}

TEST_F(AppFixture, ChainedSystemsSeeEarlierCommandsUnorderedOnesOnlyAfterTheGroup) {
    // Only queues the spawn. The Marker cannot be queried until the queue is applied, and that
    // moment is what this test measures.
    auto spawner = [](World& w) { w.commands().spawn(Marker{1}); };
    // Logs how many Marker components are visible when the system runs, so the number tells which
    // queued spawns have been applied.
    auto counter = [](std::string name) {
        return [name](World& w) {
            int n = 0;
            w.query<const Marker>().each([&](Entity, const Marker&) { ++n; });
            note(w, name + " " + std::to_string(n));
        };
    };
    app.add_systems(Schedule::Update, engine::chain(spawner, counter("chained")));
    app.add_systems(Schedule::Update, engine::group(spawner, counter("unordered")));
    app.add_systems(Schedule::Update, counter("next group"));
    app.update();
    // The chain applies commands between its members, so its counter sees 1. In the plain group
    // the second spawn is still queued when the counter runs, which leaves 1. It is applied after
    // the group, so the next group sees 2.
    EXPECT_EQ(log(), (std::vector<std::string>{"chained 1", "unordered 1", "next group 2"}));
}

TEST_F(AppFixture, CommandsQueuedBetweenFramesApplyAtTheStartOfTheNextFrame) {
    Entity e = app.world().commands().spawn(Marker{7});
    // The queued spawn reserves its handle at once, so e is alive and can be passed around, while
    // its components wait for the queue to be applied.
    EXPECT_TRUE(app.world().alive(e));
    EXPECT_FALSE(app.world().has<Marker>(e));
    // get() aborts when the component is absent, so this also checks that the queue was applied
    // before Startup and not just before Update.
    app.add_systems(Schedule::Startup, [e](World& w) { note(w, std::to_string(w.get<Marker>(e).value)); });
    app.update();
    EXPECT_EQ(log(), std::vector<std::string>{"7"});
}

// ---- plug-ins and resources ----

struct InnerPlugin {
    // A plug-in is any type with build(App&). The plug-ins here write to Log while building, so
    // the app must already have that resource.
    void build(App& app) { app.world().resource_mut<Log>().lines.push_back("inner"); }
};
struct OuterPlugin {
    void build(App& app) {
        app.world().resource_mut<Log>().lines.push_back("outer");
        // The nested build() runs to its end inside this call, so "inner" is logged before the
        // outer plug-in goes on.
        app.add_plugin(InnerPlugin{});
        app.init_resource<Counter>();
    }
};
struct LastPlugin {
    void build(App& app) { app.world().resource_mut<Log>().lines.push_back("last"); }
};

TEST_F(AppFixture, PluginsBuildInOrderWithNestedOnesInPlace) {
    app.add_plugin(OuterPlugin{}).add_plugin(LastPlugin{});
    EXPECT_EQ(log(), (std::vector<std::string>{"outer", "inner", "last"}));
}

// insert_resource overwrites whatever is there, while init_resource acts only if the type is
// missing. A plug-in can therefore offer a default without undoing a value the program set
// earlier.
TEST_F(AppFixture, InsertReplacesAnInitDefaultAndInitKeepsAnInsertedValue) {
    app.add_plugin(OuterPlugin{});  // init_resource<Counter>
    EXPECT_EQ(app.world().resource<Counter>().value, 0);
    app.insert_resource(Counter{5});
    EXPECT_EQ(app.world().resource<Counter>().value, 5);
    app.init_resource<Counter>();
    EXPECT_EQ(app.world().resource<Counter>().value, 5);
    app.insert_resource(Counter{6});
    EXPECT_EQ(app.world().resource<Counter>().value, 6);
}

// ---- change ticks ----

TEST(AppChangeTicks, MutableAccessMarksAReadDoesNotAndTheFirstRunSeesAChange) {
    // One enumerator for each way of touching the resource. The marks column of the table says
    // whether a watcher must see that access as a change.
    enum class Access { None, Read, Mutable, TryMutable, Insert };
    struct Case {
        const char* name;
        Access access;
        bool marks;
    };
    const Case cases[] = {
        {"no access", Access::None, false},
        {"read", Access::Read, false},
        {"resource_mut", Access::Mutable, true},
        {"try_resource_mut", Access::TryMutable, true},
        {"insert_resource", Access::Insert, true},
    };
    for (const Case& c : cases) {
        App a;
        a.insert_resource(Store{});
        int frame = 0;
        std::vector<bool> seen;
        // is_changed compares against the last run of the system that asks, so this lambda is a
        // system of its own and touches Store in no other way.
        a.add_systems(Schedule::Update, [&](World& w) { seen.push_back(w.is_changed<Store>()); });
        a.add_systems(Schedule::Update, [&](World& w) {
            // The access happens in one frame out of four, so the unchanged frames around it show
            // that a mark is neither early nor repeated.
            if (frame != 1) return;
            switch (c.access) {
                case Access::None: break;
                case Access::Read: (void)w.resource<Store>().items; (void)w.try_resource<Store>(); break;
                // Nothing is written. Taking the mutable reference is enough to mark, as the world
                // cannot tell whether the caller will use it.
                case Access::Mutable: (void)w.resource_mut<Store>(); break;
                case Access::TryMutable: (void)w.try_resource_mut<Store>(); break;
                case Access::Insert: w.insert_resource(Store{3}); break;
            }
        });
        // The watcher runs first: its first run sees a change, the access of frame 1 shows in frame 2.
        for (frame = 0; frame < 4; ++frame) a.update();
        // Index 2 is the frame after the access. The last entry must be false again, because the
        // watcher has by then run once since the change.
        EXPECT_EQ(seen, (std::vector<bool>{true, false, c.marks, false})) << c.name;
    }
}

TEST(AppChangeTicks, ChangesAreRelativeToEachSystemsOwnLastRun) {
    App a;
    a.insert_resource(Store{});
    std::vector<std::string> seen;
    auto watcher = [&](std::string name) {
        // Each call yields a separate system with its own last run, which lets the two watchers
        // give different answers about the same write.
        return [&seen, name](World& w) { seen.push_back(name + (w.is_changed<Store>() ? " yes" : " no")); };
    };
    int frame = 0;
    a.add_systems(Schedule::Update, engine::chain(watcher("before"),
                                                  [&](World& w) {
                                                      if (frame == 1) w.resource_mut<Store>().items++;
                                                  },
                                                  watcher("after")));
    a.add_systems(Schedule::Update, [&](World& w) {
        // Changes its own resource every frame: never sees its own change.
        seen.push_back(std::string("self ") + (w.is_changed<Counter>() ? "yes" : "no"));
        w.resource_mut<Counter>().value++;
    });
    // Added after the system that uses Counter. That works because systems run only in update(),
    // but it has to stand before the first one.
    a.init_resource<Counter>();
    for (frame = 0; frame < 3; ++frame) a.update();
    // Store is written in frame 1 between the watchers. "after" sees it in that frame and not
    // again in frame 2. "before" had already run, so it sees the write one frame later.
    EXPECT_EQ(seen, (std::vector<std::string>{"before yes", "after yes", "self yes",  //
                                              "before no", "after yes", "self no",    //
                                              "before yes", "after no", "self no"}));
}

TEST(AppChangeTicks, AChangeMadeBetweenFramesIsSeenByTheNextRun) {
    App a;
    a.insert_resource(Store{});
    std::vector<bool> seen;
    a.add_systems(Schedule::Update, [&](World& w) { seen.push_back(w.is_changed<Store>()); });
    a.update();
    // This write is made outside any system, after the watcher's first run. The second run reports
    // it and the third does not.
    a.world().resource_mut<Store>().items = 4;
    a.update();
    a.update();
    EXPECT_EQ(seen, (std::vector<bool>{true, true, false}));
}

TEST(AppChangeTicks, ComponentChangesFilterQueries) {
    App a;
    Entity touched = a.world().spawn(Marker{1});
    Entity untouched = a.world().spawn(Marker{2});
    int frame = 0;
    std::vector<std::vector<int>> seen;
    a.add_systems(Schedule::Update, [&](World& w) {
        std::vector<int> values;
        // changed<Marker>() keeps only the entities whose Marker was marked since this system last
        // ran. On the first run that is both of them.
        for (auto [e, m] : w.query<const Marker>().changed<Marker>()) values.push_back(m.value);
        seen.push_back(values);
    });
    a.add_systems(Schedule::Update, [&](World& w) {
        // Marks a single entity. The watcher ran earlier in this frame, so the value 10 turns up
        // in its frame 2 list, and the untouched entity does not.
        if (frame == 1) w.get_mut<Marker>(touched).value = 10;
        if (frame == 2) (void)w.get<Marker>(untouched);  // a read does not mark
        if (frame == 3) for (auto [e, m] : w.query<Marker>()) (void)m;  // a mutable query marks what it yields
    });
    for (frame = 0; frame < 5; ++frame) a.update();
    // The last list holds both entities although the loop of frame 3 wrote nothing: a query for a
    // non-const Marker marks each row it hands out.
    EXPECT_EQ(seen, (std::vector<std::vector<int>>{{1, 2}, {}, {10}, {}, {10, 2}}));
}

// ---- events ----

TEST(AppEvents, ReadersSeeAnEventOnceAndItExpiresAfterTwoFrames) {
    App a;
    int frame = 0;
    std::vector<std::string> seen;
    // only_frame limits a reader to one frame, and -1 lets it read in every frame. A reader that
    // returns early has not read anything, so the event is still new to it.
    auto reader = [&](std::string name, int only_frame) {
        return [&seen, &frame, name, only_frame](World& w) {
            if (only_frame >= 0 && frame != only_frame) return;
            for (const Ping& p : w.read_events<Ping>())
                seen.push_back(name + " f" + std::to_string(frame) + " #" + std::to_string(p.id));
        };
    };
    a.add_systems(Schedule::Update, reader("early", -1));  // before the sender: sees it the next frame
    a.add_systems(Schedule::Update, [&](World& w) {
        if (frame == 0) w.send_event(Ping{1});
    });
    a.add_systems(Schedule::Update, reader("late", -1));   // after the sender: sees it the same frame
    a.add_systems(Schedule::Update, reader("frame1", 1));  // first runs in the next frame
    a.add_systems(Schedule::Update, reader("frame2", 2));  // too late
    for (frame = 0; frame < 4; ++frame) a.update();
    // "late" and "early" read in every frame but list the event once, as each reader keeps its own
    // position. "frame2" gets nothing because an event sent in frame 0 is gone by frame 2.
    EXPECT_EQ(seen, (std::vector<std::string>{"late f0 #1", "early f1 #1", "frame1 f1 #1"}));
}

TEST(AppEvents, EventsSentBetweenFramesAreReadInTheNextTwoFrames) {
    App a;
    int frame = 0;
    std::vector<int> seen;
    a.add_systems(Schedule::Update, [&](World& w) {
        // Skips frame 0 on purpose. Events sent before the first update must still be there in the
        // second frame, in the order they were sent.
        if (frame == 1)
            for (const Ping& p : w.read_events<Ping>()) seen.push_back(p.id);
    });
    a.world().send_event(Ping{1});
    a.world().send_event(Ping{2});
    for (frame = 0; frame < 3; ++frame) a.update();
    EXPECT_EQ(seen, (std::vector<int>{1, 2}));
}

// ---- observers through commands ----

struct Captured {
    std::string path;
};

TEST_F(AppFixture, AnObserverAttachedByCommandsFiresWhenItsEntityIsTriggered) {
    app.add_systems(Schedule::Startup, [](World& w) {
        auto cmd = w.commands();
        // The handle is valid before the spawn is applied, so the observer can be queued for it in
        // the same batch. The spawn is queued first and therefore applied first.
        Entity e = cmd.spawn(Marker{1});
        cmd.observe<Captured>(e, [](World& w, const Captured& c, Entity target) {
            note(w, "saved " + c.path + " for marker " + std::to_string(w.get<Marker>(target).value));
        });
    });
    app.add_systems(Schedule::Update, [](World& w) {
        // The trigger is queued, not fired, inside the loop. The observer runs when this group's
        // commands are applied, after the query loop has ended.
        for (auto [e, m] : w.query<const Marker>()) w.commands().trigger(Captured{"shot.png"}, e);
    });
    app.add_systems(Schedule::Update, [](World& w) { note(w, "after trigger was queued"); });
    app.update();
    // The observer's line comes first because the queue is applied between the two Update groups,
    // not at the end of the frame.
    EXPECT_EQ(log(), (std::vector<std::string>{"saved shot.png for marker 1", "after trigger was queued"}));
}

// ---- failures ----

TEST_F(AppFixture, AThrowingSystemIsReportedAndTheFrameGoesOn) {
    // The first member of a chain fails, and the second must still run. An exception ends only the
    // system that threw it.
    app.add_systems(Schedule::Update, engine::chain([](World&) { throw std::runtime_error("boom"); },
                                                    [](World& w) { note(w, "next"); }));
    app.add_systems(Schedule::Update,
                    engine::group([](World& w) { note(w, "gated"); }).run_if([](const World&) -> bool {
                        // An int is not a std::exception, so the report has no text to quote and
                        // says "unknown exception". A condition that throws counts as false, and
                        // "gated" never appears.
                        throw 5;
                    }));
    app.add_systems(Schedule::Update,
                    [](World& w) { w.commands().add([](World&) { throw std::logic_error("bad command"); }); });
    app.update();
    EXPECT_EQ(log(), std::vector<std::string>{"next"});
    EXPECT_EQ(warnings, (std::vector<std::string>{"system failed in Update: boom",
                                                  "run condition failed: unknown exception",
                                                  "command failed: bad command"}));
}

// ---- runner ----

TEST_F(AppFixture, RunHandsControlToTheRunnerWhichStepsFrames) {
    int frames = 0;
    app.add_systems(Schedule::Update, [&](World& w) {
        // Asks for the exit in the third frame, with status 4 as the value run() should return.
        if (++frames == 3) w.send_event(engine::AppExit{4});
    });
    // The runner owns the loop. exit_status() stays empty until an AppExit was sent, so the loop
    // has to go on calling update(), or it would never end.
    app.set_runner([](App& a) {
        while (!a.exit_status()) a.update();
        return *a.exit_status();
    });
    EXPECT_EQ(app.run(), 4);
    // Exactly three frames: the status is already set when the update that sent AppExit returns.
    // One frame later would give 4 here.
    EXPECT_EQ(frames, 3);
}

TEST(AppRunner, WithoutARunnerRunRunsOneFrame) {
    struct Case {
        bool exit;
        int status;
    };
    // Without an exit event run() returns 0, and with AppExit{3} it returns 3. The system runs
    // once in both cases.
    for (Case c : {Case{false, 0}, Case{true, 3}}) {
        App a;
        int frames = 0;
        a.add_systems(Schedule::Update, [&](World& w) {
            ++frames;
            if (c.exit) w.send_event(engine::AppExit{3});
        });
        EXPECT_EQ(a.run(), c.status);
        EXPECT_EQ(frames, 1);
    }
}

}  // namespace
