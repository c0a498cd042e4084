#pragma once
// The headless bot: joins a space over its own WebSocket connection, optionally places one box,
// prints one compact JSON line per server message and leaves after max(duration, 1) seconds.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <string>

namespace headless {

// Runs the bot on a two-worker runtime built here, blocking the calling thread, and returns the
// process's exit status: 0, or 1 after writing "headless: <text>" to standard error.
int run(const std::string& server_url, const std::string& display_name, const std::string& scenario,
        std::uint64_t duration);

// The bot itself; the error is the failing layer's own description.
boost::asio::awaitable<std::expected<void, std::string>> run_inner(std::string server_url, std::string display_name,
                                                                   std::string scenario, std::uint64_t duration);

}  // namespace headless
