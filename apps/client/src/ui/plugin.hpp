#pragma once
// The user interface of the client: the lobby, the heads-up display and the ring-menu panel, built
// once at start-up and drawn with Dear ImGui every frame in step with `AppState` and `RingMenu`.

namespace engine {
class App;
class World;
}  // namespace engine

namespace ui {

struct UiPlugin {
    void build(engine::App& app);
};

// Start-up system: the nodes of the three parts, the name and server fields filled from the
// configuration.
void spawn_ui(engine::World& world);

// Update system: which of the three parts show.
void sync_visibility(engine::World& world);

}  // namespace ui
