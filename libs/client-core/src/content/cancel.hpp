#pragma once
// Cancellation of a transfer is not a failure: a cancelled task reports nothing.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

namespace client_core::content::detail {

// Makes awaited operations of this coroutine report cancellation as an error value, not throw.
// A cancellation that arrives while no operation is pending then stops nothing by itself: a loop
// of operations looks at `cancelled()` before starting the next one.
inline boost::asio::awaitable<void> report_cancellation_as_error() {
    co_await boost::asio::this_coro::throw_if_cancelled(false);
}

inline boost::asio::awaitable<bool> cancelled() {
    auto state = co_await boost::asio::this_coro::cancellation_state;
    co_return state.cancelled() != boost::asio::cancellation_type::none;
}

}  // namespace client_core::content::detail
