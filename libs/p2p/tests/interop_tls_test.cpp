// Under our node, against a JS IPFS peer that secures connections with libp2p TLS only (it refuses
// Noise); the node's own tests over TLS are among those of every transport.
#include <test_support/js_peer.hpp>
#include "run_async.hpp"

#include "p2p/multiformats/multiaddr.hpp"
#include "p2p/node/connection.hpp"
#include "p2p/transport/tcp.hpp"

#include <gtest/gtest.h>

namespace p2p::test {
namespace {
using multiformats::Multiaddr;

// Under the node: the peer refuses "/noise", the ladder falls back to TLS, and the handshake's
// ALPN already agrees on yamux.
TEST(InteropTlsLadder, FallsBackAndAgreesOnTheMuxer) {
    test_support::JsPeer js{test_support::JsPeer::Security::tls_only};
    const auto addr = *Multiaddr::parse(js.address(false));
    // Component 0 is the IP address and component 1 the TCP part, which holds the port.
    const asio::ip::tcp::endpoint peer(asio::ip::make_address("127.0.0.1"), addr.components()[1].port());
    run_async([&](asio::any_io_executor ex) -> Task<void> {
        auto key = *crypto::KeyPair::generate_ed25519();
        std::vector<asio::ip::tcp::endpoint> endpoints{peer};
        auto raw = co_await transport::dial_tcp(ex, endpoints);
        EXPECT_TRUE(raw);
        if (!raw) co_return;
        // The raw stream is moved into the handshake, so from here on it is reached only through
        // the secured result.
        auto secured = co_await node::secure_outbound(std::move(*raw), key, *crypto::PeerId::parse(js.peer_id()));
        EXPECT_TRUE(secured) << secured.error();
        if (!secured) co_return;
        EXPECT_EQ(secured->muxer, node::yamux_protocol_id);
        // No node owns this connection, so the test ends the stream itself.
        secured->stream->reset();
    });
}

}  // namespace
}  // namespace p2p::test
