#pragma once

// The engine's app core: an App owns one World, the plug-ins' systems and the registered states,
// and runs frames on the calling thread.
//
// Systems are plain functions over the World: `void system(engine::World&)` (any callable of that
// signature). They read resources with `resource<T>()`, change them with `resource_mut<T>()` (which
// marks them changed), iterate queries, read and send events, and queue entity changes through
// `world.commands()`. Plug-ins are types with `void build(engine::App&)`:
//
//     enum class Mode { Menu, Play };
//     struct Score { int points = 0; };
//     struct Velocity { float x = 0; };
//     struct Position { float x = 0; };
//
//     void spawn_ball(engine::World& w) { w.commands().spawn(Position{}, Velocity{1.0f}); }
//     void move_balls(engine::World& w) {
//         for (auto [e, p, v] : w.query<Position, const Velocity>()) p.x += v.x;
//     }
//     void count(engine::World& w) {
//         if (w.resource<engine::State<Mode>>().get() == Mode::Play) w.resource_mut<Score>().points++;
//     }
//
//     struct GamePlugin {
//         void build(engine::App& app) {
//             app.init_resource<Score>()
//                 .add_systems(engine::Schedule::Startup, spawn_ball)
//                 .add_systems(engine::Schedule::Update,
//                              engine::chain(move_balls, count).run_if(engine::in_state(Mode::Play)));
//         }
//     };
//
//     engine::App app;
//     app.init_state<Mode>().add_plugin(GamePlugin{});
//     app.update();        // one frame (tests); app.run() hands control to the runner
//
// A frame (`update`): the queued commands are applied; on the first frame only, the state
// transitions run and then the Startup schedule; then the state transitions; then the Update
// schedule; then events move on (an event is readable in the frame it was sent and the next).
// A schedule runs its groups in the order they were added, except that a group declared to run
// after a set (`after<Set>()`) waits for every group of that set (`in_set<Set>()`), whichever was
// added first; a cycle of such declarations is reported as a warning and broken by the order of
// adding. A group whose run condition is false
// is skipped for that frame (the condition is checked once, before its first system). A chained
// group runs its systems in order and applies commands after each of them; an unordered group runs
// them in the order given and applies commands once, after the last. All of it runs on one thread
// in that order, so every chained order holds and every frame runs the same way.
//
// The loop belongs to the runner (`set_runner`). The platform layer's runner, per frame, feeds the
// window's input into the World (events, resources), calls `update()`, then draws from the World;
// it stops when the window closes or an AppExit is seen, and returns the exit status.
//
// Change detection: each system run has its own tick. `is_changed<T>()` in a system is true when T
// was inserted or mutably accessed since that system's previous run (by other systems, by applied
// commands or by code between frames), and always on its first run for a T that exists. What the
// system itself changes while it runs does not count for its own next run.
//
// An exception escaping a system, run condition, observer or command is caught, reported as a
// warning (see World::set_warning_handler) and the frame goes on; it never leaves `update`.
//
// Not thread-safe: call everything from the thread that drives the frames.

#include <array>
#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "engine/core/commands.hpp"
#include "engine/core/detail/type_id.hpp"
#include "engine/core/hierarchy.hpp"
#include "engine/core/state.hpp"
#include "engine/core/world.hpp"

namespace engine {

enum class Schedule : std::uint8_t { Startup, Update };

using System = std::function<void(World&)>;
using RunCondition = std::function<bool(const World&)>;

// Systems registered together, chained (in order, commands applied after each) or not, with an
// optional run condition, the sets that name the group and the sets it runs after. A set is any
// type, used only as a name.
struct SystemGroup {
    std::vector<System> systems;
    bool chained = false;
    RunCondition condition;
    std::vector<std::uint32_t> sets{};
    std::vector<std::uint32_t> after_sets{};

    SystemGroup run_if(RunCondition c) && {
        condition = std::move(c);
        return std::move(*this);
    }
    template <class Set>
    SystemGroup in_set() && {
        sets.push_back(detail::type_id<Set>());
        return std::move(*this);
    }
    template <class Set>
    SystemGroup after() && {
        after_sets.push_back(detail::type_id<Set>());
        return std::move(*this);
    }
};

template <class... Fs>
SystemGroup chain(Fs&&... systems) {
    return SystemGroup{{System(std::forward<Fs>(systems))...}, true, {}};
}
template <class... Fs>
SystemGroup group(Fs&&... systems) {
    return SystemGroup{{System(std::forward<Fs>(systems))...}, false, {}};
}

class App;

template <class P>
concept Plugin = requires(P& plugin, App& app) { plugin.build(app); };

// Sent by a system to end the loop; the runner returns the first status it sees.
struct AppExit {
    int status = 0;
};

class App {
public:
    using Runner = std::function<int(App&)>;

    App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    World& world() { return world_; }
    const World& world() const { return world_; }

    // Builds the plug-in at once, so plug-ins added inside `build` are built before the next one.
    template <Plugin P>
    App& add_plugin(P plugin) {
        plugin.build(*this);
        return *this;
    }

    template <class T>
    App& insert_resource(T value) {
        world_.insert_resource<T>(std::move(value));
        return *this;
    }
    template <class T>
    App& init_resource() {
        world_.init_resource<T>();
        return *this;
    }

    // Registers S with its default value as the current one; registering again changes nothing.
    template <class S>
    App& init_state() {
        const std::uint32_t id = detail::type_id<S>();
        for (std::uint32_t registered : states_)
            if (registered == id) return *this;
        states_.push_back(id);
        world_.insert_resource(State<S>{});
        world_.insert_resource(NextState<S>{});
        transitions_.push_back([](World& w) {
            const NextState<S>* next = w.try_resource<NextState<S>>();
            if (!next || !next->pending()) return;
            S value = std::move(*w.resource_mut<NextState<S>>().pending_);
            w.resource_mut<NextState<S>>().pending_.reset();
            const State<S>* current = w.try_resource<State<S>>();
            if (!current) w.insert_resource(State<S>{std::move(value)});
            else if (!(current->get() == value)) w.resource_mut<State<S>>().value_ = std::move(value);
        });
        return *this;
    }

    App& add_systems(Schedule schedule, SystemGroup group);
    App& add_systems(Schedule schedule, System system);

    // The loop policy: the platform layer installs one that drives frames until the window closes.
    // Without one, `run` runs a single frame.
    App& set_runner(Runner runner);

    // One frame (see the top of this file).
    void update();
    // The status of the first AppExit seen at the end of a frame.
    std::optional<int> exit_status() const { return exit_status_; }
    // Hands control to the runner and returns the process exit status it gives.
    int run();

private:
    struct SystemSlot {
        System run;
        Tick last_run = 0;
        std::uint32_t reader = 0;
    };
    struct GroupSlot {
        std::vector<SystemSlot> systems;
        bool chained = false;
        RunCondition condition;
        std::vector<std::uint32_t> sets;
        std::vector<std::uint32_t> after_sets;
        std::size_t added = 0;  // its place in the order of adding
    };

    void order_groups(std::vector<GroupSlot>& groups);
    void run_transitions();
    void run_schedule(Schedule schedule);
    void run_system(Schedule schedule, SystemSlot& system);
    bool check_condition(const RunCondition& condition);

    World world_;
    std::array<std::vector<GroupSlot>, 2> schedules_;
    std::vector<std::uint32_t> states_;
    std::vector<std::function<void(World&)>> transitions_;
    Runner runner_;
    bool started_ = false;
    std::uint32_t exit_reader_ = 0;
    std::optional<int> exit_status_;
};

}  // namespace engine
