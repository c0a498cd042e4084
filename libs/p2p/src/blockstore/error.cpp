/*
 * Supplies the message templates of the block store errors through one category object; each {} is
 * a hole that Error::message fills later with a value or the text of the cause.
 */
#include "p2p/blockstore/error.hpp"

namespace p2p::blockstore {

const boost::system::error_category& blockstore_error_category() {
    static const detail::TableCategory cat("blockstore", {"cannot read the pin list: {}",
                                                          "the pin list of the repository is damaged: {}",
                                                          "block does not match its CID {}",
                                                          "stored block {} was damaged and has been removed",
                                                          "block {} not found"});
    return cat;
}

}  // namespace p2p::blockstore
