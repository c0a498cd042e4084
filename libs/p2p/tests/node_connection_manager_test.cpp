// The connection manager's policy: the limits a process's open-file limit gives, and which
// connections are trimmed past the high watermark, in which order.
#include "p2p/node/connection_manager.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

namespace p2p::node {
namespace {
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(ConnectionLimits, FollowTheOpenFileLimit) {
    struct Case {
        std::uint64_t files;
        std::size_t hard, high, low;
    };
    const std::vector<Case> cases{
        {1u << 20, 1u << 19, 96, 64},  // a generous limit: the watermarks stay where they are
        {1024, 512, 96, 64},           // the usual desktop limit
        {256, 128, 64, 42},            // the watermarks come down under the hard limit
        {64, 32, 16, 10},
        {3, 1, 0, 0},
        {0, 1, 0, 0},
    };
    for (const auto& c : cases) {
        const auto l = limits_for(c.files);
        EXPECT_EQ(l.hard_limit, c.hard) << c.files;
        EXPECT_EQ(l.high_water, c.high) << c.files;
        EXPECT_EQ(l.low_water, c.low) << c.files;
        EXPECT_EQ(l.grace, 20s) << c.files;
    }
    EXPECT_EQ(connection_limit_error(limits_for(256)).message(), "connection limit reached: 128 connections open or being opened");
}

TEST(ConnectionLimits, ReadTheProcessLimit) {
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit low = old;
    low.rlim_cur = std::min<rlim_t>(old.rlim_max, 300);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    EXPECT_EQ(open_file_limit(), low.rlim_cur);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
}

// Connections made at `base` plus some seconds, their last activity a second later unless told.
struct Conn {
    std::uint64_t key;
    int opened_s;
    std::size_t streams = 0;
    bool kept = false;
    bool providing = false;
    std::size_t leases = 0;
    bool gave_blocks = false;
    int active_s = -1;
};

std::vector<ConnectionUse> uses(const std::vector<Conn>& conns, Clock::time_point base) {
    std::vector<ConnectionUse> out;
    for (const auto& c : conns) {
        const auto opened = base + std::chrono::seconds(c.opened_s);
        const auto active = c.active_s < 0 ? opened + 1s : base + std::chrono::seconds(c.active_s);
        out.push_back({c.key, opened, active, c.streams, c.kept, c.providing, c.leases, c.gave_blocks});
    }
    return out;
}

// `n` plain idle connections keyed from `from`, opened at 0 s.
std::vector<Conn> plain(std::uint64_t from, std::size_t n) {
    std::vector<Conn> out;
    for (std::uint64_t k = from; k < from + n; ++k) out.push_back({k, 0});
    return out;
}

std::vector<Conn> operator+(std::vector<Conn> a, const std::vector<Conn>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(ConnectionTrimming, WatermarksGraceAndOrder) {
    ConnectionLimits limits;
    limits.high_water = 4;
    limits.low_water = 2;
    limits.grace = 10s;
    const auto base = Clock::now();
    const auto now = base + 60s;  // connections opened at 0 s are past their grace, those at 55 s within it
    struct Case {
        const char* name;
        std::vector<Conn> open;
        std::vector<std::uint64_t> trimmed;
    };
    const std::vector<Case> cases{
        {"at the high watermark nothing goes", plain(1, 4), {}},
        {"past it, down to the low watermark, oldest key first among equals", plain(1, 5), {1, 2, 3}},
        {"past it by far, still down to the low watermark", plain(1, 9), {1, 2, 3, 4, 5, 6, 7}},
        {"the longest idle first",
         std::vector<Conn>{{1, 0, 0, false, false, 0, false, 40}, {2, 0, 0, false, false, 0, false, 10},
                           {3, 0, 0, false, false, 0, false, 30}, {4, 0, 0, false, false, 0, false, 20},
                           {5, 0, 0, false, false, 0, false, 50}},
         {2, 4, 3}},
        {"those that gave us blocks after those that never did",
         std::vector<Conn>{{1, 0, 0, false, false, 0, true, 5}, {2, 0, 0, false, false, 0, true, 6}} + plain(3, 3),
         {3, 4, 5}},
        {"within the grace period a connection stays, even if fewer go then",
         std::vector<Conn>{{1, 55}, {2, 55}, {3, 55}} + plain(4, 2), {4, 5}},
        {"just at the end of the grace period it may go",
         std::vector<Conn>{{1, 50}, {2, 0, 1}, {3, 0, 1}, {4, 0, 1}, {5, 0, 1}}, {1}},
        {"a moment before, it stays", std::vector<Conn>{{1, 51}, {2, 0, 1}, {3, 0, 1}, {4, 0, 1}, {5, 0, 1}}, {}},
        {"open streams, a Bitswap provider, a lease and the caller's own dial keep theirs",
         std::vector<Conn>{{1, 0, 2}, {2, 0, 0, false, true}, {3, 0, 0, false, false, 1}, {4, 0, 0, true}} + plain(5, 2),
         {5, 6}},
        {"nothing idle, nothing goes",
         std::vector<Conn>{{1, 0, 1}, {2, 0, 1}, {3, 0, 1}, {4, 0, 0, true}, {5, 0, 0, true}}, {}},
    };
    for (const auto& c : cases) {
        const auto open = uses(c.open, base);
        EXPECT_EQ(connections_to_trim(open, now, limits), c.trimmed) << c.name;
    }
}

}  // namespace
}  // namespace p2p::node
