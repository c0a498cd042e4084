#include "ui/plugin.hpp"

#include "app_state.hpp"
#include "net/state.hpp"
#include "ui/components.hpp"
#include "ui/draw.hpp"
#include "ui/hud.hpp"
#include "ui/lobby.hpp"
#include "ui/ring_actions.hpp"
#include "world/local_player.hpp"

#include <engine/core/app.hpp>
#include <engine/render/components.hpp>
#include <engine/ui.hpp>

namespace ui {

void UiPlugin::build(engine::App& app) {
    auto& settings = app.init_resource<engine::UiSettings>().world().resource_mut<engine::UiSettings>();
    // The sizes that the texts use; 13 (the panel and server field) is the default one.
    settings.font_size = 13.0f;
    settings.font_sizes = {12.0f, 14.0f, 15.0f, 20.0f, 32.0f};
    settings.extra_glyphs += fixed_texts();
    app.add_systems(engine::Schedule::Startup, spawn_ui);
    // Drawing comes before the lobby's actions so that they see the button state and the field
    // contents of this frame's input; the texts written after it show from the next frame.
    app.add_systems(engine::Schedule::Update,
                    engine::group(sync_visibility, DrawUi{}, LobbyActions{}, update_lobby_status, update_hud, ring_actions));
}

void spawn_ui(engine::World& world) {
    const auto& config = world.resource<net::ClientConfig>().value;
    // The lobby has no visibility of its own until `sync_visibility` first runs.
    world.spawn(LobbyUi{}, engine::Visibility::Inherited);
    world.spawn(NameInput{}, TextField{config.name});
    world.spawn(ServerInput{}, TextField{config.server});
    world.spawn(ConnectButton{}, Interaction::None);
    world.spawn(LobbyStatus{}, UiText{"接続先: " + config.server});
    world.spawn(HudUi{}, HudText{}, UiText{}, engine::Visibility::Hidden);
    world.spawn(RingUi{}, engine::Visibility::Hidden);
    for (RingAction action : {RingAction::Delete, RingAction::Duplicate, RingAction::Download, RingAction::Close})
        world.spawn(RingButton{action}, Interaction::None);
}

void sync_visibility(engine::World& world) {
    const bool in_world = world.resource<engine::State<AppState>>().get() == AppState::InWorld;
    const auto* ring = world.try_resource<world::RingMenu>();
    const bool ring_open = in_world && ring && ring->target;
    auto shown = [](bool visible) { return visible ? engine::Visibility::Visible : engine::Visibility::Hidden; };
    for (auto [e, marker, visibility] : world.query<const LobbyUi, engine::Visibility>()) (void)e, (void)marker, visibility = shown(!in_world);
    for (auto [e, marker, visibility] : world.query<const HudUi, engine::Visibility>()) (void)e, (void)marker, visibility = shown(in_world);
    for (auto [e, marker, visibility] : world.query<const RingUi, engine::Visibility>()) (void)e, (void)marker, visibility = shown(ring_open);
}

}  // namespace ui
