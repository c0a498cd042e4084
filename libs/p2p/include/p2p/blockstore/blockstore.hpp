#pragma once
// The node's repository on disk: blocks and pins under one directory, kept across runs.
//
//   <dir>/repo.lock             held with flock(LOCK_EX | LOCK_NB) while the store is open
//   <dir>/blocks/<xy>/<key>     one file per block; <key> is the base32 of its multihash
//   <dir>/pins                  one CID per line
//
// Blocks are keyed by multihash, so a CIDv0 and a CIDv1 of the same dag-pb node share one file.
// Writes go to a temporary file in the same directory and are renamed into place, so a reader never
// sees half a block and a crash leaves at most a temporary file, removed at the next open.
// Every block is checked against its CID before it is stored and again when it is read back.
// Thread-safe: one Blockstore may be used from several threads and coroutines at once.

#include "p2p/blockstore/block_source.hpp"
#include "p2p/blockstore/error.hpp"

#include <filesystem>
#include <memory>
#include <optional>

namespace p2p::blockstore {

class Blockstore final : public BlockSink {
public:
    // Creates the directory and its missing parents, takes the lock and reads the pins. A second open
    // of the same directory, in this process or another, fails with the operating system's text for
    // the refused lock and leaves the first one untouched.
    static Result<std::unique_ptr<Blockstore>> open(const std::filesystem::path& dir);
    ~Blockstore() override;

    const std::filesystem::path& directory() const;

    // Refuses data that does not hash to the CID: "block does not match its CID <cid>".
    Result<void> put(const multiformats::Cid& cid, ByteView data);
    // The block, or an empty optional when it is not stored. A stored file that no longer matches
    // its CID is removed and reported as an error.
    Result<std::optional<Bytes>> get(const multiformats::Cid& cid) const;
    bool has(const multiformats::Cid& cid) const;
    Result<void> remove(const multiformats::Cid& cid);

    Result<void> pin(const multiformats::Cid& cid);
    Result<void> unpin(const multiformats::Cid& cid);
    bool is_pinned(const multiformats::Cid& cid) const;
    std::vector<multiformats::Cid> pins() const;

    // For the importer: cid was computed from these bytes by the caller.
    Result<void> store_block(const multiformats::Cid& cid, ByteView block) override;

private:
    struct State;
    explicit Blockstore(std::unique_ptr<State> s);
    std::unique_ptr<State> state_;
};

// A BlockSource over the store alone: a missing block is an error, "block <cid> not found".
class LocalBlocks final : public BlockSource {
public:
    explicit LocalBlocks(const Blockstore& store) : store_(&store) {}
    boost::asio::awaitable<Result<Bytes>> get_block(multiformats::Cid cid) override;

private:
    const Blockstore* store_;  // not owned
};

}  // namespace p2p::blockstore
