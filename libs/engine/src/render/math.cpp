/*
 * Builds rotations from angles in radians and from a viewing direction.
 */
#include "engine/math.hpp"

#include <cmath>

namespace engine {

using namespace filament::math;

// The rightmost factor acts first: roll about Z, then pitch about X, then yaw about Y.
Quat from_euler_yxz(float yaw, float pitch, float roll) {
    return Quat::fromAxisAngle(float3{0, 1, 0}, yaw) * Quat::fromAxisAngle(float3{1, 0, 0}, pitch) *
           Quat::fromAxisAngle(float3{0, 0, 1}, roll);
}

Quat looking_to(Vec3 direction, Vec3 up) {
    float len = length(direction);
    // Written negated so that a NaN length also ends up here; such directions give the identity
    // rotation.
    if (!(len > 1e-12f) || !std::isfinite(len)) return Quat{1, 0, 0, 0};
    float3 back = -direction / len;  // the camera's +Z
    float3 right = cross(up, back);
    if (!(length(right) > 1e-6f)) {
        // Up parallel to the direction: any perpendicular will do.
        float3 alt = std::abs(back.y) < 0.9f ? float3{0, 1, 0} : float3{1, 0, 0};
        right = cross(alt, back);
    }
    right = normalize(right);
    float3 true_up = cross(back, right);
    mat3f m{right, true_up, back};
    return normalize(m.toQuaternion());
}

}  // namespace engine
