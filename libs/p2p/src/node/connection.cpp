/*
 * Turns a dialled transport into a multiplexed connection to a peer whose key has been proved. A
 * raw stream goes through secure_outbound, which agrees on Noise or TLS, runs the handshake and
 * checks the peer id, and then through mux_outbound, which puts yamux on top. The muxer that the
 * first step reports tells the caller whether the second can skip its negotiation. quic_outbound
 * covers all of this in one dial, and the two adapters give both routes the same interface.
 */
#include "p2p/node/connection.hpp"

#include "p2p/multistream/multistream.hpp"
#include "p2p/security/tls/tls.hpp"

namespace p2p::node {

// The signer keeps a reference to the key pair, not a copy, so `identity` must outlive the
// returned value and the handshake that uses it.
noise::Identity noise_identity(const crypto::KeyPair& identity) {
    return {identity.public_key().to_protobuf(), [&identity](ByteView m) { return identity.sign(m); }};
}

noise::Verifier noise_verifier() {
    // A key that does not parse counts as a failed verification, so it never reaches verify.
    return [](ByteView key, ByteView message, ByteView signature) {
        auto k = crypto::PublicKey::from_protobuf(key);
        return k && k->verify(message, signature);
    };
}

namespace {
// The calls are coroutines that reach the session through `this`, so the adapter must stay alive
// until a pending call ends. The session is shared and lives at least as long as the adapter.
class YamuxConnection final : public MuxedConnection {
public:
    explicit YamuxConnection(std::shared_ptr<yamux::Session> s) : session_(std::move(s)) {}
    Task<Result<StreamPtr>> open_stream() override { co_return co_await session_->open_stream(); }
    Task<Result<StreamPtr>> accept_stream() override { co_return co_await session_->accept_stream(); }
    Task<void> close() override { co_await session_->close(); }
    bool is_closed() const override { return session_->is_closed(); }
    asio::any_io_executor get_executor() override { return session_->get_executor(); }

private:
    std::shared_ptr<yamux::Session> session_;
};

class QuicMuxed final : public MuxedConnection {
public:
    explicit QuicMuxed(std::shared_ptr<quic::Connection> c) : c_(std::move(c)) {}
    Task<Result<StreamPtr>> open_stream() override { co_return co_await c_->open_stream(); }
    Task<Result<StreamPtr>> accept_stream() override { co_return co_await c_->accept_stream(); }
    Task<void> close() override { co_await c_->close(); }
    bool is_closed() const override { return c_->is_closed(); }
    asio::any_io_executor get_executor() override { return c_->get_executor(); }

private:
    std::shared_ptr<quic::Connection> c_;
};
}  // namespace

MuxedPtr muxed(std::shared_ptr<yamux::Session> session) {
    return std::make_shared<YamuxConnection>(std::move(session));
}

Task<Result<QuicConnection>> quic_outbound(asio::any_io_executor ex, std::vector<asio::ip::udp::endpoint> endpoints,
                                               const crypto::KeyPair& identity, std::optional<crypto::PeerId> expected,
                                               quic::Options options) {
    auto cert = tls::make_certificate(identity);
    if (!cert) co_return std::unexpected(Error(node_error::quic, {}, cert.error()));
    // Stands only if the list is empty; otherwise the latest endpoint's error replaces it. With
    // three endpoints, tried in order, the failures of the first two are dropped if the third
    // connects, and if all fail the third's error is returned.
    Error failure = node_error::no_quic_address;
    for (const auto& endpoint : endpoints) {
        auto c = co_await quic::dial(ex, endpoint, *cert, expected, options);
        if (!c) {
            failure = c.error();
            continue;
        }
        auto remote = crypto::PeerId::from_public_key((*c)->remote_key());
        co_return QuicConnection{std::make_shared<QuicMuxed>(std::move(*c)), std::move(remote)};
    }
    co_return std::unexpected(failure);
}

namespace detail {
std::string limit_text(std::chrono::milliseconds limit) {
    const auto n = limit.count();
    // Whole seconds are shown as such, everything else in milliseconds: 10000 gives "10 s", 1500
    // gives "1500 ms" and 0 gives "0 s".
    return n % 1000 == 0 ? std::to_string(n / 1000) + " s" : std::to_string(n) + " ms";
}
}  // namespace detail

namespace {
// The step goes in front of any failure, as it does of a time-out.
Task<Result<std::string>> negotiate(Stream& s, std::vector<std::string> wanted, node_error step) {
    // The stream is only borrowed: the caller must keep it alive until this ends, and resets it on
    // failure.
    auto agreed = co_await multistream::select(s, std::move(wanted));
    if (!agreed) co_return std::unexpected(Error(step, {}, agreed.error()));
    co_return std::move(*agreed);
}

// What either security protocol gives: the secured stream, the remote key it proved, and the
// muxer if the handshake agreed on one.
struct Handshaken {
    StreamPtr stream;
    crypto::PublicKey key;
    std::optional<std::string> muxer;
};

Task<Result<Handshaken>> noise_handshake(StreamPtr raw, const crypto::KeyPair& identity) {
    auto secured = co_await noise::secure_outbound(std::move(raw), noise_identity(identity), noise_verifier());
    if (!secured) co_return std::unexpected(Error(node_error::noise_handshake, {}, secured.error()));
    auto key = crypto::PublicKey::from_protobuf(secured->remote_public_key);
    if (!key) {
        secured->stream->reset();
        co_return std::unexpected(Error(node_error::noise_handshake, {}, key.error()));
    }
    // This path reports no muxer, so one still has to be negotiated on the secured stream.
    co_return Handshaken{std::move(secured->stream), std::move(*key), std::nullopt};
}

// A fresh certificate key per connection.
Task<Result<Handshaken>> tls_handshake(StreamPtr raw, const crypto::KeyPair& identity) {
    auto cert = tls::make_certificate(identity);
    if (!cert) {
        // `raw` has not been handed to the TLS layer yet, so it has to be reset here.
        raw->reset();
        co_return std::unexpected(Error(node_error::tls_handshake, {}, cert.error()));
    }
    std::vector<std::string> muxers{std::string(yamux_protocol_id)};
    auto secured = co_await tls::secure_outbound(std::move(raw), *cert, std::move(muxers));
    if (!secured) co_return std::unexpected(Error(node_error::tls_handshake, {}, secured.error()));
    co_return Handshaken{std::move(secured->stream), std::move(secured->remote_key), std::move(secured->muxer)};
}
}  // namespace

Task<Result<SecureConnection>> secure_outbound(StreamPtr raw, const crypto::KeyPair& identity,
                                                   std::optional<crypto::PeerId> expected,
                                                   std::chrono::milliseconds limit) {
    // Noise first; TLS for peers that refuse it.
    std::vector<std::string> offered{std::string(noise::protocol_id), std::string(tls::protocol_id)};
    // The limit applies to each step afresh, not to the whole: with 10 s, negotiation and
    // handshake together may take nearly 20 s, and a muxer negotiation adds its own.
    auto proto = co_await within(limit, "security negotiation",
                                 negotiate(*raw, std::move(offered), node_error::security_negotiation));
    if (!proto) {
        raw->reset();
        co_return std::unexpected(proto.error());
    }
    // The handshake drops the raw stream itself when it fails or is cancelled.
    Result<Handshaken> secured = std::unexpected(Error());
    if (*proto == tls::protocol_id) {
        secured = co_await within(limit, "tls handshake", tls_handshake(std::move(raw), identity));
    } else {
        secured = co_await within(limit, "noise handshake", noise_handshake(std::move(raw), identity));
    }
    if (!secured) co_return std::unexpected(secured.error());
    auto remote = crypto::PeerId::from_public_key(secured->key);
    // Without an expected id, any peer that completes the handshake is accepted, and `remote`
    // tells the caller who it is.
    if (expected && !expected->matches(secured->key)) {
        secured->stream->reset();
        co_return std::unexpected(Error(node_error::peer_id_mismatch, {expected->to_string(), remote.to_string()}));
    }
    co_return SecureConnection{std::move(secured->stream), std::move(remote), std::move(secured->muxer)};
}

Task<Result<std::shared_ptr<yamux::Session>>> mux_outbound(StreamPtr secured, std::chrono::milliseconds limit,
                                                               bool agreed) {
    // `agreed` means the handshake already settled on yamux, so the session can start directly on
    // the secured stream without another exchange.
    if (!agreed) {
        std::vector<std::string> wanted{std::string(yamux_protocol_id)};
        auto proto = co_await within(limit, "muxer negotiation",
                                     negotiate(*secured, std::move(wanted), node_error::muxer_negotiation));
        if (!proto) {
            secured->reset();
            co_return std::unexpected(proto.error());
        }
    }
    auto session = yamux::Session::create(std::move(secured), true);
    session->start();
    co_return session;
}

}  // namespace p2p::node
