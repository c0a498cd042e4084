#pragma once
// Test support: libp2p TLS certificates of a fresh host key, and certificates spoiled on purpose,
// for the tests that show a peer's certificate being refused over TLS and over QUIC.

#include "p2p/crypto/keys.hpp"
#include "p2p/crypto/peer_id.hpp"
#include "p2p/security/tls/tls.hpp"

#include <openssl/x509.h>

#include <functional>

namespace p2p::test {

struct Host {
    crypto::KeyPair key = *crypto::KeyPair::generate_ed25519();
    crypto::PeerId id = crypto::PeerId::from_public_key(key.public_key());
    tls::Certificate cert = *tls::make_certificate(key);
};

// The certificate changed by `edit` and signed again with its own key.
tls::Certificate edited(const tls::Certificate& c, const std::function<void(X509*)>& edit);
// The libp2p extension taken out.
tls::Certificate without_extension(const tls::Certificate& c);
// A certificate whose host key signature does not hold.
tls::Certificate bad_signature(const Host& h);
// Host `claimed`'s key, signed by `signer`.
tls::Certificate foreign_key(const Host& claimed, const Host& signer);

}  // namespace p2p::test
