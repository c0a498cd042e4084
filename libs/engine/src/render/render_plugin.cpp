/*
 * Sets up an app for rendering by initialising the mesh, material and image collections, the lines
 * and ambient light.
 */
#include "engine/render/render_plugin.hpp"

#include "engine/core/app.hpp"
#include "engine/render/components.hpp"

namespace engine {

void RenderPlugin::build(App& app) {
    app.init_resource<Assets<Mesh>>()
        .init_resource<Assets<StandardMaterial>>()
        .init_resource<Assets<Image>>()
        .init_resource<Lines>()
        .init_resource<AmbientLight>();
}

}  // namespace engine
