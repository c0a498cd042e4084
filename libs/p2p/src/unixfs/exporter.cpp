/*
 * Reads a UnixFS file out of a block source piece by piece. FileReader::open resolves the path to
 * the file's root block and sets up the state: data to hand out first, a stack of link lists still
 * to visit, and the declared length. Each call to next then walks the tree depth first, loading
 * blocks until it has one non-empty piece to return. No piece may take the total beyond the
 * declared length.
 */
#include "p2p/unixfs/exporter.hpp"

#include "p2p/unixfs/data.hpp"

namespace p2p::unixfs {

using multiformats::Cid;
using multiformats::Codec;
using multiformats::HashCode;

namespace {

// An identity multihash has the content itself as its digest. The CID is held by reference, so the
// caller must keep it alive until the result has been awaited.
boost::asio::awaitable<Result<Bytes>> inline_block(const Cid& cid) {
    auto d = cid.hash().digest();
    co_return Bytes(d.begin(), d.end());
}

// A block's bytes; identity CIDs carry them inline and need no source.
boost::asio::awaitable<Result<Bytes>> load(blockstore::BlockSource& source, const Cid& cid) {
    return cid.hash().code() == HashCode::identity ? inline_block(cid) : source.get_block(cid);
}

struct Decoded {
    PbNode node;
    UnixfsData data;
};

Result<Decoded> decode_unixfs_node(const Cid& cid, ByteView block) {
    auto node = decode_dag_pb(block);
    if (!node) return std::unexpected(node.error());
    if (!node->data) return std::unexpected(Error(unixfs_error::not_unixfs, {cid.to_string()}));
    auto data = decode_unixfs_data(*node->data);
    if (!data) return std::unexpected(data.error());
    // The raw Data bytes are dropped once parsed, so that the content is not held twice; node.data
    // is therefore unset in the result.
    return Decoded{PbNode{std::move(node->links), std::nullopt}, std::move(*data)};
}

Error type_error(const Cid& cid, DataType t) {
    switch (t) {
    case DataType::directory:
    case DataType::hamt_shard: return Error(unixfs_error::is_directory, {cid.to_string()});
    case DataType::symlink: return Error(unixfs_error::is_symlink, {cid.to_string()});
    default: return Error(unixfs_error::not_a_file, {cid.to_string()});
    }
}

// Names a node's children to the source, in link order, before next asks for the first of them. It
// has to run before the links are moved into a Frame.
void announce(blockstore::BlockSource& source, const std::vector<PbLink>& links) {
    std::vector<Cid> cids;
    cids.reserve(links.size());
    for (const auto& l : links) cids.push_back(l.hash);
    source.expect_blocks(cids);
}

bool is_file(DataType t) { return t == DataType::file || t == DataType::raw; }

}  // namespace

boost::asio::awaitable<Result<FileReader>> FileReader::open(blockstore::BlockSource& source,
                                                                multiformats::IpfsPath path) {
    Cid cid = path.root();
    for (const auto& segment : path.segments()) {
        // Only dag-pb blocks have links to follow, so a path that goes on below a raw block ends
        // as a missing link.
        if (cid.codec() != Codec::dag_pb) co_return std::unexpected(Error(unixfs_error::no_link, {segment, cid.to_string()}));
        auto block = co_await load(source, cid);
        if (!block) co_return std::unexpected(block.error());
        auto dir = decode_unixfs_node(cid, *block);
        if (!dir) co_return std::unexpected(dir.error());
        // Tested ahead of the general check, which would otherwise call a sharded directory no
        // directory at all.
        if (dir->data.type == DataType::hamt_shard)
            co_return std::unexpected(Error(unixfs_error::sharded_directory, {cid.to_string()}));
        if (dir->data.type != DataType::directory) co_return std::unexpected(Error(unixfs_error::not_a_directory, {cid.to_string()}));
        const PbLink* found = nullptr;
        for (const auto& l : dir->node.links)
            if (l.name && *l.name == segment) found = &l;
        if (!found) co_return std::unexpected(Error(unixfs_error::no_link, {segment, cid.to_string()}));
        // found points into dir, which ends with this pass, so the CID is copied out.
        cid = found->hash;
    }

    FileReader reader(source, cid);
    auto block = co_await load(source, cid);
    if (!block) co_return std::unexpected(block.error());
    if (cid.codec() == Codec::raw) {
        // The size is taken before the block is moved away. An empty block leaves pending_ unset,
        // and next then reports the end at once.
        reader.size_ = block->size();
        reader.declared_ = block->size();
        if (!block->empty()) reader.pending_ = std::move(*block);
        co_return reader;
    }
    if (cid.codec() != Codec::dag_pb) co_return std::unexpected(Error(unixfs_error::not_a_file, {cid.to_string()}));
    auto root = decode_unixfs_node(cid, *block);
    if (!root) co_return std::unexpected(root.error());
    if (!is_file(root->data.type)) co_return std::unexpected(type_error(cid, root->data.type));
    // size_ is set only from a stated filesize. Without one the reader still gets a limit in
    // declared_, added up from the node's own data and its block sizes.
    if (root->data.filesize) reader.size_ = root->data.filesize;
    std::uint64_t parts = root->data.data ? root->data.data->size() : 0;
    // The sum stops at UINT64_MAX; wrapping round would leave a small limit that rejects valid
    // content. Own data of 100 bytes and blocks of 200 and 50 give 350.
    for (auto b : root->data.blocksizes) parts = b > UINT64_MAX - parts ? UINT64_MAX : parts + b;
    reader.declared_ = root->data.filesize.value_or(parts);
    if (root->data.data && !root->data.data->empty()) reader.pending_ = std::move(root->data.data);
    if (!root->node.links.empty()) {
        announce(source, root->node.links);
        reader.stack_.push_back(Frame{std::move(root->node.links), 0});
    }
    co_return reader;
}

// Returns the next piece, or an empty optional at the end of the content. Calls must not overlap,
// since they share the stack and the counters.
boost::asio::awaitable<Result<std::optional<Bytes>>> FileReader::next() {
    if (failed_) co_return std::unexpected(*failed_);
    // Makes a failure final: the error is kept and returned by later calls, so no content can
    // follow a gap.
    auto fail = [this](Error e) -> Result<std::optional<Bytes>> {
        failed_ = e;
        stack_.clear();
        return std::unexpected(std::move(e));
    };
    auto give = [&](Bytes piece) -> Result<std::optional<Bytes>> {
        // given_ never exceeds declared_, so the subtraction cannot wrap. With 10 declared and 7
        // given, a piece of 4 is over the remaining 3 and fails.
        if (piece.size() > declared_ - given_)
            return fail(Error(unixfs_error::longer_than_declared, {cid_.to_string(), std::to_string(declared_)}));
        given_ += piece.size();
        return std::optional<Bytes>(std::move(piece));
    };
    if (pending_) {
        Bytes out = std::move(*pending_);
        // Moving the value out leaves the optional engaged, so without the reset the next call
        // would take this branch again.
        pending_.reset();
        co_return give(std::move(out));
    }
    while (!stack_.empty()) {
        Frame& top = stack_.back();
        if (top.next == top.links.size()) {
            stack_.pop_back();
            continue;
        }
        // The position advances before the load, so the next visit to this frame takes the
        // following sibling. top must not be used after the push_back below, which may move the
        // frames.
        const Cid cid = top.links[top.next++].hash;
        auto block = co_await load(*source_, cid);
        if (!block) co_return fail(block.error());
        if (cid.codec() == Codec::raw) {
            // Skipped, so that callers do not get an empty piece in the middle of a file.
            if (block->empty()) continue;
            co_return give(std::move(*block));
        }
        if (cid.codec() != Codec::dag_pb) co_return fail(Error(unixfs_error::not_a_file, {cid.to_string()}));
        auto node = decode_unixfs_node(cid, *block);
        if (!node) co_return fail(node.error());
        if (!is_file(node->data.type)) co_return fail(type_error(cid, node->data.type));
        // Content order: a node's own data, then its children's.
        if (!node->node.links.empty()) {
            announce(*source_, node->node.links);
            // The children go on the stack before the node's own data is returned, because the
            // return ends this call and the next one resumes from the stack.
            stack_.push_back(Frame{std::move(node->node.links), 0});
        }
        if (node->data.data && !node->data.data->empty()) co_return give(std::move(*node->data.data));
    }
    co_return std::optional<Bytes>();
}

}  // namespace p2p::unixfs
