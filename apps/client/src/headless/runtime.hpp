#pragma once
// The runtime of the text modes (two worker threads run one task while the calling thread waits)
// and their output lines.

#include <space_protocol/json.hpp>

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>

namespace headless {

using TaskResult = std::expected<void, std::string>;

// Runs `task` on a fresh two-worker runtime and stops the runtime when it ends. An error (or an
// escaped exception's text) goes to `fail`, which is expected to end the process. A runtime that
// cannot be built ends the process with its own message before the task starts.
void block_on(boost::asio::awaitable<TaskResult> task, void (*fail)(const std::string& text));

// Writes the value as one compact JSON line on standard output and flushes it.
void print_json_line(const space_protocol::Json& line);

}  // namespace headless
