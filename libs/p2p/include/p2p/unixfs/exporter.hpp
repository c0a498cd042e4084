#pragma once
// Reads a UnixFS file in content order, one piece at a time: CIDv0 and CIDv1, dag-pb and raw
// leaves, identity CIDs, balanced and trickle layouts. Memory is bounded by the tree's depth
// times one node, not by the file's size. A path below the root is followed through plain
// UnixFS directories.
//
//   auto reader = co_await FileReader::open(source, path);
//   while (auto piece = co_await reader->next()) { if (!*piece) break; use(**piece); }
//
// A reader is used by one coroutine at a time; it does not own its source, which must outlive it.

#include "p2p/blockstore/block_source.hpp"
#include "p2p/multiformats/path.hpp"
#include "p2p/unixfs/dag_pb.hpp"

#include <optional>

namespace p2p::unixfs {

class FileReader {
public:
    static boost::asio::awaitable<Result<FileReader>> open(blockstore::BlockSource& source,
                                                               multiformats::IpfsPath path);

    // The next non-empty piece of content, or an empty optional once the content is complete.
    // After an error the reader stays failed. Content past the size that the root declares (its
    // file size, else its data and block sizes) is an error: links to one child many times
    // would otherwise expand a few blocks without end.
    boost::asio::awaitable<Result<std::optional<Bytes>>> next();

    // The file size that the root records, if it records one (raw roots: their length).
    std::optional<std::uint64_t> size() const { return size_; }
    const multiformats::Cid& cid() const { return cid_; }

private:
    struct Frame {
        std::vector<PbLink> links;
        std::size_t next = 0;
    };
    FileReader(blockstore::BlockSource& source, multiformats::Cid cid) : source_(&source), cid_(std::move(cid)) {}

    blockstore::BlockSource* source_;  // not owned; must outlive the reader
    multiformats::Cid cid_;
    std::optional<std::uint64_t> size_;
    std::uint64_t declared_ = 0;       // the most content the root allows
    std::uint64_t given_ = 0;          // content given out so far
    std::optional<Bytes> pending_;     // the root's own data, given out first
    std::vector<Frame> stack_;
    std::optional<Error> failed_;
};

}  // namespace p2p::unixfs
