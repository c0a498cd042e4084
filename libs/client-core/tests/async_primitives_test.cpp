/*
 * Exercises the queue, watch, event, task set, timeout and fair-choice primitives through their
 * public calls. Coroutine tests go through `run`, which drives the body on a strand and returns
 * what it collected, so that the expected sequence can be compared afterwards. In several queue
 * tests a plain thread plays the other side, which makes wake-ups cross threads, with short sleeps
 * to order the two. Sleeps of 60 s stand for work that has to be cancelled, since otherwise the
 * test would hang on them.
 */
#include "client_core/async/event.hpp"
#include "client_core/async/fair.hpp"
#include "client_core/async/queue.hpp"
#include "client_core/async/task_set.hpp"
#include "client_core/async/timeout.hpp"
#include "client_core/async/watch.hpp"

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace client_core::async;

namespace {

// Runs one coroutine to its end on a fresh two-worker runtime, on a strand, and returns its value.
template <class T>
T run(std::function<asio::awaitable<T>()> body) {
    asio::io_context ioc(2);
    auto strand = asio::make_strand(ioc);
    // A lambda coroutine reads its captures from the closure, not from its own frame. `body` is a
    // parameter of `run` and so outlives the coroutine.
    std::future<T> result = asio::co_spawn(strand, body(), asio::use_future);
    std::thread second([&] { ioc.run(); });
    // Both threads return when the context has no work left, so the result is ready by `get`,
    // which also rethrows an exception that escaped the body.
    ioc.run();
    second.join();
    return result.get();
}

// A cancelled wait throws `system_error` here, so cancelling a sleeping coroutine unwinds it; the
// task set and timeout tests build on this.
asio::awaitable<void> sleep(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

}  // namespace

TEST(AsyncQueue, DeliversInOrderAndClosesWithTheLastSender) {
    auto [tx, rx] = make_queue<int>();
    // Two senders now share the queue, and it closes only when both are gone: `reset` lets go of
    // one, the scope below destroys the other.
    auto copy = tx;
    EXPECT_TRUE(tx.send(1));
    EXPECT_TRUE(copy.send(2));
    tx.reset();
    EXPECT_FALSE(tx.send(3));  // a reset sender no longer sends
    EXPECT_TRUE(copy.send(4));
    EXPECT_FALSE(rx.is_closed());
    { auto gone = std::move(copy); }
    // Closed, but queued items still come out first.
    EXPECT_EQ(rx.try_receive(), 1);
    // No sender is left, but 2 and 4 are still queued. `is_closed` turns true only once the queue
    // is drained as well.
    EXPECT_FALSE(rx.is_closed());
    EXPECT_EQ(rx.try_receive(), 2);
    EXPECT_EQ(rx.try_receive(), 4);
    EXPECT_EQ(rx.try_receive(), std::nullopt);
    EXPECT_TRUE(rx.is_closed());
}

TEST(AsyncQueue, SendFailsOnceTheReceiverIsGone) {
    auto [tx, rx] = make_queue<std::string>();
    EXPECT_FALSE(tx.is_closed());
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send("late"));
}

TEST(AsyncQueue, ReceiveWaitsForAnotherThreadAndEndsWhenClosed) {
    auto [tx, rx] = make_queue<int>();
    std::thread producer([tx = std::move(tx)]() mutable {
        // Gives the coroutine time to park in `receive` first, so that the item has to wake it
        // from another thread. The expected result is the same if it does not.
        std::this_thread::sleep_for(20ms);
        tx.send(7);
        tx.send(8);
    });  // the sender is destroyed with the thread's lambda: the queue closes
    // The loop ends on the empty optional that `receive` gives after the close, so returning at
    // all shows that the close reached the waiter.
    auto got = run<std::vector<int>>([&rx]() -> asio::awaitable<std::vector<int>> {
        std::vector<int> all;
        while (auto item = co_await rx.receive()) all.push_back(*item);
        co_return all;
    });
    producer.join();
    EXPECT_EQ(got, (std::vector<int>{7, 8}));
}

TEST(AsyncQueue, AWaitThatLosesARaceLosesNoItem) {
    using namespace asio::experimental::awaitable_operators;
    auto [tx, rx] = make_queue<int>();
    constexpr int count = 2000;
    std::thread producer([tx = std::move(tx)]() mutable {
        for (int i = 0; i < count; ++i) tx.send(i);
    });
    auto got = run<std::vector<int>>([&rx]() -> asio::awaitable<std::vector<int>> {
        std::vector<int> all;
        for (;;) {
            // The timer of 0 ms often wins: the wait is cancelled, the item must stay queued.
            asio::steady_timer timer(co_await asio::this_coro::executor, 0ms);
            // With `as_tuple` the cancelled side yields an error value instead of throwing. Who
            // won is ignored, because the drain below takes whatever has arrived.
            co_await (rx.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                      timer.async_wait(asio::as_tuple(asio::use_awaitable)));
            while (auto item = rx.try_receive()) all.push_back(*item);
            // Checked after draining, yet an item sent in between is not lost: it keeps
            // `is_closed` false, and the next round picks it up.
            if (rx.is_closed()) co_return all;
        }
    });
    producer.join();
    ASSERT_EQ(got.size(), std::size_t{count});
    // Together with the size, this rules out lost, doubled and reordered items.
    for (int i = 0; i < count; ++i) ASSERT_EQ(got[i], i);
}

// Fullness has two thresholds: it begins when the held count or weight reaches the bound and ends
// only when that has fallen to half or less. A sender that waits for room is thus not woken for
// every single item taken.
TEST(AsyncQueue, ABoundedQueueIsFullFromItsBoundUntilItHasDrainedToHalf) {
    struct Row {
        const char* what;
        Bound bound;
        std::vector<std::size_t> weights;  // one send each; every item is kept
        std::size_t full_after;            // sends after which the queue is first full (0: never)
        std::size_t room_after;            // receives after which it has room again
    };
    // By weight: 60 is under 100, 60 + 50 = 110 is not, so the queue is full after two sends, and
    // the third brings it to 120. Receiving 60 leaves 60, still above 50; receiving 50 leaves 10,
    // so there is room after two receives.
    const Row rows[] = {
        {"by count", {.items = 4}, {0, 0, 0, 0, 0}, 4, 3},      // 5 held, room at 2
        {"by weight", {.weight = 100}, {60, 50, 10}, 2, 2},     // 120 held; 60 left is above half, 10 is not
        {"one item over the weight", {.weight = 100}, {500, 1}, 1, 1},
        {"weightless items against a weight bound", {.weight = 100}, {0, 0, 0}, 0, 0},
        {"unbounded", {}, std::vector<std::size_t>(5000, 1 << 20), 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        auto [tx, rx] = make_queue<std::size_t>(row.bound);
        std::size_t first_full = 0;
        for (std::size_t i = 0; i < row.weights.size(); ++i) {
            // Sends succeed while the queue is full too: the bound is a signal for the sender to
            // heed, not a refusal.
            ASSERT_TRUE(tx.send(i, row.weights[i]));
            if (tx.full() && first_full == 0) first_full = i + 1;
        }
        EXPECT_EQ(first_full, row.full_after);
        std::size_t received = 0, room_at = 0;
        while (auto item = rx.try_receive()) {
            // The increment happens inside the check, so `received` already counts this item when
            // `room_at` is noted.
            EXPECT_EQ(*item, received++);  // nothing dropped, in order
            if (room_at == 0 && !tx.full()) room_at = received;
        }
        EXPECT_EQ(received, row.weights.size());
        // A queue that was never full shows room at the first receive, so `room_at` would be 1 and
        // say nothing.
        if (row.full_after) {
            EXPECT_EQ(room_at, row.room_after);
        }
        EXPECT_FALSE(tx.full());
    }
}

TEST(AsyncQueue, AWaitForRoomEndsWhenTheQueueDrainsOrTheReceiverGoes) {
    using namespace asio::experimental::awaitable_operators;
    auto [tx, rx] = make_queue<int>(Bound{.items = 2});
    tx.send(1);
    tx.send(2);
    ASSERT_TRUE(tx.full());
    std::thread consumer([&rx] {
        // Longer than the 10 ms timer below, so the first wait for room loses its race and the
        // second is the one this receive wakes.
        std::this_thread::sleep_for(50ms);
        rx.try_receive();  // two to one: half drained
    });
    auto outcome = run<std::vector<std::string>>([&tx]() -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> seen;
        auto use = asio::as_tuple(asio::use_awaitable);
        // Full: a timer wins the race, and the cancelled wait leaves nothing parked behind.
        asio::steady_timer timer(co_await asio::this_coro::executor, 10ms);
        // Index 0 is the left operand, the wait for room.
        auto first = co_await (tx.async_wait_room(use) || timer.async_wait(use));
        seen.push_back(first.index() == 0 ? "room" : "timer");
        // Also shows that the cancelled wait did not use up the wake-up: one item is left of a
        // bound of two, which is half.
        co_await tx.async_wait_room(use);
        seen.push_back(tx.full() ? "still full" : "room");
        co_return seen;
    });
    consumer.join();
    EXPECT_EQ(outcome, (std::vector<std::string>{"timer", "room"}));

    // One item is still queued, so these two make three, over the bound of two.
    tx.send(3);
    tx.send(4);
    ASSERT_TRUE(tx.full());
    std::thread dropper([rx = std::move(rx)]() mutable {
        std::this_thread::sleep_for(50ms);
        { auto gone = std::move(rx); }
    });
    auto after_receiver = run<bool>([&tx]() -> asio::awaitable<bool> {
        auto [ec] = co_await tx.async_wait_room(asio::as_tuple(asio::use_awaitable));
        // The wait ends without an error when the receiver goes, just as it does for real room.
        // Only `is_closed` tells the two apart.
        co_return !ec;
    });
    dropper.join();
    EXPECT_TRUE(after_receiver);
    EXPECT_TRUE(tx.is_closed());
}

TEST(AsyncWatch, ReportsChangesAndTheSendersEnd) {
    auto [flag, watched] = make_watch(false);
    EXPECT_TRUE(flag.has_receivers());
    auto results = run<std::vector<bool>>([&]() -> asio::awaitable<std::vector<bool>> {
        std::vector<bool> seen;
        flag.send(true);
        // The value was sent before this wait began, and the change still counts because this
        // receiver has not seen it yet.
        seen.push_back(co_await watched.changed());  // the new value
        seen.push_back(watched.value());
        {
            // The move leaves `flag` empty, and the end of this scope destroys the real sender.
            auto closing = std::move(flag);
        }
        seen.push_back(co_await watched.changed());  // the sender is gone
        co_return seen;
    });
    EXPECT_EQ(results, (std::vector<bool>{true, true, false}));
}

TEST(AsyncWatch, SendWithoutReceiversStoresNothing) {
    auto [flag, watched] = make_watch(0);
    { auto gone = std::move(watched); }
    EXPECT_FALSE(flag.has_receivers());
    EXPECT_FALSE(flag.send(5));
}

TEST(AsyncEvent, WaitCompletesOnceSetAndRacesWithATimer) {
    using namespace asio::experimental::awaitable_operators;
    Event event;
    auto order = run<std::vector<std::size_t>>([&]() -> asio::awaitable<std::vector<std::size_t>> {
        std::vector<std::size_t> winners;
        asio::steady_timer timer(co_await asio::this_coro::executor, 10ms);
        auto first = co_await (event.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                               timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        winners.push_back(first.index());  // not set yet: the timer wins
        // Set while nobody waits: the event keeps its state, so a wait that begins later completes
        // at once.
        event.set();
        // Only an upper limit; the event wins and the timer is cancelled long before.
        timer.expires_after(10s);
        auto second = co_await (event.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                                timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        winners.push_back(second.index());
        co_return winners;
    });
    EXPECT_EQ(order, (std::vector<std::size_t>{1, 0}));
    // A completed wait does not consume the event; it stays set until `reset`.
    EXPECT_TRUE(event.is_set());
    event.reset();
    EXPECT_FALSE(event.is_set());
}

TEST(AsyncTaskSet, CancelsOneOrAllAndReportsEachEnd) {
    auto ends = run<std::vector<TaskSet::Id>>([]() -> asio::awaitable<std::vector<TaskSet::Id>> {
        TaskSet tasks(co_await asio::this_coro::executor);
        std::vector<TaskSet::Id> ended;
        // Ids follow the order of spawning from 1, so a, b and c are 1, 2 and 3.
        const auto a = tasks.spawn(sleep(60s));
        const auto b = tasks.spawn(sleep(1ms));
        const auto c = tasks.spawn(sleep(60s));
        EXPECT_EQ(tasks.running(), 3u);
        ended.push_back((co_await tasks.next_end()).value());  // b ends by itself
        EXPECT_TRUE(tasks.cancel(a));
        // A cancelled task is reported through `next_end` like one that ended by itself.
        ended.push_back((co_await tasks.next_end()).value());
        // Once its end has been reported, an id can no longer be cancelled.
        EXPECT_FALSE(tasks.cancel(a));
        tasks.cancel_all();
        ended.push_back((co_await tasks.next_end()).value());
        // With no task left the call returns empty instead of waiting forever.
        EXPECT_EQ(co_await tasks.next_end(), std::nullopt);
        EXPECT_EQ(tasks.running(), 0u);
        EXPECT_EQ(b, 2u);
        EXPECT_EQ(c, 3u);
        co_return ended;
    });
    // First b by itself (2), then a through `cancel` (1), then c through `cancel_all` (3).
    EXPECT_EQ(ends, (std::vector<TaskSet::Id>{2, 1, 3}));
}

TEST(AsyncTimeout, ValueInTimeOrNothingWithTheOperationCancelled) {
    auto outcome = run<std::vector<std::string>>([]() -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> seen;
        auto fast = []() -> asio::awaitable<int> {
            co_await sleep(1ms);
            co_return 42;
        };
        bool cancelled = false;
        auto slow = [&cancelled]() -> asio::awaitable<int> {
            try {
                co_await sleep(60s);
            } catch (const boost::system::system_error&) {
                cancelled = true;
                // Rethrown so that the coroutine ends as cancelled; swallowing it would let `slow`
                // go on and return 1.
                throw;
            }
            co_return 1;
        };
        auto in_time = co_await with_timeout(fast(), 5s);
        seen.push_back(in_time ? std::to_string(*in_time) : "timeout");
        auto late = co_await with_timeout(slow(), 10ms);
        seen.push_back(late ? std::to_string(*late) : "timeout");
        // Read right after the timeout returned, so it shows that the operation had already
        // unwound by then, not just that it had been told to stop.
        seen.push_back(cancelled ? "cancelled" : "running");
        // An operation without a value still reports whether it ended in time.
        seen.push_back(co_await with_timeout(sleep(1ms), 5s) ? "done" : "timeout");
        co_return seen;
    });
    EXPECT_EQ(outcome, (std::vector<std::string>{"42", "timeout", "cancelled", "done"}));
}

TEST(AsyncFair, StartsAreInRangeAndCoverEverySource) {
    // Without sources the start is still 0, which is no valid index, so a caller has to handle the
    // empty case itself.
    EXPECT_EQ(fair_start(0), 0u);
    EXPECT_EQ(fair_start(1), 0u);
    std::set<std::size_t> seen;
    // Many rounds for three sources: each must turn up at least once, but no even share is asked
    // for.
    for (int i = 0; i < 600; ++i) {
        const auto start = fair_start(3);
        ASSERT_LT(start, 3u);
        seen.insert(start);
    }
    EXPECT_EQ(seen.size(), 3u);
}

TEST(AsyncFair, PickServesOnlyReadySourcesAndEachOfThemInTurn) {
    struct Row {
        const char* what;
        std::initializer_list<bool> ready;
        std::set<std::size_t> picked;  // every index that may come out; empty: none ever does
    };
    const Row rows[] = {
        {"no sources", {}, {}},
        {"none ready", {false, false, false}, {}},
        {"one ready", {false, true, false}, {1}},
        {"the last ready", {false, false, true}, {2}},
        {"two ready", {true, false, true}, {0, 2}},
        {"all ready", {true, true, true}, {0, 1, 2}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::set<std::size_t> seen;
        for (int i = 0; i < 600; ++i) {
            const auto source = fair_pick(row.ready);
            // Holds in every round: an index comes out exactly when some source is ready, so a
            // ready source is never missed.
            ASSERT_EQ(source.has_value(), !row.picked.empty());
            if (source) seen.insert(*source);
        }
        // Equal sets check both directions: no source that was not ready came out, and each ready
        // one did at least once.
        EXPECT_EQ(seen, row.picked);
    }
}
