#pragma once
// The embedded IPFS node of the content service.
//
//   auto started = co_await ipfs::start(cache_dir / "ipfs");
//   if (!started) report("IPFS を開始できません: " + started.error());
//   NodeHandle node = started->node;   // copies share the one node
//
// The node only dials out and takes a fresh identity at every start; its blocks stay in the
// repository directory across runs.

#include "p2p/node/node.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace client_core::content::ipfs {

// A copyable reference to the running node: every copy refers to the same node, and its
// operations may be awaited from several tasks at once.
using NodeHandle = std::shared_ptr<p2p::node::Node>;

struct Started {
    NodeHandle node;
    std::string peer_id;  // base58btc
};

// Creates the repository directory (with missing parents), starts the node on the calling
// coroutine's executor and reads its identity. The error is the display text of the failed step.
boost::asio::awaitable<std::expected<Started, std::string>> start(std::filesystem::path path);

}  // namespace client_core::content::ipfs
