/*
 * Runs one coroutine to its end on a two-thread io_context while the calling thread blocks, and
 * holds helpers for naming a thread and aborting with a message. The task's completion handler
 * fulfils a promise; the caller then wakes, stops the context and joins the workers.
 */
#include "client_core/async/service_thread.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <pthread.h>

#include <exception>
#include <future>

namespace client_core::async {

namespace asio = boost::asio;

namespace {
constexpr int runtime_workers = 2;
}

std::expected<void, std::string> run_two_workers(
    const std::function<asio::awaitable<void>(asio::any_io_executor)>& make_task) {
    std::optional<asio::io_context> runtime;
    std::vector<std::thread> workers;
    // Outlives the workers: the last of them may still be inside `set_value` when `wait` returns.
    std::promise<void> done;
    auto stop = [&] {
        runtime->stop();
        for (auto& worker : workers) worker.join();
    };
    try {
        runtime.emplace(runtime_workers);
        // The guard keeps the workers in `run` until the task's end stops them explicitly.
        auto work = asio::make_work_guard(*runtime);
        auto ended = done.get_future();
        const asio::any_io_executor executor = runtime->get_executor();
        // The strand keeps the task itself on one worker at a time; the plain executor it receives
        // lets work it spawns use both.
        asio::co_spawn(asio::make_strand(executor), make_task(executor),
                       [&done](std::exception_ptr) { done.set_value(); });
        for (int i = 0; i < runtime_workers; ++i) workers.emplace_back([&runtime] { runtime->run(); });
        ended.wait();
    } catch (const std::exception& error) {
        // Thread creation can fail after the first worker has started, and destroying a joinable
        // std::thread would terminate the process.
        if (runtime) stop();
        return std::unexpected(std::string(error.what()));
    }
    stop();
    return {};
}

void name_this_thread(std::string_view name) {
    // Linux refuses names over 16 bytes with the terminator; the copy also supplies that
    // terminator.
    const std::string cut(name.substr(0, 15));
    pthread_setname_np(pthread_self(), cut.c_str());
}

void fatal(const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
    std::abort();
}

}  // namespace client_core::async
