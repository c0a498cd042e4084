#pragma once
// Race an operation against a timer.
//
//   std::optional<Bytes> chunk = co_await with_timeout(read_chunk(), 10s);   // nullopt: timed out
//   bool finished = co_await with_timeout(flush(), 2s);                       // for awaitable<void>
//
// The loser is cancelled: a timed-out operation receives terminal cancellation and its result is
// lost. Never race an operation that must not be cancelled (a pending Beast websocket read); wait
// for its readiness instead (see Event). An exception from the operation propagates.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <optional>
#include <type_traits>

namespace client_core::async {

namespace detail {
inline boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}
}  // namespace detail

template <class T>
boost::asio::awaitable<std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>> with_timeout(
    boost::asio::awaitable<T> operation, std::chrono::steady_clock::duration limit) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto result = co_await (std::move(operation) || detail::sleep_for(limit));
    if constexpr (std::is_void_v<T>) {
        co_return result.index() == 0;
    } else {
        if (result.index() == 0) co_return std::optional<T>(std::move(std::get<0>(result)));
        co_return std::optional<T>();
    }
}

}  // namespace client_core::async
