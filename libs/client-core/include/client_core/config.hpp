#pragma once
// The client's persisted settings, kept in "config.json" under the per-user configuration
// directory ("tevra-client" under XDG_CONFIG_HOME, or ~/.config).
//
// Reading never fails: a missing, unreadable or malformed file gives the defaults, as a whole.
// Writing replaces the file atomically (a temporary file in the same directory, then a rename), so
// an interrupted save leaves the previous file intact. Symbolic links are followed, a dangling one to
// the file it names, which is then created. Where the directory takes no new file but the file itself
// is writable, the file is rewritten in place instead. File access is synchronous; the file is small.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace client_core::config {

struct ClientConfig {
    std::string name;
    std::string server = "ws://127.0.0.1:8080/ws";
    std::uint64_t cache_max_mb = 5120;
    float volume = 0.8f;
    std::optional<std::filesystem::path> avatar_path;
    std::optional<std::string> avatar_cid;

    // The file's record, or the defaults when there is no configuration directory.
    static ClientConfig load();
    static ClientConfig load_from(const std::filesystem::path& path);

    // Writes the file in the configuration directory; errors are dropped, and without a
    // configuration directory nothing is written.
    void save() const;
    // Creates the missing parent directories, then replaces the file. The error is the operating
    // system's text, or "path contains invalid UTF-8 characters" for an avatar path that JSON cannot hold.
    std::expected<void, std::string> save_to(const std::filesystem::path& path) const;

    // The HTTP origin of `server` ("ws" gives "http", "wss" gives "https"), "null" for an opaque
    // origin, or "http://127.0.0.1:8080" when `server` is no URL.
    std::string http_base() const;

    bool operator==(const ClientConfig&) const = default;
};

}  // namespace client_core::config
