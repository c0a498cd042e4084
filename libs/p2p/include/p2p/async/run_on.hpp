#pragma once
// Awaits a coroutine run on another executor, with the caller's cancellation forwarded to it.
//
//   auto r = co_await p2p::async::run_on(strand, work());
//
// co_spawn(other, task, use_awaitable) forwards cancellation by itself, but Boost 1.81 does it by
// posting a call through a pointer into a handler that is freed as soon as the task's end resumes
// the caller: a cancellation that meets the task's end then runs through freed memory. Here the
// signal the task listens to is owned by the caller and by every forward still on its way, and it is
// emitted on the task's executor, never concurrently with the task.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>

namespace p2p::async {

template <class T>
boost::asio::awaitable<T> run_on(boost::asio::any_io_executor executor, boost::asio::awaitable<T> task) {
    namespace asio = boost::asio;
    auto signal = std::make_shared<asio::cancellation_signal>();
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    asio::cancellation_slot caller = state.slot();
    if (caller.is_connected()) {
        caller.assign([executor, signal](asio::cancellation_type type) {
            asio::post(executor, [signal, type] { signal->emit(type); });
        });
    }
    co_return co_await asio::co_spawn(executor, std::move(task),
                                      asio::bind_cancellation_slot(signal->slot(), asio::use_awaitable));
}

}  // namespace p2p::async
