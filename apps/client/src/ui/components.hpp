#pragma once
// The interface nodes that the user-interface systems find and change. The layout, colours and
// fixed texts live with the drawing (draw.cpp); these carry only what changes.

#include <cstdint>
#include <string>

namespace ui {

// Markers. `LobbyUi`, `HudUi` and `RingUi` carry the engine's `Visibility` of their part.
struct LobbyUi {};
struct HudUi {};
struct HudText {};
struct LobbyStatus {};
struct NameInput {};
struct ServerInput {};
struct ConnectButton {};
struct RingUi {};

enum class RingAction : std::uint8_t { Delete, Duplicate, Download, Close };

struct RingButton {
    RingAction action = RingAction::Close;
};

// A node's text: the status line, the heads-up display.
struct UiText {
    std::string text;
};

// The committed text of an editable single-line field.
struct TextField {
    std::string text;
};

// A button's state as the last drawn frame left it; written only when it changes, so that
// `World::is_changed` tells a new state.
enum class Interaction : std::uint8_t { None, Hovered, Pressed };

}  // namespace ui
