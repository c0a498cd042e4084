/*
 * Maps a content key to its VRM file, as a disk path and as an asset server name;
 * `is_plain_file_name` must hold first.
 */
#include "vrm/cache.hpp"

#include "startup/dirs.hpp"

namespace vrm {

std::filesystem::path cache_path(std::string_view key) {
    return startup::asset_root() / "vrm" / (std::string(key) + ".vrm");
}

std::string asset_path(std::string_view key) { return "vrm/" + std::string(key) + ".vrm"; }

bool is_plain_file_name(std::string_view key) {
    return !key.empty() && key != "." && key != ".." && key.find_first_of("/\\") == std::string_view::npos;
}

}  // namespace vrm
