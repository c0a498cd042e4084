#pragma once
// The lobby's behaviour: connecting from the fields, and the status line.

#include <string>

namespace engine {
class World;
}
namespace net {
struct NetState;
}

namespace ui {

// Update system: connects on the connect button's press edge or on Enter, outside the world.
// The one value it keeps between runs is whether the button was pressed at its previous run.
struct LobbyActions {
    bool button_was_pressed = false;
    void operator()(engine::World& world);
};

// The status line's text for the connection's state.
std::string lobby_status_text(const net::NetState& state);

// Update system: the text of the first node marked `LobbyStatus`.
void update_lobby_status(engine::World& world);

}  // namespace ui
