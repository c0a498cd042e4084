#pragma once
// The per-user directories: the application's cache directory ("tevra-client" under
// XDG_CACHE_HOME, or ~/.cache) and the user's download directory from the XDG user directories.

#include <filesystem>
#include <optional>

namespace startup {

// None when no home directory is known.
std::optional<std::filesystem::path> cache_dir();

// The engine's asset root: the cache directory's "assets", or "assets" under the working directory.
std::filesystem::path asset_root();

// XDG_DOWNLOAD_DIR of "user-dirs.dirs" in the configuration directory (XDG_CONFIG_HOME or
// ~/.config); none when the file or the entry is missing or malformed.
std::optional<std::filesystem::path> download_dir();

}  // namespace startup
