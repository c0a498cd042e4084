#pragma once
// Where a carried object sits relative to the player, and the wheel rule that pulls it nearer or
// pushes it farther along the line of sight. Pure 32-bit float functions; nothing fails.

namespace client_core::carry {

struct Vec2 {
    float x = 0.0f;
    float z = 0.0f;
};

struct CarryOffset {
    Vec2 horizontal;      // x and z in the player's yaw frame
    float height = 0.0f;  // above the ground plane
    float yaw = 0.0f;     // relative to the player's yaw
};

// Scales the horizontal distance by `factor` within [min(d, 1), max(d, 30)], keeping the elevation
// angle seen from the eye; the height stays within [0, max_height]. `max_height` must be >= 0.
CarryOffset pulled(const CarryOffset& offset, float factor, float eye_height, float max_height);

}  // namespace client_core::carry
