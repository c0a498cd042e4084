#pragma once

#include <cstdint>
#include <filesystem>

namespace engine {
class World;
}

namespace startup {

struct ScreenshotRequest {
    std::filesystem::path path;
    std::uint32_t frames = 0;  // frames spent in InWorld so far
};

// Update system: on the 90th frame in InWorld, asks the engine for one picture of the window.
void take_screenshot(engine::World& world);

}  // namespace startup
