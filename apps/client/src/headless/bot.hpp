#pragma once
// The headless bot: joins a space over its own WebSocket connection, optionally places one box,
// prints one compact JSON line per server message and leaves after max(duration, 1) seconds.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <string>

namespace headless {

// Runs the bot on a two-worker runtime built here, blocking the calling thread. On failure it writes
// "headless: <text>" to standard error and ends the process with status 1; on success it returns.
void run(const std::string& server_url, const std::string& display_name, const std::string& scenario,
         std::uint64_t duration);

// The bot itself; the error is the failing layer's own description.
boost::asio::awaitable<std::expected<void, std::string>> run_inner(std::string server_url, std::string display_name,
                                                                   std::string scenario, std::uint64_t duration);

}  // namespace headless
