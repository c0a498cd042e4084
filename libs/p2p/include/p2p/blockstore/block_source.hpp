#pragma once
// Where blocks come from and go to, seen from the UnixFS importer and exporter.

#include "p2p/multiformats/cid.hpp"

#include <boost/asio/awaitable.hpp>

#include <span>

namespace p2p::blockstore {

// Reads blocks by CID. An implementation may await a fetch from the network for a missing block.
// It returns only bytes that it has checked against the CID. Used from one coroutine at a time
// per reader; implementations shared between readers must be thread-safe.
class BlockSource {
public:
    virtual ~BlockSource() = default;
    virtual boost::asio::awaitable<Result<Bytes>> get_block(multiformats::Cid cid) = 0;
    // A hint that these blocks will be asked for next, in this order; fetching sources may start early.
    virtual void expect_blocks(std::span<const multiformats::Cid> cids) { (void)cids; }
};

// Takes the blocks that the importer makes. The importer computed each CID from the very bytes it
// passes, so a sink does not need to hash them again.
class BlockSink {
public:
    virtual ~BlockSink() = default;
    virtual Result<void> store_block(const multiformats::Cid& cid, ByteView block) = 0;
};

}  // namespace p2p::blockstore
