#include "failing_stream.hpp"

#include "p2p/multistream/multistream.hpp"
#include "p2p/node/connection.hpp"
#include "p2p/security/noise/noise.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <array>
#include <functional>

namespace p2p::test {
namespace {

using namespace std::chrono_literals;

struct Keys {
    crypto::KeyPair key = *crypto::KeyPair::generate_ed25519();
    crypto::PeerId id = crypto::PeerId::from_public_key(key.public_key());
};

struct Outcome {
    bool dialled = false;           // the dialler's ladder returned
    bool answered = false;          // the listener's side returned
    Result<void> result;            // the dialler's
    std::size_t operations = 0;     // on the dialler's raw stream, until its ladder returned
    bool closed = false;            // the session the ladder gave has closed since
};

// The listener's side of a connection: Noise, then yamux as the server. Its failures are the
// dialler's problem here; only its returning counts.
Task<void> answer(StreamPtr s, const Keys& keys, bool& answered) {
    const std::vector<std::string> security{std::string(noise::protocol_id)};
    const std::vector<std::string> muxer{std::string(node::yamux_protocol_id)};
    if (co_await multistream::handle(*s, security)) {
        if (auto secured = co_await noise::secure_inbound(std::move(s), node::noise_identity(keys.key), node::noise_verifier())) {
            if (co_await multistream::handle(*secured->stream, muxer))
                yamux::Session::create(std::move(secured->stream), false)->start();
        }
    }
    answered = true;
}

// Both rungs of the ladder over an in-memory connection whose dialler's raw stream fails its
// operation number `fail_at` (0: none). One thread runs it all, so that every run takes the same
// operations; an idle second means something waits for ever.
Outcome upgrade(std::size_t fail_at) {
    asio::io_context ctx;
    Keys alice, bob;
    Outcome out;
    std::function<bool()> session_closed;  // holds the session, which goes before the context
    auto log = std::make_shared<OperationLog>();
    log->fail_at = fail_at;
    auto [a, b] = memory_pair(ctx.get_executor());
    asio::co_spawn(ctx, answer(std::move(b), bob, out.answered), asio::detached);
    auto dial = [&](StreamPtr raw) -> Task<void> {
        auto secured = co_await node::secure_outbound(std::move(raw), alice.key, bob.id, 5s);
        if (!secured) {
            out.result = std::unexpected(secured.error());
        } else {
            auto muxed = co_await node::mux_outbound(std::move(secured->stream), 5s, secured->muxer.has_value());
            if (!muxed) out.result = std::unexpected(muxed.error());
            else session_closed = [session = *muxed] { return session->is_closed(); };
        }
        out.operations = log->operations;
        out.dialled = true;
    };
    asio::co_spawn(ctx, dial(std::make_unique<FailingStream>(std::move(a), log)), asio::detached);
    while (!(out.dialled && out.answered) && ctx.run_one_for(1s)) {
    }
    out.closed = session_closed && session_closed();
    return out;
}

// Whichever read or write of a good upgrade fails, the ladder fails at once, naming the rung and
// the cause, and the listener's side ends too. The one exception is the last: the yamux session's
// first read, which it starts as the ladder hands it over; the session it gives is then closed.
TEST(ConnectionLadder, AFailingReadOrWriteAtEveryStepFailsTheUpgradeWithItsRungAndCause) {
    const Outcome good = upgrade(0);
    ASSERT_TRUE(good.dialled && good.answered);
    ASSERT_TRUE(good.result) << good.result.error();
    EXPECT_FALSE(good.closed);
    // Two negotiations and the three Noise messages: well past one operation each.
    ASSERT_GE(good.operations, 5U);

    const std::string cause = asio::error::make_error_code(asio::error::connection_reset).message();
    constexpr std::array<std::string_view, 3> rungs = {"security negotiation: ", "noise handshake: ",
                                                       "muxer negotiation: "};
    std::array<std::size_t, rungs.size()> failures_per_rung{};
    for (std::size_t n = 1; n <= good.operations; ++n) {
        const Outcome o = upgrade(n);
        ASSERT_TRUE(o.dialled) << "operation " << n << ": the ladder never returned";
        EXPECT_TRUE(o.answered) << "operation " << n << ": the listener never returned";
        if (o.result) {
            EXPECT_EQ(n, good.operations) << "operation " << n << " failed and the upgrade succeeded";
            EXPECT_TRUE(o.closed) << "operation " << n << ": the session runs on a broken connection";
            continue;
        }
        const std::string e = o.result.error().message();
        EXPECT_EQ(o.operations, n) << "operation " << n << ": the ladder went on after it: " << e;
        std::size_t rung = 0;
        while (rung < rungs.size() && !e.starts_with(rungs[rung])) ++rung;
        ASSERT_LT(rung, rungs.size()) << "operation " << n << ": " << e;
        ++failures_per_rung[rung];
        EXPECT_EQ(e, std::string(rungs[rung]) + cause) << "operation " << n;
    }
    // The operations reach every rung.
    for (std::size_t r = 0; r < rungs.size(); ++r) EXPECT_GT(failures_per_rung[r], 0U) << rungs[r];
}

}  // namespace
}  // namespace p2p::test
