#pragma once
// Transfers through the embedded IPFS node: reading content by key (each item within a time
// limit), adding a file, and the tasks the content actor runs for fetches, adds and dials.

#include "client_core/content/actor.hpp"
#include "client_core/content/ipfs.hpp"
#include "client_core/content/service.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace client_core::content::ipfs {

// The longest wait for one item of the content.
inline constexpr std::chrono::milliseconds item_limit = std::chrono::seconds(10);

// Reads `key` from the node into `dest` (through its ".part" file) or into memory, there at most
// `in_memory_limit` bytes. On success it has sent periodic `Progress`, one `Progress` whose total
// is the byte count, then `Saved` or `Data`; it never sends `Failed`. `limit` is for tests.
boost::asio::awaitable<std::expected<void, std::string>> fetch(NodeHandle node, std::string key,
                                                               std::optional<std::filesystem::path> dest,
                                                               EventSender events,
                                                               std::chrono::milliseconds limit = item_limit);

// Adds the file as UnixFS. On success it has sent periodic keyless `Progress`, one keyed
// `Progress` and `Added`; it never sends `AddFailed`.
boost::asio::awaitable<std::expected<void, std::string>> add_file(NodeHandle node, std::filesystem::path path,
                                                                  EventSender events);

// The display name of an added file: its last ordinary component, "file" when it has none.
std::string display_name(const std::filesystem::path& path);

// `fetch`, then on any failure `fetch_http` once; one `Failed` "<ipfs> / HTTP: <http>" when both fail.
boost::asio::awaitable<void> ipfs_fetch_task(NodeHandle node, std::string key, std::string http_base,
                                             std::optional<std::filesystem::path> dest, EventSender events,
                                             std::chrono::milliseconds limit = item_limit);
// `add_file`, and `AddFailed` "ファイルを追加できません: <error>" when it fails.
boost::asio::awaitable<void> add_file_task(NodeHandle node, std::filesystem::path path, EventSender events);
// Dials the addresses through the node with the retry schedule of `dial_with_retries`.
boost::asio::awaitable<void> kubo_connect_task(NodeHandle node, std::vector<std::string> addrs, EventSender events);

// The actor's view of a started node.
std::shared_ptr<ContentNode> content_node(NodeHandle node);

}  // namespace client_core::content::ipfs
