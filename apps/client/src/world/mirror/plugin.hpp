#pragma once
// The self-view mirror: a camera at the main camera's reflection in the plane z = 1.5 renders into
// an image, and a square panel in that plane shows it. The camera sees the world and the user's own
// avatar (layers 0 and 1), the main camera the world and the panel (layers 0 and 2), so the user
// sees their body only in the mirror and the mirror never sees itself.
//
// The picture is a true reflection: the camera sits at the reflected eye with a proper rotation,
// and its picture is flipped left to right with the triangle winding inverted to match, so the
// panel shows what a real mirror shows, outer faces included.

#include "world/mirror/state.hpp"

#include <engine/math.hpp>
#include <engine/render/components.hpp>

namespace engine {
class App;
class World;
}  // namespace engine

namespace world::mirror {

struct MirrorCamera {};
struct MirrorPlane {};

inline constexpr float panel_half_size = 1.1f;
inline constexpr engine::Vec3 mirror_centre{0.0f, 1.35f, 1.5f};  // a point of the plane, the panel's centre
inline constexpr engine::Vec3 mirror_normal{0.0f, 0.0f, 1.0f};
inline constexpr std::uint32_t target_size = 1024;

// A view reflected in the mirror plane.
struct ReflectedView {
    engine::Vec3 position;
    engine::Vec3 forward;
    engine::Vec3 up;  // (0, 1, 0) when the reflected up vanishes
};
ReflectedView reflect_view(const engine::Transform& main_camera);

// The mirror camera's transform for a main camera: at the reflected eye, looking along the
// reflected forward with the reflected up, scale 1.
engine::Transform mirror_camera_transform(const engine::Transform& main_camera);

// Start-up: the render target, the inactive mirror camera and the hidden panel.
void setup_mirror(engine::World& world);
// V flips `MirrorState`.
void toggle_mirror(engine::World& world);
// Switches the camera and the panel with `MirrorState` and, while on, puts the camera at the main
// camera's reflection. `logged` is the system's own memory of having logged this switch-on.
void update_mirror(engine::World& world, bool& logged);

struct MirrorPlugin {
    void build(engine::App& app);
};

}  // namespace world::mirror
