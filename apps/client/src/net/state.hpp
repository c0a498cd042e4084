#pragma once
// The world client's shared state: the view of the connection, downloaded content, pending file
// placements, and the single-field wrappers that give systems the configuration, the replica and
// the two service handles.

#include <client_core/config.hpp>
#include <client_core/content/service.hpp>
#include <client_core/net/client.hpp>
#include <client_core/net/store.hpp>
#include <space_protocol/projection.hpp>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace net {

enum class NetStatus : std::uint8_t { Idle, Connecting, Online, Reconnecting };

// The variant's name, as the heads-up display shows it.
std::string_view to_string(NetStatus status);

struct NetState {
    NetStatus status = NetStatus::Idle;
    std::string server_url;
    std::string session_id = "main";
    std::optional<std::string> entity_id;
    std::optional<std::string> subscription_id;
    std::vector<std::string> ipfs_bootstrap;
    bool ipfs_requested = false;
    std::optional<std::string> ipfs_peer_id;
    std::optional<std::filesystem::path> pending_avatar;
    bool avatar_synced = false;
    std::optional<std::string> notice;
    // The notice as the last unreadable server frame set it: the next welcome takes it down again,
    // unless another notice has replaced it since.
    std::optional<std::string> frame_error_notice;
    std::optional<std::string> failed_command;
    // What ended the latest connection or attempt: the first text of the loss (the session's error
    // or the server's reason), not the reconnect notice that follows it. The lobby shows it.
    std::optional<std::string> loss_text;
    std::deque<std::string> log_lines;  // oldest first, at most `log_limit`
    space_protocol::projection::ProjectedWorld projected_world;
    double clock_offset_ms = 0.0;
    std::uint32_t tick_rate = 20;
    std::optional<std::uint64_t> rtt_ms;
    // How many events the content service has delivered; a system waiting for a download to land
    // looks again only when this has grown.
    std::uint64_t content_events = 0;

    static constexpr std::size_t log_limit = 8;

    // Appends one line to the on-screen log, dropping the oldest beyond `log_limit`.
    void log(std::string line);
};

struct ContentCache {
    std::unordered_map<std::string, std::vector<std::uint8_t>> bytes;
    std::set<std::string> requested;
};

struct Placement {
    double x = 0, y = 0, z = 0, yaw = 0;
    friend bool operator==(const Placement&, const Placement&) = default;
};

struct PendingPlacements {
    std::map<std::filesystem::path, Placement> by_path;
};

// Wrappers: systems call the wrapped value's operations directly.
struct ClientConfig {
    ::client_core::config::ClientConfig value;
};
struct SpaceStore {
    ::client_core::net::store::SpaceStore value;
};
struct NetHandle {
    ::client_core::net::client::NetHandle value;
};
struct ContentService {
    ::client_core::content::ContentService value;
};

}  // namespace net
