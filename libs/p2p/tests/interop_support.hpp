#pragma once
// Test support for the interop tests: a started node, files of known bytes, a whole read.

#include "p2p/node/node.hpp"

#include <filesystem>
#include <memory>
#include <string>

namespace p2p::test {

// Throws when the node does not start.
Task<std::shared_ptr<node::Node>> start_node(asio::any_io_executor ex, const std::filesystem::path& repo);
// Reproducible pseudo-random bytes.
Bytes random_bytes(std::size_t n, std::uint32_t seed);
void write_file(const std::filesystem::path& p, const Bytes& data);
Bytes read_file(const std::filesystem::path& p);
// The whole content under `cid`, fetched as needed with `timeout` per block.
Task<TextResult<Bytes>> read_all(node::Node& node, const std::string& cid, std::chrono::milliseconds timeout);

}  // namespace p2p::test
