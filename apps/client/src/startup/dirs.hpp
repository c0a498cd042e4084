#pragma once
// The per-user cache directory of the application ("tevra-client" under XDG_CACHE_HOME, or
// ~/.cache), or none when no home directory is known.

#include <filesystem>
#include <optional>

namespace startup {

std::optional<std::filesystem::path> cache_dir();

// The engine's asset root: the cache directory's "assets", or "assets" under the working directory.
std::filesystem::path asset_root();

}  // namespace startup
