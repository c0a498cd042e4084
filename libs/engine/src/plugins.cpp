/*
 * Registers the default plugins with the app in one fixed order, window last.
 */
#include "engine/plugins.hpp"

#include "engine/core/app.hpp"

namespace engine {

void DefaultPlugins::build(App& app) {
    app.add_plugin(log).add_plugin(assets).add_plugin(RenderPlugin{}).add_plugin(UiPlugin{}).add_plugin(window);
}

}  // namespace engine
