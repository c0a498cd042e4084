#pragma once
// HTTP media download: GET "<http base>/media/<key>" into memory or into a file written through
// its ".part" name.

#include "client_core/content/service.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace client_core::content {

// The ".part" file beside `dest`: "dir/a.vrm" -> "dir/a.vrm.part"; a path without a final file
// name ("", "/", "a/..") gets ".part" as a further component. Touches no file. Where a file of
// that name exists, a transfer leaves it alone and writes "dir/a.vrm (1).part" (or the next free number).
std::filesystem::path part_path(const std::filesystem::path& dest);

// Downloads `key` from `http_base`. On success it has sent `Saved` (with `dest`) or `Data`, then
// one final `Progress`; on failure it has sent at most periodic `Progress` events and returns the
// display text. A key that is not a CID is refused before any URL or file is made from it.
boost::asio::awaitable<std::expected<void, std::string>> fetch_http(std::string http_base, std::string key,
                                                                    std::optional<std::filesystem::path> dest,
                                                                    EventSender events);

}  // namespace client_core::content
