/*
 * Checks protocol negotiation over a loopback pair. The parameterised suite runs dialler and
 * listener together and compares what each ends with, an agreed protocol or an error text, as
 * plain strings. The other test drives the listener alone with hand-made bytes.
 */
#include "loopback.hpp"
#include "run_async.hpp"

#include "p2p/multiformats/varint.hpp"
#include "p2p/multistream/multistream.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

namespace p2p::test {
namespace {
using namespace asio::experimental::awaitable_operators;
using Protocols = std::vector<std::string>;

struct Case {
    const char* name;
    Protocols proposed;
    Protocols supported;
    std::string dialer;    // agreed protocol, or the error text
    std::string listener;  // the same for the listener
};

class Negotiation : public ::testing::TestWithParam<Case> {};

// Folds both outcomes into one string, so a case can state an agreed protocol or an error text in
// the same field.
Task<std::string> text(Task<Result<std::string>> t) {
    auto r = co_await std::move(t);
    co_return r ? *r : r.error().message();
}

TEST_P(Negotiation, BothSidesAgreeOrFail) {
    const auto& c = GetParam();
    run_async([&](asio::any_io_executor ex) -> Task<void> {
        auto [a, b] = co_await loopback_pair(ex);
        auto dial = [&]() -> Task<std::string> {
            auto r = co_await text(multistream::select(*a, c.proposed));
            a->reset();  // the listener, still waiting for a proposal, sees the end
            co_return r;
        };
        // Both sides must run at once, since each waits for the other's messages; && finishes when
        // both have and gives their two results in order.
        auto [d, l] = co_await (dial() && text(multistream::handle(*b, c.supported)));
        EXPECT_EQ(d, c.dialer);
        EXPECT_EQ(l, c.listener);
    });
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Negotiation,
    ::testing::Values(Case{"First", {"/a/1"}, {"/a/1"}, "/a/1", "/a/1"},
                      Case{"SecondAfterNa", {"/x", "/b/1"}, {"/a/1", "/b/1"}, "/b/1", "/b/1"},
                      Case{"NoneShared", {"/x", "/y"}, {"/a/1"}, "protocol not supported", "End of file"}),
    [](const auto& info) { return std::string(info.param.name); });

// Messages a listener must refuse rather than buffer or misread.
TEST(MultistreamListener, RefusesMalformedLines) {
    struct Bad {
        Bytes wire;
        std::string error;
    };
    // The header text is 18 bytes long, so the prefix is right and only the closing newline is
    // lacking.
    Bytes no_newline;
    multiformats::append_varint(no_newline, 18);
    const std::string header = "/multistream/1.0.0";
    no_newline.insert(no_newline.end(), header.begin(), header.end());
    // Announces 1048576 bytes and sends none of them. The other end stays open, so a listener that
    // waited for the body would hang here instead of failing.
    Bytes huge;
    multiformats::append_varint(huge, 1 << 20);
    const std::vector<Bad> cases{{no_newline, "bad multistream message"}, {huge, "message too large"}};
    for (const auto& c : cases) {
        run_async([&](asio::any_io_executor ex) -> Task<void> {
            auto [a, b] = co_await loopback_pair(ex);
            co_await a->write(c.wire);
            Protocols supported{"/a/1"};
            auto r = co_await multistream::handle(*b, supported);
            EXPECT_FALSE(r);
            if (!r) {
                EXPECT_EQ(r.error().message(), c.error);
            }
        });
    }
}

}  // namespace
}  // namespace p2p::test
