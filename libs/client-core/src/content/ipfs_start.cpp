#include "client_core/content/ipfs.hpp"

#include <boost/asio/this_coro.hpp>

namespace client_core::content::ipfs {

boost::asio::awaitable<std::expected<Started, std::string>> start(std::filesystem::path path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) co_return std::unexpected(ec.message());
    p2p::node::Options options;
    options.repo = path;
    auto ex = co_await boost::asio::this_coro::executor;
    auto node = co_await p2p::node::Node::start(ex, std::move(options));
    if (!node) co_return std::unexpected(node.error());
    // A running node always knows its own identity: it is made before the node starts.
    std::string peer_id = (*node)->peer_id().to_string();
    co_return Started{std::move(*node), std::move(peer_id)};
}

}  // namespace client_core::content::ipfs
