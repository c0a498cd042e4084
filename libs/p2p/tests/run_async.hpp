#pragma once
// Test support: runs a coroutine on a two-thread io_context (like the content runtime) and
// returns its result; a thrown exception fails the calling test.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <thread>

namespace p2p::test {

template <class F>
auto run_async(F f) {
    boost::asio::io_context ctx;
    auto fut = boost::asio::co_spawn(ctx, f(ctx.get_executor()), boost::asio::use_future);
    std::thread second([&] { ctx.run(); });
    ctx.run();
    second.join();
    return fut.get();
}

// The same, with the coroutine and everything it starts on one strand (as inside the node).
template <class F>
auto run_on_strand(F f) {
    return run_async([&](boost::asio::any_io_executor ex) {
        auto strand = boost::asio::make_strand(ex);
        return boost::asio::co_spawn(strand, f(strand), boost::asio::use_awaitable);
    });
}

}  // namespace p2p::test
