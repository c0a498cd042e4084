#pragma once
// The UnixFS Data message carried in a dag-pb node's Data field (proto2, encoded by hand):
//   Type = 1, Data = 2, filesize = 3, blocksizes = 4 (one field per value), hashType = 5,
//   fanout = 6, mode = 7, mtime = 8.

#include "p2p/unixfs/error.hpp"
#include "p2p/multiformats/bytes.hpp"

#include <optional>

namespace p2p::unixfs {

enum class DataType : std::uint8_t {
    raw = 0,
    directory = 1,
    file = 2,
    metadata = 3,
    symlink = 4,
    hamt_shard = 5,
};

struct UnixTime {
    std::int64_t seconds = 0;
    std::optional<std::uint32_t> nanoseconds;
};

struct UnixfsData {
    DataType type = DataType::file;
    std::optional<Bytes> data;
    std::optional<std::uint64_t> filesize;
    std::vector<std::uint64_t> blocksizes;
    std::optional<std::uint64_t> hash_type;
    std::optional<std::uint64_t> fanout;
    std::optional<std::uint32_t> mode;
    std::optional<UnixTime> mtime;
};

Bytes encode_unixfs_data(const UnixfsData& d);
// Accepts blocksizes packed or not; refuses a missing or unknown type.
Result<UnixfsData> decode_unixfs_data(ByteView bytes);

}  // namespace p2p::unixfs
