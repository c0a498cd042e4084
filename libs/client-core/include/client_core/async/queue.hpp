#pragma once
// Multi-producer, single-consumer queue between threads and coroutines, unbounded or with a bound
// that producers may wait on.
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
//
// Bound: a queue made with a `Bound` still takes every item sent (nothing is dropped and `send`
// never blocks), but counts as `full` once it holds that many items or that much weight, until it
// has drained to half of both. A producer that should slow down asks `full` before it produces
// and waits with `async_wait_room`, which completes once the queue is no longer full (or the
// receiver is gone) and supports cancellation as `async_wait` does.

#include "client_core/async/detail/waiters.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>

#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace client_core::async {

// How much a bounded queue holds before it counts as full: `items` items, or a total `weight` of
// what each `send` names (bytes, say).
struct Bound {
    std::size_t items = std::numeric_limits<std::size_t>::max();
    std::size_t weight = std::numeric_limits<std::size_t>::max();
};

namespace detail {
template <class T>
struct QueueState {
    struct Entry {
        T item;
        std::size_t weight;
    };

    std::mutex mutex;
    Waiters waiters;  // the receiver, for items
    Waiters room;     // producers, for room below the bound
    std::deque<Entry> items;
    std::size_t weight = 0;
    Bound bound;
    bool full = false;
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

    // Queues the item with its weight, whether or not the queue is full; false (item dropped)
    // when the receiver is gone or this sender was reset.
    bool send(T item, std::size_t weight = 0) const {
        if (!state_) return false;
        std::unique_lock lock(state_->mutex);
        if (!state_->receiver) return false;
        state_->items.push_back({std::move(item), weight});
        state_->weight += weight;
        if (state_->items.size() >= state_->bound.items || state_->weight >= state_->bound.weight) state_->full = true;
        detail::wake_all(state_->waiters, lock);
        return true;
    }

    // Whether the queue has reached its bound and not yet drained to half of it.
    bool full() const {
        if (!state_) return false;
        std::lock_guard lock(state_->mutex);
        return state_->full;
    }

    // Completes (error_code) once the queue is not full, or the receiver is gone.
    template <class Token>
    auto async_wait_room(Token&& token) const {
        auto state = state_;
        auto* raw = state.get();
        return detail::async_wait_until(
            std::move(state), &detail::QueueState<T>::room, [raw] { return !raw->full || !raw->receiver; },
            std::forward<Token>(token));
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
        std::unique_lock lock(state_->mutex);
        if (state_->items.empty()) return std::nullopt;
        auto& front = state_->items.front();
        std::optional<T> item(std::move(front.item));
        state_->weight -= front.weight;
        state_->items.pop_front();
        if (state_->full && state_->items.size() <= state_->bound.items / 2 &&
            state_->weight <= state_->bound.weight / 2) {
            state_->full = false;
            detail::wake_all(state_->room, lock);
        }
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
        std::deque<typename detail::QueueState<T>::Entry> dropped;
        {
            std::unique_lock lock(state_->mutex);
            state_->receiver = false;
            dropped.swap(state_->items);
            state_->weight = 0;
            detail::wake_all(state_->room, lock);
        }
        state_.reset();
    }

    std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_queue(Bound bound = {}) {
    auto state = std::make_shared<detail::QueueState<T>>();
    state->bound = bound;
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace client_core::async
