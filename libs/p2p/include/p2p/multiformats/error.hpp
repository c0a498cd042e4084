#pragma once
// The errors of the multiformats: why a varint, a multibase text, a multihash, a CID, a
// multiaddress or an IPFS path was refused (and those of the protobuf reader the hashed formats
// share).

#include "p2p/error.hpp"

namespace p2p::multiformats {

enum class multiformats_error {
    varint_too_long = 1,
    varint_overlong,
    varint_truncated,
    base_text_too_long,      // base, limit
    base_bad_character,      // base, character
    base_ended_early,        // base
    base_unsupported,
    multibase_empty,
    multibase_bad_prefix,    // prefix
    sha2_digest_size,        // size
    multihash_code,          // code
    multihash_bad_code,      // cause
    multihash_bad_length,    // cause
    multihash_truncated,
    multihash_trailing,
    identity_digest_too_long,  // limit
    cidv0_codec,
    cidv0_hash,
    cid_version,             // version
    cid_codec,               // codec
    cid_empty,
    cid_bad_version,         // cause
    cid_bad_codec,           // cause
    cid_text_too_long,       // limit
    cidv0_invalid,           // cause
    cidv0_base,
    inline_key_too_long,     // limit
    ip4_address,             // quoted text
    ip6_address,             // quoted text
    port,                    // protocol, quoted text
    name,                    // protocol, quoted text
    peer_id_too_long,        // limit
    not_libp2p_key,
    peer_id,                 // quoted text, cause
    protocol_unsupported,
    name_in_bytes,           // protocol
    peer_id_in_bytes,        // cause
    multiaddr_too_long,      // limit
    not_p2p,
    multiaddr_empty,
    multiaddr_no_slash,
    protocol_name_empty,
    protocol_unknown,        // quoted name
    protocol_needs_value,    // quoted name
    protocol_bad_code,       // cause
    protocol_code_unknown,   // code
    value_bad_length,        // cause
    value_truncated,
    value_size,              // protocol, size
    path_empty,
    path_no_ipfs,
    path_no_cid,
    path_bad_cid,            // cause
    path_segment,            // segment
    pb_varint_overlong,
    pb_varint_too_long,
    pb_varint_truncated,
    pb_field_number,
    pb_field_truncated,
    pb_wire_type,            // wire type
};

}  // namespace p2p::multiformats

P2P_ERROR_ENUM(p2p::multiformats, multiformats_error)
