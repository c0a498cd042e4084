#pragma once
// The heads-up display: the panel's text, rebuilt every frame.

#include <string>

namespace engine {
class World;
}
namespace net {
struct NetState;
}
namespace world {
struct LocalPlayer;
}

namespace ui {

// The whole text of the panel; `player` may be null.
std::string hud_text(const net::NetState& state, const world::LocalPlayer* player);

// Update system: the text of the first node marked `HudText`.
void update_hud(engine::World& world);

}  // namespace ui
