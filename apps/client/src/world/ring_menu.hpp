#pragma once
// Opening and closing the ring menu of the object in view.

namespace engine {
class World;
}

namespace world {

// World-group system: the middle button or M opens the menu for the hovered object (nothing
// hovered leaves it as it was); Escape then closes it, so both in one frame leave it closed.
void open_ring_menu(engine::World& world);

}  // namespace world
