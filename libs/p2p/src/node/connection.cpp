#include "p2p/node/connection.hpp"

#include "p2p/multistream/multistream.hpp"

namespace p2p::node {

noise::Identity noise_identity(const crypto::KeyPair& identity) {
    return {identity.public_key().to_protobuf(), [&identity](ByteView m) { return identity.sign(m); }};
}

noise::Verifier noise_verifier() {
    return [](ByteView key, ByteView message, ByteView signature) {
        auto k = crypto::PublicKey::from_protobuf(key);
        return k && k->verify(message, signature);
    };
}

Task<TextResult<SecureConnection>> secure_outbound(StreamPtr raw, const crypto::KeyPair& identity,
                                                   std::optional<crypto::PeerId> expected) {
    std::vector<std::string> wanted{std::string(noise::protocol_id)};
    auto proto = co_await multistream::select(*raw, std::move(wanted));
    if (!proto) {
        raw->reset();
        co_return std::unexpected("security negotiation: " + proto.error().message());
    }
    auto secured = co_await noise::secure_outbound(std::move(raw), noise_identity(identity), noise_verifier());
    if (!secured) co_return std::unexpected("noise handshake: " + secured.error().message());
    auto key = crypto::PublicKey::from_protobuf(secured->remote_public_key);
    if (!key) {
        secured->stream->reset();
        co_return std::unexpected("noise handshake: " + key.error());
    }
    auto remote = crypto::PeerId::from_public_key(*key);
    if (expected && !expected->matches(*key)) {
        secured->stream->reset();
        co_return std::unexpected("peer id mismatch: expected " + expected->to_string() + ", got " + remote.to_string());
    }
    co_return SecureConnection{std::move(secured->stream), std::move(remote)};
}

Task<TextResult<std::shared_ptr<yamux::Session>>> mux_outbound(StreamPtr secured) {
    std::vector<std::string> wanted{"/yamux/1.0.0"};
    auto proto = co_await multistream::select(*secured, std::move(wanted));
    if (!proto) {
        secured->reset();
        co_return std::unexpected("muxer negotiation: " + proto.error().message());
    }
    auto session = yamux::Session::create(std::move(secured), true);
    session->start();
    co_return session;
}

}  // namespace p2p::node
