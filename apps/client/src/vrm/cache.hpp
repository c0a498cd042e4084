#pragma once
// The local cache of VRM avatar files, named by content key.

#include <filesystem>
#include <set>
#include <string>
#include <string_view>

namespace vrm {

// Resource: what has been done with the peers' avatar keys during this run.
struct VrmCache {
    std::set<std::string> requested;  // keys whose download into the cache was started
    std::set<std::string> failed;     // keys whose model failed to load: never tried again
};

// The cache file of a content key: "{key}.vrm" in the "vrm" folder of the asset root, the same
// file that the asset path "vrm/{key}.vrm" names. The key must be one plain file-name component.
std::filesystem::path cache_path(std::string_view key);

}  // namespace vrm
