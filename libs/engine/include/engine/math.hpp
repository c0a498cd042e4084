#pragma once

// Vector, quaternion and matrix types of the engine: Filament's header-only math, so values pass to the
// renderer without conversion. Y is up, lengths in metres, angles in radians.

#include <math/mat3.h>
#include <math/mat4.h>
#include <math/quat.h>
#include <math/vec2.h>
#include <math/vec3.h>
#include <math/vec4.h>

namespace engine {

using Vec2 = filament::math::float2;
using Vec3 = filament::math::float3;
using Vec4 = filament::math::float4;
using Quat = filament::math::quatf;
using Mat3 = filament::math::mat3f;
using Mat4 = filament::math::mat4f;

// Yaw about Y, then pitch about X, then roll about Z: Ry(yaw) * Rx(pitch) * Rz(roll).
Quat from_euler_yxz(float yaw, float pitch, float roll = 0.0f);

// The rotation that turns -Z toward `direction` with +Y as near to `up` as the direction allows.
// A zero direction gives the identity; an up parallel to the direction falls back to another axis.
Quat looking_to(Vec3 direction, Vec3 up);

}  // namespace engine
