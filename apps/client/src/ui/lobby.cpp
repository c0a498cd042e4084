/*
 * Turns the lobby's fields into a connection attempt, and the connection state into the status
 * line. `LobbyActions` detects the request; `connect` then cleans both fields, stores them in the
 * configuration, marks the state as connecting, starts the network and asks for the next app
 * state. `update_lobby_status` reads the same `NetState`, so the line follows the connection
 * without a call between the two systems.
 */
#include "ui/lobby.hpp"

#include "app_state.hpp"
#include "net/state.hpp"
#include "startup.hpp"
#include "ui/components.hpp"
#include "ui/text.hpp"

#include <engine/core/app.hpp>
#include <engine/input.hpp>

#include <optional>

namespace ui {

namespace {

// The text of the first node that carries both the marker and a field; none when no node does,
// which callers replace with a default.
template <class Marker>
std::optional<std::string> first_field(engine::World& world) {
    for (auto [e, marker, field] : world.query<const Marker, const TextField>()) {
        (void)e, (void)marker;
        return field.text;
    }
    return std::nullopt;
}

void connect(engine::World& world) {
    auto& config = world.resource_mut<net::ClientConfig>().value;
    const std::string name = clean_name(first_field<NameInput>(world).value_or(""));
    // A missing field and a blank one both end at the server already configured.
    const std::string url = clean_server(first_field<ServerInput>(world).value_or(config.server), config.server);
    config.name = name;
    config.server = url;
    config.save();  // a failed save is not reported; this connection uses the values all the same
    auto& state = world.resource_mut<net::NetState>();
    state.server_url = url;
    state.status = net::NetStatus::Connecting;
    state.log(name + " として " + url + " へ接続します");
    // Status and URL are written before this call, so the attempt starts with the state already
    // saying connecting.
    world.resource<net::NetHandle>().value.connect(connect_options(url, name));
    world.resource_mut<engine::NextState<AppState>>().set(AppState::Connecting);
}

}  // namespace

void LobbyActions::operator()(engine::World& world) {
    if (world.resource<engine::State<AppState>>().get() == AppState::InWorld) return;
    bool pressed = false;
    for (auto [e, marker, interaction] : world.query<const ConnectButton, const Interaction>()) {
        (void)e, (void)marker;
        pressed = pressed || interaction == Interaction::Pressed;
    }
    const auto* keys = world.try_resource<engine::LogicalKeys>();
    // The window layer maps the main and the keypad Enter alike.
    const bool enter = keys && keys->contains(engine::LogicalKey{engine::LogicalKey::Named::Enter, {}});
    // A held button counts once: pressed over four runs as no, yes, yes, no, it connects on the
    // second only.
    const bool go = (pressed && !button_was_pressed) || enter;
    // Stored after the comparison; stored before it, no press would ever look new.
    button_was_pressed = pressed;
    if (go) connect(world);
}

std::string lobby_status_text(const net::NetState& state) {
    switch (state.status) {
        case net::NetStatus::Idle: return "接続先: " + state.server_url;
        case net::NetStatus::Connecting: return "接続中: " + state.server_url;
        case net::NetStatus::Online: return "接続しました";
        case net::NetStatus::Reconnecting: {
            // What ended the connection, rather than the reconnect notice logged after it. The text
            // may be a server's: it keeps to its own line.
            const std::string* line = state.loss_text ? &*state.loss_text
                                      : state.log_lines.empty() ? nullptr
                                                                : &state.log_lines.back();
            // Controls are dropped from the reason alone, before the joining, so the line break
            // added here survives.
            return (line ? without_controls(*line) : std::string("接続できません")) + "\n再試行中: " + state.server_url;
        }
    }
    // Reached only by a status value outside the four cases.
    return {};
}

void update_lobby_status(engine::World& world) {
    for (auto [e, marker, text] : world.query<const LobbyStatus, UiText>()) {
        (void)e, (void)marker;
        text.text = lobby_status_text(world.resource<net::NetState>());
        return;
    }
}

}  // namespace ui
