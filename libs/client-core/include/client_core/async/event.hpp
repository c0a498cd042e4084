#pragma once
// A manual-reset flag that coroutines can wait on.
//
//   client_core::async::Event done;
//   done.set();                               // any thread
//   co_await done.async_wait(use_awaitable);  // completes at once while set
//
// Copies share one flag. `async_wait` takes nothing and supports per-operation cancellation, so it
// can sit in a race (`done.async_wait(...) || timer.async_wait(...)`).

#include "client_core/async/detail/waiters.hpp"

#include <memory>
#include <mutex>

namespace client_core::async {

namespace detail {
struct EventState {
    std::mutex mutex;
    Waiters waiters;
    bool set = false;
};
}  // namespace detail

class Event {
public:
    Event() : state_(std::make_shared<detail::EventState>()) {}

    void set() {
        std::unique_lock lock(state_->mutex);
        state_->set = true;
        detail::wake_all(state_->waiters, lock);
    }
    void reset() {
        std::lock_guard lock(state_->mutex);
        state_->set = false;
    }
    bool is_set() const {
        std::lock_guard lock(state_->mutex);
        return state_->set;
    }

    template <class Token>
    auto async_wait(Token&& token) {
        auto* raw = state_.get();
        return detail::async_wait_until(state_, [raw] { return raw->set; }, std::forward<Token>(token));
    }

private:
    std::shared_ptr<detail::EventState> state_;
};

}  // namespace client_core::async
