#include "exchange.hpp"
#include "loopback.hpp"
#include "run_async.hpp"

#include "p2p/multistream/multistream.hpp"
#include "p2p/node/connection.hpp"
#include "p2p/security/noise/noise.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

namespace p2p::test {
namespace {
using namespace asio::experimental::awaitable_operators;

struct Keys {
    crypto::KeyPair key = *crypto::KeyPair::generate_ed25519();
    noise::Identity id = node::noise_identity(key);
};

// Both directions carry data across several Noise frames, and each side learns the other's key.
TEST(Noise, HandshakeAndTransport) {
    run_async([](asio::any_io_executor ex) -> Task<void> {
        Keys alice, bob;
        auto [a, b] = co_await loopback_pair(ex);
        const auto verify = node::noise_verifier();
        auto [sa, sb] = co_await (noise::secure_outbound(std::move(a), alice.id, verify) &&
                                  noise::secure_inbound(std::move(b), bob.id, verify));
        EXPECT_TRUE(sa && sb);
        if (!sa || !sb) co_return;
        EXPECT_EQ(sa->remote_public_key, bob.key.public_key().to_protobuf());
        EXPECT_EQ(sb->remote_public_key, alice.key.public_key().to_protobuf());
        co_await expect_exchange(*sa->stream, *sb->stream);
    });
}

// A key that does not own the static key it claims (here: a verifier that says so) ends the
// handshake on the side that checks it.
TEST(Noise, RefusedSignature) {
    run_async([](asio::any_io_executor ex) -> Task<void> {
        Keys alice, bob;
        auto [a, b] = co_await loopback_pair(ex);
        const noise::Verifier refuse = [](ByteView, ByteView, ByteView) { return false; };
        auto [sa, sb] = co_await (noise::secure_outbound(std::move(a), alice.id, refuse) &&
                                  noise::secure_inbound(std::move(b), bob.id, node::noise_verifier()));
        EXPECT_FALSE(sa);
        if (!sa) {
            EXPECT_EQ(sa.error().message(), "invalid noise handshake signature");
        }
        EXPECT_FALSE(sb);
    });
}

// The peer id check of the ladder: dialling a peer id that the remote key does not match fails.
TEST(Noise, LadderChecksExpectedPeer) {
    run_async([](asio::any_io_executor ex) -> Task<void> {
        Keys alice, bob, carol;
        auto [a, b] = co_await loopback_pair(ex);
        const auto carol_id = crypto::PeerId::from_public_key(carol.key.public_key());
        const auto bob_id = crypto::PeerId::from_public_key(bob.key.public_key());
        auto listener = [&]() -> Task<void> {
            std::vector<std::string> ids{"/noise"};
            if (co_await multistream::handle(*b, ids))
                (void)co_await noise::secure_inbound(std::move(b), bob.id, node::noise_verifier());
        };
        auto dialled = co_await (node::secure_outbound(std::move(a), alice.key, carol_id) && listener());
        EXPECT_FALSE(dialled);
        if (!dialled) {
            EXPECT_EQ(dialled.error().message(),
                      "peer id mismatch: expected " + carol_id.to_string() + ", got " + bob_id.to_string());
        }
    });
}

}  // namespace
}  // namespace p2p::test
