/*
 * Runs each coroutine on its own strand and keeps a queue of the ids that have ended. An id enters
 * `running` before its task starts and moves to `ended` in the completion handler, which also
 * wakes the waiters. Ids are taken from the front, in the order the tasks ended. The mutex in the
 * shared state guards both collections, because a task may end on another thread than the owner's.
 */
#include "client_core/async/task_set.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

namespace client_core::async {

namespace asio = boost::asio;

TaskSet::TaskSet(asio::any_io_executor executor)
    : executor_(std::move(executor)), state_(std::make_shared<detail::TaskSetState>()) {}

TaskSet::~TaskSet() { cancel_all(); }

TaskSet::Id TaskSet::spawn(asio::awaitable<void> task) {
    const Id id = next_++;
    auto signal = std::make_shared<asio::cancellation_signal>();
    const asio::any_io_executor strand = asio::make_strand(executor_);
    {
        std::lock_guard lock(state_->mutex);
        state_->running.emplace(id, detail::TaskSetState::Running{signal, strand});
    }
    // Holds the state by shared_ptr, not `this`: the destructor only requests cancellation, so a
    // task may end after the set is gone. It also keeps the signal alive for the slot bound to it.
    auto on_end = [state = state_, id, signal](std::exception_ptr) {
        std::unique_lock lock(state->mutex);
        state->running.erase(id);
        state->ended.push_back(id);
        detail::wake_all(state->waiters, lock);
    };
    asio::co_spawn(strand, std::move(task), asio::bind_cancellation_slot(signal->slot(), std::move(on_end)));
    return id;
}

bool TaskSet::cancel(Id id) {
    detail::TaskSetState::Running task;
    {
        std::lock_guard lock(state_->mutex);
        auto found = state_->running.find(id);
        if (found == state_->running.end()) return false;
        task = found->second;
    }
    // A signal is emitted on the task's strand, never concurrently with the task.
    asio::post(task.strand, [signal = task.signal] { signal->emit(asio::cancellation_type::terminal); });
    // True means that the request was posted, not that the task has ended.
    return true;
}

void TaskSet::cancel_all() {
    // The ids are copied first because `cancel` takes the same mutex itself.
    std::vector<Id> ids;
    {
        std::lock_guard lock(state_->mutex);
        for (const auto& [id, task] : state_->running) ids.push_back(id);
    }
    for (Id id : ids) cancel(id);
}

std::size_t TaskSet::running() const {
    std::lock_guard lock(state_->mutex);
    return state_->running.size();
}

std::optional<TaskSet::Id> TaskSet::try_next_end() {
    std::lock_guard lock(state_->mutex);
    if (state_->ended.empty()) return std::nullopt;
    const Id id = state_->ended.front();
    state_->ended.pop_front();
    return id;
}

asio::awaitable<std::optional<TaskSet::Id>> TaskSet::next_end() {
    for (;;) {
        if (auto id = try_next_end()) co_return id;
        if (running() == 0) co_return std::nullopt;
        auto [ec] = co_await async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return std::nullopt;
    }
}

}  // namespace client_core::async
