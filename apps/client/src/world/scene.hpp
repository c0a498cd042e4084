#pragma once
// The static scene (camera, ground, sun, ambient light), the ground grid and the cursor lock.

namespace engine {
class World;
}

namespace world::scene {

// Marks the one player camera; the player system owns its transform while in the world.
struct MainCamera {};

// Start-up: the camera, the 50 m ground, the shadowed sun and the ambient light.
void setup_scene(engine::World& world);

// The ±24 m grid on the ground, redrawn every frame through the immediate-mode lines.
void draw_grid(engine::World& world);

// A left click locks and hides the cursor, Escape frees it again.
void lock_cursor(engine::World& world);

// Outside the world the cursor is always free and shown, so that the lobby stays usable when a
// reconnection brings it back while the cursor was locked.
void release_cursor(engine::World& world);

}  // namespace world::scene
