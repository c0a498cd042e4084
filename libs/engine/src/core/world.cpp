#include "engine/core/world.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/core/commands.hpp"
#include "engine/core/hierarchy.hpp"

namespace engine {

std::string to_string(Entity entity) {
    if (entity.is_null()) return "null";
    return std::to_string(entity.index) + "v" + std::to_string(entity.generation);
}

World::World() = default;
World::~World() = default;

Entity World::spawn() {
    if (!free_.empty()) {
        std::uint32_t index = free_.back();
        free_.pop_back();
        alive_[index] = true;
        return Entity{index, generations_[index]};
    }
    auto index = static_cast<std::uint32_t>(generations_.size());
    generations_.push_back(0);
    alive_.push_back(true);
    return Entity{index, 0};
}

bool World::alive(Entity e) const {
    return e.index < generations_.size() && alive_[e.index] && generations_[e.index] == e.generation;
}

bool World::despawn(Entity e) {
    if (!alive(e)) {
        warn("despawn: entity " + to_string(e) + " does not exist");
        return false;
    }
    remove_parent(*this, e);
    if (const Children* children = try_get<Children>(e)) {
        // Copied: removing each child's Parent edits this list.
        std::vector<Entity> orphans = children->entities;
        for (Entity child : orphans) {
            const Parent* p = try_get<Parent>(child);
            if (p && p->entity == e) remove<Parent>(child);
        }
    }
    // Dead from here on, so observers and commands cannot give it new components; the ones it has
    // stay readable until each is removed.
    alive_[e.index] = false;
    // By index: an on-remove observer may create a storage and so grow this vector.
    for (std::size_t i = 0; i < storages_.size(); ++i)
        if (auto* s = storages_[i].get(); s && s->contains(e)) remove_from(*s, e);
    for (auto& o : observer_stores_)
        if (o) o->forget(e);
    ++generations_[e.index];
    free_.push_back(e.index);
    return true;
}

void World::notify(const std::vector<std::shared_ptr<detail::EntityObserver>>& observers, Entity e) {
    // By index with a copy of each: an observer may register further observers.
    for (std::size_t i = 0; i < observers.size(); ++i) {
        auto fn = observers[i];
        guarded("observer failed", [&] { (*fn)(*this, e); });
    }
}

bool World::remove_from(detail::StorageBase& s, Entity e) {
    notify(s.on_remove, e);
    std::uint32_t pos = s.position(e);  // an observer may have removed it already
    if (pos == detail::StorageBase::npos) return false;
    s.erase_at(pos);
    return true;
}

void World::require_alive(Entity e, std::string_view verb, std::string_view type) const {
    if (!alive(e)) fault(verb, type, e, "is not alive");
}

void World::fault(std::string_view verb, std::string_view type, Entity e, std::string_view what) const {
    std::string text = "engine: ";
    text.append(verb).append("<").append(type).append(">: entity ").append(to_string(e)).append(" ").append(what);
    text.push_back('\n');
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
    std::abort();
}

void World::missing_resource(std::string_view type) const {
    std::string text = "engine: resource ";
    text.append(type).append(" does not exist\n");
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
    std::abort();
}

void World::apply_commands() {
    // Commands queued while applying (by observers) go after the batch that queued them.
    commands_.apply(*this, [&](auto&& command) { guarded("command failed", command); });
}

void World::warn_failure(std::string_view what, std::string_view text) const {
    std::string line(what);
    line.append(": ").append(text);
    warn(line);
}

void World::set_warning_handler(WarningHandler handler) {
    warning_handler_ = std::move(handler);
}

void World::warn(std::string_view text) const {
    if (warning_handler_) {
        warning_handler_(text);
        return;
    }
    std::string line = "engine: ";
    line.append(text).push_back('\n');
    std::fputs(line.c_str(), stderr);
}

void World::begin_system(std::uint32_t reader, Tick last_run) {
    ++tick_;
    reader_ = reader;
    last_run_ = last_run;
}

Tick World::end_system() {
    Tick ran = tick_;
    ++tick_;
    reader_ = 0;
    last_run_ = 0;
    return ran;
}

void World::update_events() {
    for (auto& store : event_stores_)
        if (store) store->update();
}

}  // namespace engine
