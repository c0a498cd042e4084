#pragma once
// Handlers parked until a shared state changes. The owner guards a Waiters with its own mutex.
// A waiter completes exactly once: with success when woken, or with operation_aborted when its
// cancellation slot fires first. Completion is posted to the handler's associated executor, never
// run inline. Waiting consumes nothing, so a cancelled wait (for example the losing side of
// `a || b`) loses no value: callers re-check their state after every wake-up.

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include <boost/asio/system_executor.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <mutex>
#include <utility>
#include <vector>

namespace client_core::async::detail {

// Invoking it posts the completion to the original handler's associated executor.
using WaitHandler = std::move_only_function<void(boost::system::error_code)>;

template <class Handler>
WaitHandler posting(Handler handler) {
    auto executor = boost::asio::get_associated_executor(handler, boost::asio::system_executor());
    return [executor, h = std::move(handler)](boost::system::error_code ec) mutable {
        boost::asio::post(executor, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
    };
}

inline void complete(WaitHandler handler, boost::system::error_code ec) { handler(ec); }

class Waiters {
public:
    std::uint64_t add(WaitHandler handler) {
        const std::uint64_t id = next_++;
        parked_.push_back({id, std::move(handler)});
        return id;
    }

    // Takes the waiter out if it is still parked.
    std::optional<WaitHandler> take(std::uint64_t id) {
        for (auto it = parked_.begin(); it != parked_.end(); ++it) {
            if (it->id == id) {
                WaitHandler handler = std::move(it->handler);
                parked_.erase(it);
                return handler;
            }
        }
        return std::nullopt;
    }

    std::vector<WaitHandler> take_all() {
        std::vector<WaitHandler> all;
        all.reserve(parked_.size());
        for (auto& waiter : parked_) all.push_back(std::move(waiter.handler));
        parked_.clear();
        return all;
    }

private:
    struct Parked {
        std::uint64_t id;
        WaitHandler handler;
    };
    std::vector<Parked> parked_;
    std::uint64_t next_ = 0;
};

// Wakes every parked waiter. Call with the owner's lock held; it is released before completing.
inline void wake_all(Waiters& waiters, std::unique_lock<std::mutex>& lock) {
    auto all = waiters.take_all();
    lock.unlock();
    for (auto& handler : all) complete(std::move(handler), {});
}

// Completes at once when `ready()` holds (checked under `state->mutex`), otherwise parks on the
// state's waiters `list` until woken or cancelled. State needs `std::mutex mutex`.
template <class State, class Ready, class Token>
auto async_wait_until(std::shared_ptr<State> state, Waiters State::*list, Ready ready, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [](auto handler, std::shared_ptr<State> state, Waiters State::*list, Ready ready) {
            auto slot = boost::asio::get_associated_cancellation_slot(handler);
            std::unique_lock lock(state->mutex);
            if (ready()) {
                lock.unlock();
                complete(posting(std::move(handler)), {});
                return;
            }
            const std::uint64_t id = ((*state).*list).add(posting(std::move(handler)));
            if (slot.is_connected()) {
                // The slot is never cleared: a late call finds the waiter gone and does nothing.
                slot.assign([weak = std::weak_ptr<State>(state), list, id](boost::asio::cancellation_type) {
                    auto state = weak.lock();
                    if (!state) return;
                    std::unique_lock lock(state->mutex);
                    auto handler = ((*state).*list).take(id);
                    lock.unlock();
                    if (handler) complete(std::move(*handler), boost::asio::error::operation_aborted);
                });
            }
        },
        token, std::move(state), list, std::move(ready));
}

// The same on `state->waiters`.
template <class State, class Ready, class Token>
auto async_wait_until(std::shared_ptr<State> state, Ready ready, Token&& token) {
    return async_wait_until(std::move(state), &State::waiters, std::move(ready), std::forward<Token>(token));
}

}  // namespace client_core::async::detail
