#pragma once
// Files dropped onto the window: a VRM file becomes the user's avatar, anything else is
// published through the content service and placed in front of the player once its key is known.

#include <cstdint>
#include <filesystem>

namespace engine {
class World;
}

namespace world {

// Whether the last component of `path` is a file name whose extension (after its last dot, a
// leading dot not counting) is "vrm" in any ASCII case.
bool has_vrm_extension(const std::filesystem::path& path);

// World-group system: each dropped non-VRM file gets a place in front of the player, spread
// sideways from one drop to the next, and is handed to the content service to be added.
struct HandleDrops {
    std::uint8_t spread = 0;  // 0..7, one step per published file
    void operator()(engine::World& world);
};

// The sideways offset of the drop with spread count `n`, along the placed object's own +X axis.
float spread_offset(std::uint8_t n);

// System of every state: a dropped VRM file becomes the configured avatar, uploaded now when the
// local IPFS node runs and otherwise once it has started and the client is online.
void handle_vrm_drop(engine::World& world);

}  // namespace world
