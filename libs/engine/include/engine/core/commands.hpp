#pragma once

// Deferred changes to a World. A system queues them and the executor applies them at the next
// apply point: after each system of a chained group, after the whole of an unordered group (see
// engine/core/app.hpp), or when World::apply_commands is called. They apply in the order queued.
// A command that meets an entity which no longer exists gives a warning and is skipped.

#include <functional>
#include <string>
#include <type_traits>
#include <utility>

#include "engine/core/hierarchy.hpp"
#include "engine/core/world.hpp"

namespace engine {

class Commands {
public:
    explicit Commands(World& world) : world_(&world) {}

    // The entity exists at once (so it can be stored or linked); its components arrive when the
    // commands are applied.
    template <class... Cs>
    Entity spawn(Cs&&... components) {
        Entity e = world_->spawn();
        if constexpr (sizeof...(Cs) > 0) {
            world_->push_command([e, ... cs = std::forward<Cs>(components)](World& w) mutable {
                if (!w.alive(e)) return missing(w, "spawn", e);
                w.insert(e, std::move(cs)...);
            });
        }
        return e;
    }

    // Adds each component, or replaces the one of its type the entity has (see World::insert).
    template <class... Cs>
    void insert(Entity e, Cs&&... components) {
        world_->push_command([e, ... cs = std::forward<Cs>(components)](World& w) mutable {
            if (!w.alive(e)) return missing(w, "insert", e);
            w.insert(e, std::move(cs)...);
        });
    }

    template <class T>
    void remove(Entity e) {
        world_->push_command([e](World& w) {
            if (!w.alive(e)) return missing(w, "remove", e);
            w.remove<T>(e);
        });
    }

    void despawn(Entity e) {
        world_->push_command([e](World& w) { w.despawn(e); });
    }
    void despawn_recursive(Entity e) {
        world_->push_command([e](World& w) { engine::despawn_recursive(w, e); });
    }
    void set_parent(Entity child, Entity parent) {
        world_->push_command([child, parent](World& w) { engine::set_parent(w, child, parent); });
    }

    template <class E>
    void trigger(E event, Entity target = {}) {
        world_->push_command([event = std::move(event), target](World& w) { w.trigger(event, target); });
    }
    // Attaches an observer of E to the entity (see World::observe).
    template <class E>
    void observe(Entity target, std::function<void(World&, const E&, Entity)> observer) {
        world_->push_command([target, fn = std::move(observer)](World& w) mutable {
            if (!w.alive(target)) return missing(w, "observe", target);
            w.observe<E>(target, std::move(fn));
        });
    }

    // Any other deferred change.
    void add(std::move_only_function<void(World&)> command) { world_->push_command(std::move(command)); }

private:
    static void missing(World& w, const char* verb, Entity e) {
        w.warn(std::string(verb) + ": entity " + to_string(e) + " does not exist");
    }

    World* world_;
};

inline Commands World::commands() {
    return Commands(*this);
}

}  // namespace engine
