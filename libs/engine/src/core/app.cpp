/*
 * Runs the app's systems frame by frame. Adding a group stores it under its schedule and re-sorts
 * that schedule, so the run loop only walks a ready-made order. One update applies queued
 * commands, runs transitions, Startup the first time and then Update, reads exit requests and
 * finally ages the events. The world's current reader and tick are shared state, which is why each
 * system run sits between begin_system and end_system.
 */
#include "engine/core/app.hpp"

#include <algorithm>
#include <string>

namespace engine {

namespace {

const char* schedule_name(Schedule schedule) {
    return schedule == Schedule::Startup ? "Startup" : "Update";
}

// What a failed system's warning starts with, made once rather than on every run.
std::string_view system_failed_in(Schedule schedule) {
    static const std::string startup = std::string("system failed in ") + schedule_name(Schedule::Startup);
    static const std::string update = std::string("system failed in ") + schedule_name(Schedule::Update);
    return schedule == Schedule::Startup ? startup : update;
}

}  // namespace

// Members initialise in declaration order, so world_ has to be declared before exit_reader_.
App::App() : exit_reader_(world_.new_reader()) {}

App& App::add_systems(Schedule schedule, SystemGroup group) {
    auto& groups = schedules_[static_cast<std::size_t>(schedule)];
    GroupSlot slot;
    slot.chained = group.chained;
    slot.condition = std::move(group.condition);
    slot.sets = std::move(group.sets);
    slot.after_sets = std::move(group.after_sets);
    // The insertion number is taken before the push, so the first group gets 0; order_groups
    // relies on it to recover the order of adding.
    slot.added = groups.size();
    for (auto& system : group.systems)
        if (system) slot.systems.push_back(SystemSlot{std::move(system), 0, world_.new_reader()});
    groups.push_back(std::move(slot));
    // Sorted again on each add, because a new group may belong to a set that an earlier group runs
    // after.
    order_groups(groups);
    return *this;
}

// Repeatedly places the earliest-added group that waits for nothing. With A after set 1, B free
// and C in set 1, A is held back twice and the result is B, C, A. A set without members holds
// nobody back, nor does a group's own membership.
void App::order_groups(std::vector<GroupSlot>& groups) {
    std::sort(groups.begin(), groups.end(), [](const GroupSlot& a, const GroupSlot& b) { return a.added < b.added; });
    std::vector<bool> placed(groups.size(), false);
    // Whether group i still waits for an unplaced group of a set it runs after.
    auto waits = [&](std::size_t i) {
        for (std::uint32_t set : groups[i].after_sets)
            for (std::size_t j = 0; j < groups.size(); ++j)
                if (j != i && !placed[j] && std::ranges::find(groups[j].sets, set) != groups[j].sets.end()) return true;
        return false;
    };
    std::vector<GroupSlot> ordered;
    ordered.reserve(groups.size());
    while (ordered.size() < groups.size()) {
        std::size_t next = groups.size(), first_unplaced = groups.size();
        for (std::size_t i = 0; i < groups.size() && next == groups.size(); ++i) {
            if (placed[i]) continue;
            if (first_unplaced == groups.size()) first_unplaced = i;
            if (!waits(i)) next = i;
        }
        if (next == groups.size()) {
            world_.warn("system groups wait for each other in a cycle; the first added of them runs first");
            next = first_unplaced;
        }
        // Marked before the move empties the slot, since waits() skips placed groups and must not
        // read their sets.
        placed[next] = true;
        ordered.push_back(std::move(groups[next]));
    }
    groups = std::move(ordered);
}

App& App::add_systems(Schedule schedule, System system) {
    SystemGroup group;
    group.systems.push_back(std::move(system));
    return add_systems(schedule, std::move(group));
}

App& App::set_runner(Runner runner) {
    runner_ = std::move(runner);
    return *this;
}

void App::update() {
    world_.apply_commands();
    if (!started_) {
        started_ = true;
        // Transitions run here and again before Update, so the first frame runs them on both sides
        // of Startup.
        run_transitions();
        run_schedule(Schedule::Startup);
    }
    run_transitions();
    run_schedule(Schedule::Update);

    world_.begin_system(exit_reader_, 0);
    // The first exit status read is kept; later ones, in this frame or another, don't replace it.
    for (const AppExit& exit : world_.read_events<AppExit>())
        if (!exit_status_) exit_status_ = exit.status;
    world_.end_system();
    world_.update_events();
}

int App::run() {
    if (runner_) {
        // Moved out so that a runner may install another runner without destroying itself.
        Runner runner = std::move(runner_);
        return runner(*this);
    }
    update();
    return exit_status_.value_or(0);
}

void App::run_transitions() {
    for (auto& transition : transitions_) transition(world_);
}

bool App::check_condition(const RunCondition& condition) {
    if (!condition) return true;
    // Stays false unless the condition returns a value, so a condition that fails inside guarded()
    // skips its group.
    bool result = false;
    world_.guarded("run condition failed", [&] { result = condition(world_); });
    return result;
}

void App::run_system(Schedule schedule, SystemSlot& system) {
    world_.begin_system(system.reader, system.last_run);
    world_.guarded(system_failed_in(schedule), [&] { system.run(world_); });
    // Keeps the tick the system ran at: from tick 4, begin_system moves to 5, and end_system
    // returns 5 and leaves 6.
    system.last_run = world_.end_system();
}

void App::run_schedule(Schedule schedule) {
    for (auto& group : schedules_[static_cast<std::size_t>(schedule)]) {
        if (!check_condition(group.condition)) continue;
        for (auto& system : group.systems) {
            run_system(schedule, system);
            // In a chained group each system sees the commands of the one before; otherwise they
            // wait until the whole group has run.
            if (group.chained) world_.apply_commands();
        }
        world_.apply_commands();
    }
}

}  // namespace engine
