/*
 * Converts between PbNode and its dag-pb bytes. Encoding writes fields in one fixed order, because
 * a block's CID is a hash of its bytes and another order would give the same node another CID.
 * Decoding is strict: an unknown field, a wrong wire type or a repeated single field is an error,
 * and the reader's own failure is kept as the cause.
 */
#include "p2p/unixfs/dag_pb.hpp"

#include "multiformats/protobuf.hpp"

namespace p2p::unixfs {

using detail::PbReader;
using detail::Wire;

Bytes encode_dag_pb(const PbNode& node) {
    Bytes out;
    // The estimate only sizes the reservation; a wrong one costs a reallocation or some spare
    // room, not correctness.
    std::size_t estimate = node.data ? node.data->size() + 8 : 0;
    for (const auto& l : node.links) estimate += l.hash.to_bytes().size() + 24 + (l.name ? l.name->size() : 0);
    out.reserve(estimate);
    Bytes link;
    for (const auto& l : node.links) {
        link.clear();
        detail::pb_bytes(link, 1, l.hash.to_bytes());
        // A present but empty name is written as a field of length 0, which differs in bytes from
        // a name that is absent.
        if (l.name) detail::pb_bytes(link, 2, as_bytes(*l.name));
        if (l.tsize) detail::pb_uint(link, 3, *l.tsize);
        detail::pb_bytes(out, 2, link);
    }
    // Data comes after the links although its field number is lower; dag-pb's canonical form
    // demands this.
    if (node.data) detail::pb_bytes(out, 1, *node.data);
    return out;
}

namespace {

Result<PbLink> decode_link(ByteView bytes) {
    PbReader r(bytes);
    // Tells whether field 1 has been seen. link.hash cannot, as it holds an empty identity CID
    // from the start.
    std::optional<multiformats::Cid> hash;
    PbLink link{multiformats::Cid::v1(multiformats::Codec::raw, multiformats::Multihash::identity({})), {}, {}};
    while (!r.done()) {
        auto f = r.next();
        if (!f) return std::unexpected(Error(unixfs_error::bad_link, {}, f.error()));
        if (f->number == 1 && f->wire == Wire::bytes && !hash) {
            auto cid = multiformats::Cid::from_bytes(f->bytes);
            if (!cid) return std::unexpected(Error(unixfs_error::bad_link_hash, {}, cid.error()));
            hash = std::move(*cid);
        } else if (f->number == 2 && f->wire == Wire::bytes && !link.name) {
            link.name = std::string(reinterpret_cast<const char*>(f->bytes.data()), f->bytes.size());
        } else if (f->number == 3 && f->wire == Wire::varint && !link.tsize) {
            link.tsize = f->value;
        } else {
            // Repeats land here as well, because the conditions above require the value to be
            // still unset: a second name reports field 2.
            return std::unexpected(Error(unixfs_error::link_field, {std::to_string(f->number)}));
        }
    }
    if (!hash) return std::unexpected(unixfs_error::link_without_hash);
    link.hash = std::move(*hash);
    return link;
}

}  // namespace

Result<PbNode> decode_dag_pb(ByteView bytes) {
    PbReader r(bytes);
    PbNode node;
    while (!r.done()) {
        auto f = r.next();
        if (!f) return std::unexpected(Error(unixfs_error::bad_node, {}, f.error()));
        if (f->number == 2 && f->wire == Wire::bytes) {
            auto link = decode_link(f->bytes);
            if (!link) return std::unexpected(link.error());
            node.links.push_back(std::move(*link));
        } else if (f->number == 1 && f->wire == Wire::bytes && !node.data) {
            // Copied, because f->bytes is only a view of the input.
            node.data = Bytes(f->bytes.begin(), f->bytes.end());
        } else {
            return std::unexpected(Error(unixfs_error::node_field, {std::to_string(f->number)}));
        }
    }
    return node;
}

}  // namespace p2p::unixfs
