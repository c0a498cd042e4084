#pragma once
// The errors of keys and peer ids.

#include "p2p/error.hpp"

namespace p2p::crypto {

enum class crypto_error {
    key_type = 1,          // type
    invalid_key,           // type name
    key_encoding,          // cause
    key_missing_type,
    key_missing_data,
    key_data_truncated,
    key_trailing_bytes,
    keygen_failed,
    key_unreadable,
    peer_inline_too_long,
    peer_id,               // cause
    peer_id_empty,
    peer_id_too_long,      // limit
    peer_not_libp2p_key,
    peer_no_inline_key,
};

}  // namespace p2p::crypto

P2P_ERROR_ENUM(p2p::crypto, crypto_error)
