#pragma once

// Inserts the asset stores (`Assets<Mesh>`, `Assets<StandardMaterial>`, `Assets<Image>`), `Lines`
// and `AmbientLight`. The loop (engine/window.hpp) owns the renderer itself.

namespace engine {

class App;

struct RenderPlugin {
    void build(App& app);
};

}  // namespace engine
