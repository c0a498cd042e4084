/*
 * Sends a large patterned buffer one way and a short one back, checking that both arrive intact.
 */
#include "exchange.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

namespace p2p::test {
namespace {
Bytes pattern(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = std::uint8_t(i * 31 + 7);
    return b;
}
}  // namespace

Task<void> expect_exchange(Stream& a, Stream& b) {
    using namespace asio::experimental::awaitable_operators;
    const Bytes big = pattern(200'000);
    Bytes got(big.size());
    // Both sides run concurrently, because a write this large may not finish until the other end
    // reads.
    auto [w, r] = co_await (a.write(big) && read_exact(b, got));
    EXPECT_TRUE(w && r);
    EXPECT_TRUE(got == big);
    const Bytes back = pattern(10);
    Bytes got_back(back.size());
    auto [w2, r2] = co_await (b.write(back) && read_exact(a, got_back));
    EXPECT_TRUE(w2 && r2);
    EXPECT_TRUE(got_back == back);
}

}  // namespace p2p::test
