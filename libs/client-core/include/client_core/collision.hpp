#pragma once
// The player's body against the oriented boxes that stand for the world's objects.
//
// Pure functions in 32-bit floats, called once per frame from the world client's player system.
// Lengths in metres, Y up, angles in radians. Nothing here allocates or fails.

#include <optional>
#include <span>

namespace client_core::collision {

struct Vec3 {
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
};

// The largest half extent of an obstacle: a box wider than the whole play area (24 m either way of
// the origin) on any axis is no obstacle.
inline constexpr float max_half_extent = 24.0f;

// An oriented box: a world point w and a box-local point l relate by
// w = centre + Ry(yaw)·Rx(pitch)·(l + offset). Half extents must be >= 0. A box with a number that
// is not finite, or a half extent above `max_half_extent`, touches nothing: one object scaled out
// of all measure would otherwise hold every player where it stands.
struct Collider {
    Vec3 centre;
    float yaw = 0.0f;
    float pitch = 0.0f;
    Vec3 offset;
    Vec3 half_extents;
};

struct Contact {
    Vec3 push;          // normal · max(depth, 0): the move that resolves the overlap
    Vec3 normal;        // unit, world space, from the box toward the sphere
    float depth = 0.0f; // in [-0.01, 0) while the sphere only lies within the contact margin
};

struct Resolved {
    Vec3 position;
    bool grounded = false;
    bool hit_ceiling = false;
};

// A contact when the sphere penetrates the box or comes within 0.01 of its surface.
std::optional<Contact> sphere_vs_collider(Vec3 centre, const Collider& box, float radius);

// Pushes the three body spheres out of the boxes, at most 8 passes, deepest contact first.
Resolved resolve_player(Vec3 feet, std::span<const Collider> colliders, float height);

// Whether any body sphere touches (or lies within the margin of) any box.
bool overlaps_any(Vec3 feet, std::span<const Collider> colliders, float height);

}  // namespace client_core::collision
