#pragma once

// Parent/child links between entities. `Parent` on a child and `Children` on its parent are kept
// in step by these helpers and by World::despawn; do not emplace or edit them by hand.
// Transform propagation starts at the roots (entities without `Parent`) and walks `Children` in
// order; a link that would make a cycle is refused, so that walk always ends.

#include <vector>

#include "engine/core/entity.hpp"

namespace engine {

class World;

struct Parent {
    Entity entity;
};

// In the order the children were attached.
struct Children {
    std::vector<Entity> entities;
};

// Makes `child` the last child of `parent`, detaching it from a previous parent. A dead entity or
// a link that would make a cycle (the parent is the child or one of its descendants) is refused
// with a warning and false. Attaching to the current parent again changes nothing.
bool set_parent(World& world, Entity child, Entity parent);

// Detaches `child` from its parent, making it a root; false when it had none.
bool remove_parent(World& world, Entity child);

// Despawns the entity and all its descendants, deepest first. A missing entity gives a warning.
bool despawn_recursive(World& world, Entity entity);

// The entity and its descendants, depth first in child order (the entity first).
std::vector<Entity> descendants(const World& world, Entity entity);

}  // namespace engine
