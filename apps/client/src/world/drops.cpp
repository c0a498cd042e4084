#include "world/drops.hpp"

#include "net/state.hpp"
#include "world/local_player.hpp"
#include "world/placement.hpp"

#include <engine/core/world.hpp>
#include <engine/input.hpp>
#include <space_protocol/utf8.hpp>

#include <cmath>
#include <string>
#include <vector>

namespace world {

namespace {

namespace fs = std::filesystem;
using engine::FileDragAndDrop;

// The dropped files of the events this system has not read yet, in order; hovering is passed over.
std::vector<fs::path> dropped_files(engine::World& world) {
    std::vector<fs::path> files;
    for (const FileDragAndDrop& event : world.read_events<FileDragAndDrop>())
        if (event.kind == FileDragAndDrop::Kind::DroppedFile) files.push_back(event.path);
    return files;
}

}  // namespace

bool has_vrm_extension(const fs::path& path) {
    // A path ending in a separator, ".", ".." or nothing at all names no file.
    const fs::path name = path.filename();
    if (name.empty() || name == "." || name == "..") return false;
    const std::string& text = name.native();
    const std::size_t dot = text.rfind('.');
    if (dot == std::string::npos || dot == 0) return false;
    const std::string ext = text.substr(dot + 1);
    if (!space_protocol::utf8::is_valid(ext) || ext.size() != 3) return false;
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    return lower(ext[0]) == 'v' && lower(ext[1]) == 'r' && lower(ext[2]) == 'm';
}

float spread_offset(std::uint8_t n) { return (float(n) - 1.5f) * 0.3f; }

void HandleDrops::operator()(engine::World& world) {
    const auto camera = main_camera(world);
    if (!camera) return;  // the events stay unread
    auto* content = world.try_resource_mut<net::ContentService>();
    for (const fs::path& path : dropped_files(world)) {
        if (has_vrm_extension(path)) continue;  // the avatar's drop system takes it
        const GroundSpot spot = placement_in_front(*camera, world.resource<LocalPlayer>().eye);
        const float s = spread_offset(spread);
        spread = std::uint8_t((spread + 1) % 8);
        // Sideways along the object's own +X; not clamped again.
        const float x = spot.x + s * std::cos(spot.yaw);
        const float z = spot.z - s * std::sin(spot.yaw);
        world.resource_mut<net::PendingPlacements>().by_path[path] = {double(x), 0.0, double(z), double(spot.yaw)};
        if (content) content->value.add_file(path);
    }
}

void handle_vrm_drop(engine::World& world) {
    for (const fs::path& path : dropped_files(world)) {
        if (!has_vrm_extension(path)) continue;
        auto& config = world.resource_mut<net::ClientConfig>().value;
        config.avatar_path = path;
        config.save();  // a failed save is not reported
        auto& state = world.resource_mut<net::NetState>();
        state.pending_avatar = path;
        state.avatar_synced = false;
        state.notice = "VRM アバターを設定しました";
        state.log("VRM を受け取りました");
        // Without a running node the upload waits for the node's start (content-event handling).
        if (state.ipfs_peer_id) {
            if (auto* content = world.try_resource_mut<net::ContentService>()) content->value.add_file(path);
            state.avatar_synced = true;
        }
    }
}

}  // namespace world
