#pragma once

// The engine's default plug-in set: log, assets, window (with the loop) and input, rendering and UI.

#include "engine/assets/asset_server.hpp"
#include "engine/input.hpp"
#include "engine/log.hpp"
#include "engine/render/render_plugin.hpp"
#include "engine/ui.hpp"
#include "engine/window.hpp"

namespace engine {

struct DefaultPlugins {
    LogPlugin log;
    AssetPlugin assets;
    WindowPlugin window;

    void build(App& app);
};

}  // namespace engine
