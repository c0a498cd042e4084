#pragma once
// The VRM avatar feature's plug-in: its resources, the own avatar at start-up and its per-frame
// chain in the world.

namespace engine {
class App;
}

namespace vrm {

struct VrmPlugin {
    void build(engine::App& app);
};

}  // namespace vrm
