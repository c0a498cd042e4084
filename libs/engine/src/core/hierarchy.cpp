/*
 * Keeps the two halves of the entity tree in step: a Parent on the child and a Children list on
 * the parent. Linking and unlinking edit both, and the tree walk follows the lists to despawn
 * whole subtrees.
 */
#include "engine/core/hierarchy.hpp"

#include <algorithm>
#include <string>

#include "engine/core/world.hpp"

namespace engine {

namespace {

// Edits only the parent's list, which may end up empty but stays attached; callers must replace or
// remove the child's Parent themselves.
void detach(World& world, Entity child, Entity parent) {
    if (Children* children = world.try_get_mut<Children>(parent)) {
        auto& list = children->entities;
        list.erase(std::remove(list.begin(), list.end(), child), list.end());
    }
}

}  // namespace

bool set_parent(World& world, Entity child, Entity parent) {
    if (!world.alive(child) || !world.alive(parent)) {
        world.warn("set_parent: entity " + to_string(world.alive(child) ? parent : child) + " does not exist");
        return false;
    }
    // Climbs from the new parent to its root. Starting at parent itself also rejects making an
    // entity its own parent.
    for (Entity up = parent;;) {
        if (up == child) {
            world.warn("set_parent: " + to_string(parent) + " cannot become the parent of " + to_string(child) +
                       ": that would make a cycle");
            return false;
        }
        const Parent* p = world.try_get<Parent>(up);
        if (!p) break;
        up = p->entity;
    }
    if (const Parent* current = world.try_get<Parent>(child)) {
        // Returning early keeps the child's place among its siblings and avoids a duplicate entry.
        if (current->entity == parent) return true;
        detach(world, child, current->entity);
    }
    world.insert(child, Parent{parent});
    if (Children* children = world.try_get_mut<Children>(parent))
        children->entities.push_back(child);
    else
        world.emplace<Children>(parent, Children{{child}});
    return true;
}

bool remove_parent(World& world, Entity child) {
    const Parent* current = world.try_get<Parent>(child);
    if (!current) return false;
    // Comes before the removal, because current points into the Parent component being removed.
    detach(world, child, current->entity);
    world.remove<Parent>(child);
    return true;
}

// Lists the entity itself first, then its subtree depth first. Children are pushed in reverse so
// the first is popped first: A with children B and C, and D under B, gives A, B, D, C.
std::vector<Entity> descendants(const World& world, Entity entity) {
    std::vector<Entity> out;
    if (!world.alive(entity)) return out;
    std::vector<Entity> stack{entity};
    while (!stack.empty()) {
        Entity e = stack.back();
        stack.pop_back();
        out.push_back(e);
        if (const Children* children = world.try_get<Children>(e))
            for (auto it = children->entities.rbegin(); it != children->entities.rend(); ++it)
                if (world.alive(*it)) stack.push_back(*it);
    }
    return out;
}

bool despawn_recursive(World& world, Entity entity) {
    if (!world.alive(entity)) {
        world.warn("despawn: entity " + to_string(entity) + " does not exist");
        return false;
    }
    auto all = descendants(world, entity);
    // Backwards means children go before their parents. The list is a snapshot and observers may
    // despawn entities on the way, so each is checked again.
    for (auto it = all.rbegin(); it != all.rend(); ++it)
        if (world.alive(*it)) world.despawn(*it);
    return true;
}

}  // namespace engine
