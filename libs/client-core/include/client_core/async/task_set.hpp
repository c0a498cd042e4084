#pragma once
// A set of spawned coroutines that can be cancelled one by one or together, and whose ends can be
// awaited (the content service runs one task per transfer).
//
//   client_core::async::TaskSet tasks(strand);
//   TaskSet::Id id = tasks.spawn(transfer(...));
//   tasks.cancel(id);                                  // terminal cancellation, delivered on the executor
//   std::optional<TaskSet::Id> ended = co_await tasks.next_end();   // nullopt: nothing running
//
// Every task runs on a strand of its own over the set's executor, so that its inner races never run
// on two workers at once. A task that throws simply ends; report failures as
// values from inside the task. Destroying the set cancels what still runs (the tasks keep going
// until they observe the cancellation). The set itself is used from one coroutine or thread;
// tasks may end on any worker.

#include "client_core/async/detail/waiters.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace client_core::async {

namespace detail {
struct TaskSetState {
    std::mutex mutex;
    Waiters waiters;
    struct Running {
        std::shared_ptr<boost::asio::cancellation_signal> signal;
        boost::asio::any_io_executor strand;  // the task's own, where its cancellation is emitted
    };
    std::map<std::uint64_t, Running> running;
    std::deque<std::uint64_t> ended;
};
}  // namespace detail

class TaskSet {
public:
    using Id = std::uint64_t;

    explicit TaskSet(boost::asio::any_io_executor executor);
    ~TaskSet();
    TaskSet(const TaskSet&) = delete;
    TaskSet& operator=(const TaskSet&) = delete;

    // Starts the task at once on its own strand; ids start at 1.
    Id spawn(boost::asio::awaitable<void> task);
    // Requests terminal cancellation; false when no such task is running.
    bool cancel(Id id);
    void cancel_all();

    std::size_t running() const;
    // The id of a task that ended and was not reported yet.
    std::optional<Id> try_next_end();

    // Completes when an end is waiting to be reported or nothing runs; takes nothing.
    template <class Token>
    auto async_wait(Token&& token) {
        auto* raw = state_.get();
        return detail::async_wait_until(
            state_, [raw] { return !raw->ended.empty() || raw->running.empty(); }, std::forward<Token>(token));
    }

    // The next task to end; nullopt when none is running and every end was reported.
    boost::asio::awaitable<std::optional<Id>> next_end();

private:
    boost::asio::any_io_executor executor_;
    std::shared_ptr<detail::TaskSetState> state_;
    Id next_ = 1;
};

}  // namespace client_core::async
