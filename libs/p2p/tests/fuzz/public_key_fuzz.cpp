// Fuzz entry for the public keys peers send (identify, Noise, TLS certificates) and the peer ids
// they name: a key is taken only in its one canonical encoding, and a peer id in any of its forms
// writes back to one that reads as the same peer.

#include "fuzz/fuzz_support.hpp"

#include "p2p/crypto/keys.hpp"
#include "p2p/crypto/peer_id.hpp"

using namespace p2p;
using crypto::PeerId;
using crypto::PublicKey;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView in(data, size);
    if (auto key = PublicKey::from_protobuf(in)) {
        fuzz::require(key->to_protobuf() == Bytes(in.begin(), in.end()));
        const PeerId id = PeerId::from_public_key(*key);
        fuzz::require(id.matches(*key));
        if (auto inlined = id.public_key()) fuzz::require(*inlined == *key);
        // No key signs the empty message with the bytes of its own encoding.
        fuzz::require(!key->verify({}, in));
    } else {
        fuzz::require(!key.error().message().empty());
    }
    for (auto id : {PeerId::parse(fuzz::as_text(in)), PeerId::from_bytes(in)}) {
        if (!id) continue;
        auto again = PeerId::parse(id->to_string());
        fuzz::require(again && *again == *id);
        auto from_bytes = PeerId::from_bytes(id->bytes());
        fuzz::require(from_bytes && *from_bytes == *id);
    }
    return 0;
}
