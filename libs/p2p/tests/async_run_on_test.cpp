/*
 * Tests p2p::async::run_on, which runs a task on another executor, while the caller races it
 * against a timer. One test checks that cancelling the caller reaches the task on its own strand.
 * The other repeats the race so that the task's end and the cancellation meet on different
 * threads. Both run on a small pool of threads, since the overlap needs real concurrency.
 */
#include <p2p/async/run_on.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// Runs `body` on a strand of a four-thread io_context and returns its result.
template <class F>
auto run_on_workers(F body) {
    asio::io_context ctx;
    // Spawned before any thread calls run(), which would return at once if the context had no
    // work.
    auto result = asio::co_spawn(asio::make_strand(ctx), body(ctx.get_executor()), asio::use_future);
    std::vector<std::thread> threads;
    // Three threads here and the calling one below make four.
    for (int i = 0; i < 3; ++i) threads.emplace_back([&] { ctx.run(); });
    ctx.run();
    for (auto& t : threads) t.join();
    // Rethrows an exception that escaped the body.
    return result.get();
}

asio::awaitable<void> after(std::chrono::milliseconds wait) {
    asio::steady_timer timer(co_await asio::this_coro::executor, wait);
    co_await timer.async_wait(asio::use_awaitable);
}

TEST(RunOn, TheCallersCancellationReachesTheTaskOnItsExecutor) {
    struct Seen {
        bool aborted = false;
        bool on_its_strand = false;
    };
    const Seen seen = run_on_workers([](asio::any_io_executor workers) -> asio::awaitable<Seen> {
        Seen seen;
        auto strand = asio::make_strand(workers);
        // Capturing seen by reference works because the race does not return before the task has
        // ended.
        auto task = [&seen, strand]() -> asio::awaitable<int> {
            asio::steady_timer timer(co_await asio::this_coro::executor, 60s);
            boost::system::error_code ec;
            // Puts the abort into ec instead of throwing, so the task can still record what it
            // saw.
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            seen.aborted = ec == asio::error::operation_aborted;
            seen.on_its_strand = strand.running_in_this_thread();
            co_return 1;
        };
        // The short wait wins; the race cancels the task and waits for it to end.
        const auto winner = co_await (p2p::async::run_on(strand, task()) || after(10ms));
        // Index 1 is the timer's side of the race.
        EXPECT_EQ(winner.index(), 1u);
        co_return seen;
    });
    EXPECT_TRUE(seen.aborted);
    EXPECT_TRUE(seen.on_its_strand);
}

TEST(RunOn, ACancellationThatMeetsTheEndOfTheTask) {
    // Each round's task ends at about the moment the race cancels it, on another thread; a
    // forward that outlived its handler ran through freed memory here.
    const int rounds = run_on_workers([](asio::any_io_executor workers) -> asio::awaitable<int> {
        int done = 0;
        for (int round = 0; round < 3000; ++round) {
            auto strand = asio::make_strand(workers);
            auto task = []() -> asio::awaitable<int> {
                // Going through the executor once makes the task suspend, so its end can fall
                // close to the 0ms timer.
                co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
                co_return 7;
            };
            auto result = co_await (p2p::async::run_on(strand, task()) || after(0ms));
            // Either side may win a round; only a win by the task leaves a value to check.
            if (result.index() == 0) {
                EXPECT_EQ(std::get<0>(result), 7);
            }
            ++done;
        }
        co_return done;
    });
    EXPECT_EQ(rounds, 3000);
}

}  // namespace
