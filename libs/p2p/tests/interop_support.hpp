#pragma once
// Test support for the interop tests: a started node, files of known bytes, whole reads on both
// sides.

#include "p2p/node/node.hpp"

#include <test_support/js_peer.hpp>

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
// Two readers of `cid` at once (they share the wants for every block) each get `content` whole.
Task<void> expect_two_readers_get(node::Node& node, const std::string& cid, const Bytes& content);
// The JS peer fetches `cid` into `out` (from the peers it is connected to), and gets `content`.
void expect_js_fetches(test_support::JsPeer& js, const std::string& cid, const std::filesystem::path& out,
                       const Bytes& content);

}  // namespace p2p::test
