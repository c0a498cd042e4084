#include "startup/dirs.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace startup {

namespace fs = std::filesystem;

std::optional<fs::path> cache_dir() {
    // Relative XDG paths are ignored, as the XDG rules ask.
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg == '/') return fs::path(xdg) / "tevra-client";
    if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home) / ".cache" / "tevra-client";
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir && *found->pw_dir)
        return fs::path(found->pw_dir) / ".cache" / "tevra-client";
    return std::nullopt;
}

fs::path asset_root() {
    auto dir = cache_dir();
    return dir ? *dir / "assets" : fs::path("assets");
}

}  // namespace startup
