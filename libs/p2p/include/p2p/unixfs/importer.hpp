#pragma once
// The UnixFS add of the common IPFS daemon's default: fixed-size chunks, dag-pb leaves holding
// UnixFS file data, a balanced tree of at most 174 links per node, sha2-256, CIDv0; a file of one
// chunk is that single leaf. The same bytes give the same CID as there.
//
//   Importer imp(store);
//   imp.write(bytes) ...;               // any pieces; memory stays at one chunk plus the tree's edge
//   auto result = imp.finish();         // the root CID and the content byte count
//
// An Importer is used by one thread at a time and does not own its sink, which must outlive it.
// import_file writes the blocks from a second thread while it reads and hashes the next chunks.

#include "p2p/blockstore/block_source.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace p2p::unixfs {

inline constexpr std::size_t default_chunk_size = 262144;
inline constexpr std::size_t default_max_links = 174;

struct ImportOptions {
    std::size_t chunk_size = default_chunk_size;  // must be at least 1
    std::size_t max_links = default_max_links;    // must be at least 2
};

struct ImportProgress {
    std::uint64_t bytes = 0;                // content bytes stored so far
    std::optional<std::uint64_t> total;     // the file's size when known
};

struct ImportResult {
    multiformats::Cid root;
    std::uint64_t bytes = 0;  // content bytes
    std::string path() const { return "/ipfs/" + root.to_string(); }
};

class Importer {
public:
    explicit Importer(blockstore::BlockSink& sink, ImportOptions options = {});
    Importer(Importer&&) noexcept;
    ~Importer();

    // Stores every complete chunk; the first failure of the sink is returned, and again by finish.
    Result<void> write(ByteView data);
    // The same without a copy: fill a prefix of the space (the rest of the current chunk), then
    // commit how many bytes were filled.
    std::span<std::uint8_t> write_space();
    Result<void> commit(std::size_t filled);
    Result<ImportResult> finish();
    std::uint64_t bytes_stored() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

using ProgressFn = std::function<void(const ImportProgress&)>;

// Reads the file at path in chunk-size pieces and imports it; progress is reported after every chunk.
// Errors are the operating system's texts for opening and reading the file, or the sink's.
Result<ImportResult> import_file(const std::filesystem::path& path, blockstore::BlockSink& sink,
                                     const ImportOptions& options = {}, const ProgressFn& progress = {});

}  // namespace p2p::unixfs
