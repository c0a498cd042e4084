#pragma once
// A wake-up for coroutines on one strand: wait() sleeps until the next notify(), which wakes every
// coroutine waiting at that moment. Waiters re-check their condition in a loop.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace p2p {

class Signal {
public:
    explicit Signal(boost::asio::any_io_executor ex)
        : timer_(ex, boost::asio::steady_timer::time_point::max()) {}
    // The timer never expires: only cancel() ends the wait.
    boost::asio::awaitable<void> wait() {
        co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    void notify() { timer_.cancel(); }

private:
    boost::asio::steady_timer timer_;
};

}  // namespace p2p
