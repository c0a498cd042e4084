#pragma once
// A single-value broadcast cell with change notification (the shutdown flag of a service thread).
//
//   auto [flag, watched] = client_core::async::make_watch(false);
//   flag.send(true);                        // any thread; false when no receiver is left
//   bool changed = co_await watched.changed();   // true: a new value; false: the sender is gone
//
// `WatchSender` is move-only; destroying it closes the watch. `WatchReceiver` is copyable; each copy
// remembers which value it has seen. `async_changed` takes nothing and supports per-operation
// cancellation, like the queue's `async_wait`.

#include "client_core/async/detail/waiters.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <mutex>
#include <utility>

namespace client_core::async {

namespace detail {
template <class T>
struct WatchState {
    std::mutex mutex;
    Waiters waiters;
    T value;
    std::uint64_t version = 0;
    bool sender = true;
    std::size_t receivers = 1;
};
}  // namespace detail

template <class T>
class WatchSender {
public:
    explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}
    WatchSender(WatchSender&&) noexcept = default;
    WatchSender& operator=(WatchSender&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~WatchSender() { close(); }

    // Stores the value and wakes the receivers; when no receiver is left nothing is stored and
    // the result is false.
    bool send(T value) {
        if (!state_) return false;
        std::unique_lock lock(state_->mutex);
        if (state_->receivers == 0) return false;
        state_->value = std::move(value);
        ++state_->version;
        detail::wake_all(state_->waiters, lock);
        return true;
    }

    bool has_receivers() const {
        if (!state_) return false;
        std::lock_guard lock(state_->mutex);
        return state_->receivers > 0;
    }

private:
    void close() {
        if (!state_) return;
        std::unique_lock lock(state_->mutex);
        state_->sender = false;
        detail::wake_all(state_->waiters, lock);
        state_.reset();
    }

    std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
class WatchReceiver {
public:
    explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {
        seen_ = state_->version;
    }
    WatchReceiver(const WatchReceiver& other) : state_(other.state_), seen_(other.seen_) {
        std::lock_guard lock(state_->mutex);
        ++state_->receivers;
    }
    WatchReceiver(WatchReceiver&& other) noexcept : state_(std::move(other.state_)), seen_(other.seen_) {}
    WatchReceiver& operator=(WatchReceiver other) noexcept {
        std::swap(state_, other.state_);
        std::swap(seen_, other.seen_);
        return *this;
    }
    ~WatchReceiver() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        --state_->receivers;
    }

    T value() const {
        std::lock_guard lock(state_->mutex);
        return state_->value;
    }

    // Completes when a value newer than the last one seen was sent, or the sender is gone.
    template <class Token>
    auto async_changed(Token&& token) {
        auto state = state_;
        auto* raw = state.get();
        const std::uint64_t seen = seen_;
        return detail::async_wait_until(
            std::move(state), [raw, seen] { return raw->version != seen || !raw->sender; },
            std::forward<Token>(token));
    }

    // True when a new value arrived (it is then marked seen), false when the sender is gone.
    boost::asio::awaitable<bool> changed() {
        for (;;) {
            {
                std::lock_guard lock(state_->mutex);
                if (state_->version != seen_) {
                    seen_ = state_->version;
                    co_return true;
                }
                if (!state_->sender) co_return false;
            }
            auto [ec] = co_await async_changed(boost::asio::as_tuple(boost::asio::use_awaitable));
            if (ec) co_return false;
        }
    }

private:
    std::shared_ptr<detail::WatchState<T>> state_;
    std::uint64_t seen_ = 0;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
    auto state = std::make_shared<detail::WatchState<T>>();
    state->value = std::move(initial);
    return {WatchSender<T>(state), WatchReceiver<T>(state)};
}

}  // namespace client_core::async
