#include "vrm/cache.hpp"

#include "startup/dirs.hpp"

namespace vrm {

std::filesystem::path cache_path(std::string_view key) {
    return startup::asset_root() / "vrm" / (std::string(key) + ".vrm");
}

}  // namespace vrm
