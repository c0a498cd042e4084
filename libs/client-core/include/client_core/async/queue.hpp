#pragma once
// Unbounded multi-producer, single-consumer queue between threads and coroutines.
//
//   auto [tx, rx] = client_core::async::make_queue<Command>();
//   tx.send(Command{...});                       // any thread; never blocks; false once rx is gone
//   std::optional<Command> c = co_await rx.receive();   // nullopt: every sender gone, queue drained
//
// Ownership: `Sender` is copyable (each copy keeps the queue open); the queue closes when the last
// sender is destroyed. `Receiver` is move-only; destroying it drops queued items and makes `send`
// fail. Items come out in the order they were sent (per sender; across senders in the order the
// pushes took the lock).
//
// Waiting: `async_wait` completes when an item is ready or the queue is closed, and takes nothing;
// it supports per-operation cancellation, so it may lose a race (`rx.async_wait(...) || timer`)
// without losing an item. Run a waiting coroutine on a strand when its other wake-ups come from
// several threads.

#include "client_core/async/detail/waiters.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace client_core::async {

namespace detail {
template <class T>
struct QueueState {
    std::mutex mutex;
    Waiters waiters;
    std::deque<T> items;
    std::size_t senders = 1;
    bool receiver = true;
};
}  // namespace detail

template <class T>
class Sender {
public:
    explicit Sender(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}
    Sender(const Sender& other) : state_(other.state_) {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
    }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() { reset(); }

    // Queues the item; false (item dropped) when the receiver is gone or this sender was reset.
    bool send(T item) const {
        if (!state_) return false;
        std::unique_lock lock(state_->mutex);
        if (!state_->receiver) return false;
        state_->items.push_back(std::move(item));
        detail::wake_all(state_->waiters, lock);
        return true;
    }

    // Gives up this sender's share of the queue (as destruction does).
    void reset() {
        if (!state_) return;
        std::unique_lock lock(state_->mutex);
        const bool last = --state_->senders == 0;
        if (last) detail::wake_all(state_->waiters, lock);
        else lock.unlock();
        state_.reset();
    }

    bool is_closed() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return !state_->receiver;
    }

private:
    std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
class Receiver {
public:
    explicit Receiver(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { release(); }

    // The oldest item, or nullopt when none is waiting.
    std::optional<T> try_receive() {
        std::lock_guard lock(state_->mutex);
        if (state_->items.empty()) return std::nullopt;
        T item = std::move(state_->items.front());
        state_->items.pop_front();
        return item;
    }

    // True when an item is waiting or the queue is closed: what `async_wait` waits for.
    bool ready() const {
        std::lock_guard lock(state_->mutex);
        return !state_->items.empty() || state_->senders == 0;
    }

    // True once every sender is gone and nothing is left to take.
    bool is_closed() const {
        std::lock_guard lock(state_->mutex);
        return state_->senders == 0 && state_->items.empty();
    }

    // Completes (error_code) when an item is ready or the queue is closed; takes nothing.
    template <class Token>
    auto async_wait(Token&& token) {
        auto state = state_;
        auto* raw = state.get();
        return detail::async_wait_until(
            std::move(state), [raw] { return !raw->items.empty() || raw->senders == 0; },
            std::forward<Token>(token));
    }

    // The next item; nullopt when the queue is closed and empty.
    boost::asio::awaitable<std::optional<T>> receive() {
        for (;;) {
            if (auto item = try_receive()) co_return item;
            if (is_closed()) co_return std::nullopt;
            auto [ec] = co_await async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
            if (ec) co_return std::nullopt;
        }
    }

private:
    void release() {
        if (!state_) return;
        std::deque<T> dropped;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver = false;
            dropped.swap(state_->items);
        }
        state_.reset();
    }

    std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_queue() {
    auto state = std::make_shared<detail::QueueState<T>>();
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace client_core::async
