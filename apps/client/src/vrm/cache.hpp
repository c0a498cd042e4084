#pragma once
// The local cache of VRM avatar files, named by content key, and what the peers' avatars hold.

#include <engine/assets/vrm.hpp>
#include <engine/core/entity.hpp>
#include <engine/render/assets.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vrm {

using VrmHandle = engine::Handle<engine::VrmModel>;

// The VRM instance that one peer wears.
struct Entry {
    std::string cid;
    VrmHandle handle;
    engine::Entity instance;  // carries the loader's instance component; a child of the avatar root
    bool ready = false;       // seen ready once ("VRM ready" written)
};

// Resource: what has been done with the peers' avatar keys during this run.
struct VrmCache {
    std::map<std::string, VrmHandle> handles;  // key -> model asked from the asset server, shared
    std::set<std::string> requested;           // keys whose download into the cache was started
    std::set<std::string> failed;              // keys whose model failed to load: never tried again
    std::unordered_map<std::string, Entry> entries;  // peer entity id -> what it wears
    // Key being downloaded -> `NetState::content_events` when its file was last looked for: a
    // download lands with a content event, so the file is looked for once per event, not per frame.
    std::map<std::string, std::uint64_t> looked_for;
};

// The cache file of a content key: "{key}.vrm" in the "vrm" folder of the asset root, the same
// file that `asset_path` names. The key must be one plain file-name component.
std::filesystem::path cache_path(std::string_view key);

// The asset server's name for the same file: "vrm/{key}.vrm".
std::string asset_path(std::string_view key);

// One plain file-name component: not empty, ".", "..", and without a slash or backslash.
bool is_plain_file_name(std::string_view key);

}  // namespace vrm
