#include "client_core/content/actor.hpp"
#include "client_core/content/ipfs.hpp"
#include "client_core/content/ipfs_transfer.hpp"

#include <p2p/async/run_on.hpp>

namespace client_core::content {

namespace asio = boost::asio;

NodeStarter ipfs_node_starter(asio::any_io_executor workers) {
    return [workers](std::filesystem::path path) -> asio::awaitable<std::expected<StartedNode, std::string>> {
        // Started from the workers rather than the actor's strand, so that the node's own work
        // spreads over both workers.
        auto started = co_await p2p::async::run_on(workers, ipfs::start(std::move(path)));
        if (!started) co_return std::unexpected(started.error());
        co_return StartedNode{ipfs::content_node(std::move(started->node)), std::move(started->peer_id)};
    };
}

}  // namespace client_core::content
