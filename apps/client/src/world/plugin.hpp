#pragma once
// The world plug-in: the shared world resources, the static scene and the world group of
// per-frame systems, which runs only in the world.

namespace engine {
class App;
}

namespace world {

struct WorldPlugin {
    void build(engine::App& app);
};

// The world group as a set: a group that needs what it made in the same frame (the peers'
// capsule avatars, say) runs after it with `after<world::WorldSystems>()`.
struct WorldSystems {};

}  // namespace world
