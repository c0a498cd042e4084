/*
 * Puts the engine's embedded font under the default font handle, creating the font store when the
 * world has none.
 */
#include "startup/font.hpp"

#include <engine/core/world.hpp>
#include <engine/ui.hpp>

namespace startup {

void install_default_font(engine::World& world) {
    auto embedded = engine::embedded_font();
    engine::Font font{{embedded.begin(), embedded.end()}};
    // The store must exist before `resource_mut` asks for it below.
    if (!world.try_resource<engine::Assets<engine::Font>>()) world.insert_resource(engine::Assets<engine::Font>{});
    auto& fonts = world.resource_mut<engine::Assets<engine::Font>>();
    if (fonts.contains(engine::default_font())) fonts.set(engine::default_font(), std::move(font));
    else if (fonts.capacity() == engine::default_font().id) fonts.add(std::move(font));  // the first handle is the default
}

}  // namespace startup
