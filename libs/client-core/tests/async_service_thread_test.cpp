// The service thread and its handle, with small tasks of the test's own.
#include "client_core/async/service_thread.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using client_core::async::ServiceTexts;
using Service = client_core::async::ServiceThread<int, int>;

constexpr ServiceTexts texts{"test-service-thread", "spawn test thread", "test runtime", "test events lock"};

// Answers each command with its double; ends on the shutdown flag or a closed command queue, and
// then counts itself in `ended`.
asio::awaitable<void> doubler(Service::Ends ends, std::atomic<int>* ended) {
    using namespace asio::experimental::awaitable_operators;
    auto serve = [](Service::Ends& ends) -> asio::awaitable<void> {
        while (auto command = co_await ends.commands.receive()) ends.events.send(*command * 2);
    };
    auto watch = [](Service::Ends& ends) -> asio::awaitable<void> { co_await ends.shutdown.changed(); };
    co_await (watch(ends) || serve(ends));
    ++*ended;
}

Service spawn_doubler(std::atomic<int>& ended) {
    return Service::spawn(texts, [&ended](Service::Ends ends, asio::any_io_executor) {
        return doubler(std::move(ends), &ended);
    });
}

template <class Done>
bool within_5s(Done done) {
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

}  // namespace

TEST(ServiceThread, CommandsInEventsOutInOrder) {
    std::atomic<int> ended = 0;
    Service service = spawn_doubler(ended);
    for (int i = 1; i <= 3; ++i) EXPECT_TRUE(service.send(i));
    std::vector<int> seen;
    std::vector<int> shown;
    ASSERT_TRUE(within_5s([&] {
        for (int event : service.poll([&](const int& e) { shown.push_back(e); })) seen.push_back(event);
        return seen.size() == 3;
    }));
    EXPECT_EQ(seen, (std::vector<int>{2, 4, 6}));
    EXPECT_EQ(shown, seen);
}

TEST(ServiceThread, ReleaseAndMovesEndTheTaskOfTheHandleLetGo) {
    std::atomic<int> ended = 0;
    {
        Service dropped = spawn_doubler(ended);
    }
    ASSERT_TRUE(within_5s([&] { return ended == 1; }));

    Service kept = spawn_doubler(ended);
    Service replaced = spawn_doubler(ended);
    replaced = std::move(kept);  // the task that `replaced` held is let go; the moved one lives on
    ASSERT_TRUE(within_5s([&] { return ended == 2; }));
    EXPECT_TRUE(replaced.send(21));
    std::vector<int> seen;
    ASSERT_TRUE(within_5s([&] {
        for (int event : replaced.poll()) seen.push_back(event);
        return !seen.empty();
    }));
    EXPECT_EQ(seen, std::vector<int>{42});
    EXPECT_FALSE(kept.send(1));  // moved from: nothing to send to
    EXPECT_TRUE(kept.poll().empty());
    EXPECT_EQ(ended, 2);
}

TEST(ServiceThread, SendIsRefusedOnceTheTaskHasEnded) {
    Service service = Service::spawn(texts, [](Service::Ends, asio::any_io_executor) -> asio::awaitable<void> {
        co_return;  // its ends of the queues go with it
    });
    EXPECT_TRUE(within_5s([&] { return !service.send(1); }));
}

TEST(RunTwoWorkers, ReturnsWhenTheTaskEndsAndDropsWhatItLeftBehind) {
    auto sentinel = std::make_shared<int>(0);
    std::atomic<bool> task_ran = false;
    auto ran = client_core::async::run_two_workers([&](asio::any_io_executor runtime) -> asio::awaitable<void> {
        // Work beside the task that would hold a plain `run` for an hour; its handler owns a share
        // of the sentinel until the runtime drops it.
        auto timer = std::make_shared<asio::steady_timer>(runtime, 1h);
        timer->async_wait([timer, share = sentinel](boost::system::error_code) { ++*share; });
        task_ran = true;
        co_return;
    });
    EXPECT_TRUE(ran.has_value());
    EXPECT_TRUE(task_ran);
    EXPECT_EQ(sentinel.use_count(), 1);  // the pending handler went with the runtime, never run
    EXPECT_EQ(*sentinel, 0);
}
