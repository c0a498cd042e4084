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

// Content fetched into memory is a picture, and no picture file is larger: more is refused rather
// than held, over IPFS and over HTTP alike.
inline constexpr std::uint64_t in_memory_limit = 64 * 1024 * 1024;
// "content is larger than 64 MiB, too large to fetch into memory"
std::string too_large_text();

// The ".part" file beside `dest`: "dir/a.vrm" -> "dir/a.vrm.part"; a path without a final file
// name ("", "/", "a/..") gets ".part" as a further component. Touches no file. Where a file of
// that name exists, a transfer leaves it alone and writes "dir/a.vrm (1).part" (or the next free number).
std::filesystem::path part_path(const std::filesystem::path& dest);

// Downloads `key` from `http_base`, into memory at most `in_memory_limit` bytes. On success it has
// sent `Saved` (with `dest`) or `Data`, then one final `Progress`; on failure it has sent at most periodic `Progress` events and returns the
// display text. A key that is not a CID is refused before any URL or file is made from it.
boost::asio::awaitable<std::expected<void, std::string>> fetch_http(std::string http_base, std::string key,
                                                                    std::optional<std::filesystem::path> dest,
                                                                    EventSender events);

}  // namespace client_core::content
