#include "headless/runtime.hpp"

#include <client_core/async/service_thread.hpp>

#include <cstdio>
#include <cstdlib>
#include <exception>

namespace headless {

namespace asio = boost::asio;

void print_json_line(const space_protocol::Json& line) {
    std::string text = space_protocol::json_text(line);
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

namespace {

asio::awaitable<void> keep_result(asio::awaitable<TaskResult> task, TaskResult& result) {
    try {
        result = co_await std::move(task);
    } catch (const std::exception& error) {
        result = std::unexpected(std::string(error.what()));
    } catch (...) {
        result = std::unexpected(std::string("unknown failure"));
    }
}

}  // namespace

TaskResult block_on(asio::awaitable<TaskResult> task) {
    // Two workers run the task; the calling thread only waits for them. The task's end stops the
    // runtime, also the work it leaves behind (a node's connections).
    TaskResult result = std::unexpected(std::string("the task did not end"));
    auto ran = client_core::async::run_two_workers(
        [&](asio::any_io_executor) { return keep_result(std::move(task), result); });
    if (!ran) {
        std::fprintf(stderr, "failed to create the asynchronous runtime: %s\n", ran.error().c_str());
        std::_Exit(1);
    }
    return result;
}

int exit_status(const TaskResult& result, std::string_view prefix) {
    if (result) return 0;
    std::fflush(stdout);
    const std::string line = std::string(prefix) + result.error() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    return 1;
}

}  // namespace headless
