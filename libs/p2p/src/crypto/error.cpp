/*
 * Supplies the message templates of the key and peer id errors through one category object,
 * leaving each {} for Error::message to fill.
 */
#include "p2p/crypto/error.hpp"

namespace p2p::crypto {

const boost::system::error_category& crypto_error_category() {
    // Built on the first call, once even if threads race, and then shared. The 42 in the inlined
    // key text is a literal, while PeerId::from_multihash tests max_inline_key_length, so a change
    // of that limit has to be repeated here. A template ending in a lone {} can show the text of
    // the cause when the error carries no values.
    static const detail::TableCategory cat("crypto", {"unsupported public key type {}",
                                                      "invalid {} public key",
                                                      "public key: {}",
                                                      "public key: missing key type",
                                                      "public key: missing key data",
                                                      "public key: key data is truncated",
                                                      "public key: trailing bytes",
                                                      "cannot generate an Ed25519 key",
                                                      "cannot read the Ed25519 public key",
                                                      "invalid peer id: inlined key is longer than 42 bytes",
                                                      "invalid peer id: {}",
                                                      "invalid peer id: empty text",
                                                      "invalid peer id: text is longer than {} characters",
                                                      "invalid peer id: CID is not a libp2p-key",
                                                      "peer id does not inline its public key"});
    return cat;
}

}  // namespace p2p::crypto
