#pragma once
// The runtime of the text modes (two worker threads run one task while the calling thread waits)
// and their output lines.

#include <space_protocol/json.hpp>

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace headless {

using TaskResult = std::expected<void, std::string>;

// Runs `task` on a fresh two-worker runtime, stops the runtime when it ends and returns the task's
// result (an escaped exception's text as its error). A runtime that cannot be built ends the
// process with its own message before the task starts.
TaskResult block_on(boost::asio::awaitable<TaskResult> task);

// A text mode's exit status: 0 after success; after a failure 1, once `prefix` and the error have
// been written to standard error as one line (standard output is flushed first).
int exit_status(const TaskResult& result, std::string_view prefix);

// Writes the value as one compact JSON line on standard output and flushes it.
void print_json_line(const space_protocol::Json& line);

}  // namespace headless
