#pragma once
// The errors of UnixFS: malformed dag-pb and UnixFS data, and content that is not a readable file.

#include "p2p/error.hpp"

namespace p2p::unixfs {

enum class unixfs_error {
    bad_link = 1,         // cause
    bad_link_hash,        // cause
    link_field,           // field number
    link_without_hash,
    bad_node,             // cause
    node_field,           // field number
    bad_mtime,            // cause
    bad_data,             // cause
    unknown_type,         // type
    wrong_wire_type,      // field number
    no_type,
    not_unixfs,           // CID
    is_directory,         // CID
    is_symlink,           // CID
    not_a_file,           // CID
    no_link,              // segment, CID
    sharded_directory,    // CID
    not_a_directory,      // CID
    longer_than_declared,  // CID, declared size
};

}  // namespace p2p::unixfs

P2P_ERROR_ENUM(p2p::unixfs, unixfs_error)
