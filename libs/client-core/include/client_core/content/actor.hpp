#pragma once
// The content actor: the one long-running coroutine of the content thread. It owns the embedded
// node once started, turns each command into an answer or a transfer task, runs the fetches to one
// destination one after the other, and on stop cancels and drains the tasks (each takes its own
// ".part" file with it) and only then stops the node.

#include "client_core/async/watch.hpp"
#include "client_core/content/service.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace client_core::content {

// The transfers the actor runs through a started node. Each call is one task's whole body; the
// node lives as long as the last task that holds it.
class ContentNode {
public:
    virtual ~ContentNode() = default;
    // Fetch through the node, falling back to HTTP.
    virtual boost::asio::awaitable<void> fetch(std::string key, std::string http_base,
                                               std::optional<std::filesystem::path> dest, EventSender events) = 0;
    virtual boost::asio::awaitable<void> add_file(std::filesystem::path path, EventSender events) = 0;
    virtual boost::asio::awaitable<void> connect(std::vector<std::string> addrs, EventSender events) = 0;
    // The node's orderly exit; called once, after every task has ended.
    virtual boost::asio::awaitable<void> stop() = 0;
};

struct StartedNode {
    std::shared_ptr<ContentNode> node;
    std::string peer_id;
};

// Starts a node in the given repository directory, or gives the start's error text.
using NodeStarter =
    std::function<boost::asio::awaitable<std::expected<StartedNode, std::string>>(std::filesystem::path)>;

// The embedded IPFS node, run on `workers`.
NodeStarter ipfs_node_starter(boost::asio::any_io_executor workers);

// The fetch task while no node runs: `fetch_http`, and `Failed` with its error text.
boost::asio::awaitable<void> http_fetch_task(std::string http_base, std::string key,
                                             std::optional<std::filesystem::path> dest, EventSender events);

// Runs until a change (or the end) of `shutdown`, a `Shutdown` command or the end of the command
// queue. `http_base` serves downloads until a `SetHttpBase` command. Must run on a strand;
// transfer tasks run on `workers`, each on a strand of its own.
boost::asio::awaitable<void> run_actor(std::string http_base, CommandReceiver commands, EventSender events,
                                       async::WatchReceiver<bool> shutdown, boost::asio::any_io_executor workers,
                                       NodeStarter start_node);

}  // namespace client_core::content
