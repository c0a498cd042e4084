#pragma once
// dag-pb nodes, encoded by hand in the canonical form that decides their CIDs:
//   PBNode { repeated PBLink Links = 2; optional bytes Data = 1; }  -- links first, then data
//   PBLink { optional bytes Hash = 1; optional string Name = 2; optional uint64 Tsize = 3; }
// The decoder takes any valid node (fields in any order, unknown fields refused as the format says).

#include "p2p/unixfs/error.hpp"
#include "p2p/multiformats/cid.hpp"

#include <optional>

namespace p2p::unixfs {

struct PbLink {
    multiformats::Cid hash;
    std::optional<std::string> name;   // the importer writes "" for file chunks
    std::optional<std::uint64_t> tsize;
};

struct PbNode {
    std::vector<PbLink> links;
    std::optional<Bytes> data;
};

Bytes encode_dag_pb(const PbNode& node);
Result<PbNode> decode_dag_pb(ByteView bytes);

}  // namespace p2p::unixfs
