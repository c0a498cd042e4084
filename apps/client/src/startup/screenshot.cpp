/*
 * Counts the frames spent in the world and, at the 90th, spawns a screenshot entity whose captured
 * event saves the picture to the requested path.
 */
#include "startup/screenshot.hpp"

#include "app_state.hpp"

#include <engine/core/state.hpp>
#include <engine/core/world.hpp>
#include <engine/log.hpp>
#include <engine/render/screenshot.hpp>

namespace startup {

void take_screenshot(engine::World& world) {
    const auto* state = world.try_resource<engine::State<AppState>>();
    // Frames outside InWorld leave the count as it is, so the 90 need not be consecutive.
    if (!state || state->get() != AppState::InWorld) return;
    auto& request = world.resource_mut<ScreenshotRequest>();
    // Counting on past 90 keeps it to one picture per run.
    if (++request.frames != 90) return;
    const auto path = request.path;
    auto commands = world.commands();
    engine::Entity shot = commands.spawn(engine::Screenshot{});
    commands.observe<engine::ScreenshotCaptured>(shot, engine::save_to_disk(path));
    engine::log_info(world, "screenshot requested: " + path.string());
}

}  // namespace startup
