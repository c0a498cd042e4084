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

}  // namespace world
