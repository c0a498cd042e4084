#pragma once

// Turns SDL events into the engine's input resources and events. Free of any window, so tests feed
// it synthetic SDL_Event values.

#include <SDL.h>

#include "engine/input.hpp"

namespace engine {

class World;

namespace detail {

KeyCode key_code_from_scancode(SDL_Scancode scancode);
LogicalKey logical_key_from_keycode(SDL_Keycode keycode);

// Starts a frame's input: "pressed/released this frame" and the logical keys are cleared.
void begin_input_frame(World& world);
// Applies one event. Returns false for a quit request (window closed, SIGINT/SIGTERM).
bool apply_sdl_event(World& world, const SDL_Event& event);
// Inserts the input resources when absent.
void init_input(World& world);

}  // namespace detail
}  // namespace engine
