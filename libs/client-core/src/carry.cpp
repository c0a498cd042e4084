#include "client_core/carry.hpp"

#include <cmath>

namespace client_core::carry {

namespace {

constexpr float min_distance = 1e-6f;

float clamp_height(float h, float max_height) {
    return h < 0.0f ? 0.0f : (h > max_height ? max_height : h);
}

}  // namespace

CarryOffset pulled(const CarryOffset& offset, float factor, float eye_height, float max_height) {
    const float d = std::sqrt(offset.horizontal.x * offset.horizontal.x +
                              offset.horizontal.z * offset.horizontal.z);
    const bool has_direction = d > min_distance;
    Vec2 direction{0.0f, -1.0f};
    float wanted = factor > 1.0f ? 1.0f : 0.0f;
    if (has_direction) {
        direction = {offset.horizontal.x / d, offset.horizontal.z / d};
        wanted = factor * d;
    }
    const float n = std::fmax(std::fmin(d, 1.0f), std::fmin(wanted, std::fmax(d, 30.0f)));

    // An object at the eye's vertical has no elevation angle to keep: the slope over a zero
    // distance would throw it to the floor or the ceiling, so it keeps its height instead.
    float height = offset.height;
    if (has_direction) {
        const float slope = std::tan(std::atan2(offset.height - eye_height, std::fmax(d, min_distance)));
        height = eye_height + slope * n;
    }
    return CarryOffset{{direction.x * n, direction.z * n}, clamp_height(height, max_height), offset.yaw};
}

}  // namespace client_core::carry
