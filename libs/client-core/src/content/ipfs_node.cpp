#include "client_core/content/actor.hpp"

namespace client_core::content {

// Replaced by the embedded node once its API is in place.
NodeStarter ipfs_node_starter() {
    return [](std::filesystem::path) -> boost::asio::awaitable<std::expected<StartedNode, std::string>> {
        co_return std::unexpected(std::string("embedded IPFS node not available"));
    };
}

}  // namespace client_core::content
