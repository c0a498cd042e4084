#include "startup/dirs.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace startup {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> home_dir() {
    if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir && *found->pw_dir)
        return fs::path(found->pw_dir);
    return std::nullopt;
}

// An XDG base directory from its variable; relative values are ignored, as the XDG rules ask.
std::optional<fs::path> xdg_base(const char* variable, const char* under_home) {
    if (const char* xdg = std::getenv(variable); xdg && *xdg == '/') return fs::path(xdg);
    if (auto home = home_dir()) return *home / under_home;
    return std::nullopt;
}

// One line of user-dirs.dirs for `key`: KEY="$HOME/path" or KEY="/path", blanks allowed around
// the "=", backslash escapes inside the quotes (the file is written to be sourced by a shell).
std::optional<fs::path> user_dir_value(std::string_view line, std::string_view key, const std::optional<fs::path>& home) {
    auto skip_blanks = [&] {
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    };
    skip_blanks();
    if (!line.starts_with(key)) return std::nullopt;
    line.remove_prefix(key.size());
    skip_blanks();
    if (!line.starts_with('=')) return std::nullopt;
    line.remove_prefix(1);
    skip_blanks();
    if (!line.starts_with('"')) return std::nullopt;
    line.remove_prefix(1);
    bool relative = false;
    if (line.starts_with("$HOME/")) {
        if (!home) return std::nullopt;
        relative = true;
        line.remove_prefix(6);
    } else if (!line.starts_with('/')) {
        return std::nullopt;
    }
    std::string value;
    for (std::size_t i = 0; i < line.size() && line[i] != '"'; ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) ++i;
        value += line[i];
    }
    return relative ? *home / value : fs::path(value);
}

}  // namespace

std::optional<fs::path> cache_dir() {
    auto base = xdg_base("XDG_CACHE_HOME", ".cache");
    if (!base) return std::nullopt;
    return *base / "tevra-client";
}

fs::path asset_root() {
    auto dir = cache_dir();
    return dir ? *dir / "assets" : fs::path("assets");
}

std::optional<fs::path> download_dir() {
    const auto config = xdg_base("XDG_CONFIG_HOME", ".config");
    if (!config) return std::nullopt;
    std::ifstream in(*config / "user-dirs.dirs");
    const auto home = home_dir();
    std::optional<fs::path> found;
    // The last entry wins, as when the file is sourced.
    for (std::string line; std::getline(in, line);)
        if (auto value = user_dir_value(line, "XDG_DOWNLOAD_DIR", home)) found = std::move(value);
    return found;
}

}  // namespace startup
