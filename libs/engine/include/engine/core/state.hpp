#pragma once

// Registered states (App::init_state<S>): the resource State<S> holds the current value, the
// resource NextState<S> one pending request. A request takes effect at the next state transition,
// which runs before the Startup schedule and before each frame's Update schedule; a later request
// replaces one that has not taken effect yet.

#include <functional>
#include <optional>
#include <utility>

#include "engine/core/world.hpp"

namespace engine {

class App;

template <class S>
class State {
public:
    explicit State(S value = S{}) : value_(std::move(value)) {}
    const S& get() const { return value_; }
    friend bool operator==(const State& state, const S& value) { return state.value_ == value; }

private:
    friend class App;
    S value_;
};

template <class S>
class NextState {
public:
    void set(S value) { pending_ = std::move(value); }
    const std::optional<S>& pending() const { return pending_; }

private:
    friend class App;
    std::optional<S> pending_;
};

// A run condition: S is registered and its current value is `value`.
template <class S>
std::function<bool(const World&)> in_state(S value) {
    return [value = std::move(value)](const World& world) {
        const State<S>* state = world.try_resource<State<S>>();
        return state && state->get() == value;
    };
}

}  // namespace engine
