/*
 * Turns this frame's presses into a change of the ring menu's target, copied from what the local
 * player hovers; a set target is an open menu, an empty one a closed menu.
 */
#include "world/ring_menu.hpp"

#include "world/local_player.hpp"

#include <engine/core/world.hpp>
#include <engine/input.hpp>

namespace world {

void open_ring_menu(engine::World& world) {
    // An absent input resource counts as nothing pressed.
    const auto* buttons = world.try_resource<engine::ButtonInput<engine::MouseButton>>();
    const auto* keys = world.try_resource<engine::ButtonInput<engine::KeyCode>>();
    const bool open = (buttons && buttons->just_pressed(engine::MouseButton::Middle)) ||
                      (keys && keys->just_pressed(engine::KeyCode::M));
    const bool close = keys && keys->just_pressed(engine::KeyCode::Escape);
    if (!open && !close) return;
    const auto& hovered = world.resource<LocalPlayer>().hovered;
    auto& ring = world.resource_mut<RingMenu>();
    if (open && hovered) ring.target = *hovered;
    if (close) ring.target.reset();
}

}  // namespace world
