#pragma once
// The errors of the repository, besides those of the system (with its own texts).

#include "p2p/error.hpp"

namespace p2p::blockstore {

enum class blockstore_error {
    pins_unreadable = 1,  // cause
    pins_damaged,         // cause
    block_mismatch,       // CID
    block_damaged,        // CID
    block_missing,        // CID
};

}  // namespace p2p::blockstore

P2P_ERROR_ENUM(p2p::blockstore, blockstore_error)
