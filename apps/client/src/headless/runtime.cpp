#include "headless/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <thread>
#include <vector>

namespace headless {

namespace asio = boost::asio;

void print_json_line(const space_protocol::Json& line) {
    std::string text = space_protocol::json_text(line);
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void block_on(asio::awaitable<TaskResult> task, void (*fail)(const std::string& text)) {
    std::optional<asio::io_context> ioc;
    try {
        ioc.emplace(2);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "failed to create the asynchronous runtime: %s\n", e.what());
        std::_Exit(1);
    }
    // The task's end stops the runtime, also the work it leaves behind (a node's connections).
    asio::co_spawn(asio::make_strand(*ioc), std::move(task), [fail, &ioc](std::exception_ptr e, TaskResult r) {
        if (e) {
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                r = std::unexpected(std::string(ex.what()));
            } catch (...) {
                r = std::unexpected(std::string("unknown failure"));
            }
        }
        if (!r) fail(r.error());
        ioc->stop();
    });
    // Two workers run the task; the calling thread only waits for them.
    std::vector<std::thread> workers;
    try {
        for (int i = 0; i < 2; ++i) workers.emplace_back([&] { ioc->run(); });
    } catch (const std::exception& e) {
        std::fprintf(stderr, "failed to create the asynchronous runtime: %s\n", e.what());
        std::_Exit(1);
    }
    for (auto& w : workers) w.join();
}

}  // namespace headless
