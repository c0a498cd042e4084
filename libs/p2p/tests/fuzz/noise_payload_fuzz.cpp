// Fuzz entry for the Noise handshake: the libp2p payload a peer sends inside it (its identity key and
// signature), checked as the node checks it, and the handshake messages themselves, played as the
// remote end to both roles. Random bytes can never complete a handshake: that needs our keys.

#include "fuzz/fuzz_support.hpp"

#include "p2p/node/connection.hpp"
#include "security/noise/payload.hpp"

using namespace p2p;

namespace {

// The remote static key that the corpus's payloads were signed over.
constexpr noise::StaticKey remote_static = [] {
    noise::StaticKey k{};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i + 1);
    return k;
}();

const crypto::KeyPair& our_key() {
    static const crypto::KeyPair key = *crypto::KeyPair::generate_ed25519();
    return key;
}

Task<void> handshake(asio::any_io_executor ex, ByteView in, bool outbound) {
    const auto id = node::noise_identity(our_key());
    auto raw = std::make_unique<fuzz::PeerStream>(ex, in);
    auto secured = outbound ? co_await noise::secure_outbound(std::move(raw), id, node::noise_verifier())
                            : co_await noise::secure_inbound(std::move(raw), id, node::noise_verifier());
    fuzz::require(!secured);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView in(data, size);
    const auto verify = node::noise_verifier();
    if (auto key = noise::check_handshake_payload(in, remote_static, verify)) {
        // Accepted means the key is one we can read and it signed the static key.
        auto parsed = crypto::PublicKey::from_protobuf(*key);
        fuzz::require(parsed.has_value());
    } else {
        fuzz::require(key.error() == noise::noise_error::bad_payload || key.error() == noise::noise_error::bad_signature);
    }
    for (bool outbound : {true, false}) fuzz::run([&](asio::any_io_executor ex) { return handshake(ex, in, outbound); });
    return 0;
}
