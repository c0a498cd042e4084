#pragma once

// Resource: the frame clock, set by the frame driver before each frame's Update.

#include <cstdint>

namespace engine {

struct Time {
    float delta_seconds = 0;      // since the previous frame (0 on the first)
    double elapsed_seconds = 0;   // sum of the deltas so far
    std::uint64_t frame = 0;      // 1 in the first frame
};

}  // namespace engine
