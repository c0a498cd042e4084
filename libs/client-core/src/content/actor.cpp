#include "client_core/content/actor.hpp"

#include "client_core/async/task_set.hpp"
#include "client_core/content/http.hpp"
#include "client_core/content/key.hpp"
#include "content/cancel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <map>
#include <set>
#include <unordered_map>

namespace client_core::content {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;

// Parameters are taken by value because the coroutine outlives the call that creates it. A failure
// is reported only when the task was not cancelled.
asio::awaitable<void> http_fetch_task(std::string http_base, std::string key, std::optional<fs::path> dest,
                                      EventSender events) {
    co_await detail::report_cancellation_as_error();
    auto fetched = co_await fetch_http(std::move(http_base), key, std::move(dest), events);
    if (!fetched && !co_await detail::cancelled()) events.send({ContentEvent::Failed{key, fetched.error()}});
}

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Two fetches to one destination run one after the other: the later one waits for the earlier
// one to end. Destinations compare by their normalised absolute ".part" path.
fs::path destination_slot(const fs::path& part) {
    // With working directory /w, `dl/./a.part` and `dl/a.part` both become `/w/dl/a.part`. The
    // comparison is by text alone, so links are not followed; if `absolute` fails, the path is
    // normalised as given.
    std::error_code ec;
    fs::path absolute = fs::absolute(part, ec);
    return (ec ? part : absolute).lexically_normal();
}

class Actor {
public:
    Actor(std::string http_base, CommandReceiver commands, EventSender events, async::WatchReceiver<bool> shutdown,
          asio::any_io_executor workers, NodeStarter start_node)
        : http_base_(std::move(http_base)),
          commands_(std::move(commands)),
          events_(std::move(events)),
          shutdown_(std::move(shutdown)),
          workers_(workers),
          start_node_(std::move(start_node)),
          tasks_(workers) {}

    asio::awaitable<void> run() {
        for (;;) {
            const bool go_on = co_await next_pass();
            if (!go_on) break;
        }
        co_await stop();
    }

private:
    // Completes when the watch, the command queue or (while tasks are unhandled) the task set is
    // ready; true when the watch was first.
    asio::awaitable<bool> wait_all_sources() {
        // `||` finishes with the first operation and cancels the others. The tuple form turns an
        // error into a result, so a wait that fails also ends the group.
        auto ready =
            co_await (shutdown_.async_changed(use_tuple) || commands_.async_wait(use_tuple) || tasks_.async_wait(use_tuple));
        co_return ready.index() == 0;
    }
    asio::awaitable<bool> wait_watch_or_commands() {
        auto ready = co_await (shutdown_.async_changed(use_tuple) || commands_.async_wait(use_tuple));
        co_return ready.index() == 0;
    }

    // Waits for one source and handles it; false once the actor is to stop.
    asio::awaitable<bool> next_pass() {
        bool watch_ready = false;
        if (unhandled_tasks_ > 0) watch_ready = co_await wait_all_sources();
        else watch_ready = co_await wait_watch_or_commands();
        // Fixed order: the shutdown flag, then commands, then task ends.
        if (watch_ready || shutdown_.value()) co_return false;
        // A task's end is handled only when no command is queued. The closed check comes after the
        // receive, so commands sent before the queue closed are still handled.
        if (auto command = commands_.try_receive()) co_return co_await handle(std::move(*command));
        if (commands_.is_closed()) co_return false;
        if (auto ended = tasks_.try_next_end()) {
            --unhandled_tasks_;
            handle_end(*ended);
        }
        co_return true;
    }

    asio::awaitable<bool> handle(ContentCommand command) {
        if (std::holds_alternative<ContentCommand::Shutdown>(command.value)) co_return false;
        if (auto* start = std::get_if<ContentCommand::StartIpfs>(&command.value)) {
            // A second start is ignored without an event; after a failed one `node_` is still
            // null, so another attempt is possible.
            if (node_) co_return true;
            auto started = co_await start_node_(std::move(start->path));
            if (started) {
                node_ = std::move(started->node);
                events_.send({ContentEvent::IpfsStarted{std::move(started->peer_id)}});
            } else {
                events_.send({ContentEvent::Failed{std::nullopt, "IPFS を開始できません: " + started.error()}});
            }
            // Starting the node holds up this loop, so the shutdown flag may have changed
            // meanwhile.
            co_return !shutdown_.value();
        }
        if (auto* connect = std::get_if<ContentCommand::Connect>(&command.value)) {
            if (node_) spawn(node_->connect(std::move(connect->addrs), events_));
            co_return true;
        }
        if (auto* add = std::get_if<ContentCommand::AddFile>(&command.value)) {
            if (!node_) events_.send({ContentEvent::AddFailed{add->path, "IPFS の準備ができていません"}});
            else spawn(node_->add_file(std::move(add->path), events_));
            co_return true;
        }
        if (auto* base = std::get_if<ContentCommand::SetHttpBase>(&command.value)) {
            // Each transfer got its own copy of the base when it started.
            http_base_ = std::move(base->base);
            co_return true;
        }
        auto& fetch = std::get<ContentCommand::Fetch>(command.value);
        if (!is_content_key(fetch.key)) {
            events_.send({ContentEvent::Failed{fetch.key, "取得できません: " + std::string(invalid_key_text)}});
            co_return true;
        }
        if (fetch.dest) {
            // A slot stays busy until `handle_end` has run, even if its task has already finished,
            // so a new fetch cannot overtake the cleanup.
            const fs::path slot = destination_slot(part_path(*fetch.dest));
            if (busy_slots_.contains(slot)) {
                waiting_[slot].push_back(std::move(fetch));
                co_return true;
            }
        }
        start_fetch(std::move(fetch));
        co_return true;
    }

    void start_fetch(ContentCommand::Fetch fetch) {
        std::optional<fs::path> slot;
        if (fetch.dest) slot = destination_slot(part_path(*fetch.dest));
        const auto id = node_ ? spawn(node_->fetch(std::move(fetch.key), http_base_, std::move(fetch.dest), events_))
                              : spawn(http_fetch_task(http_base_, std::move(fetch.key), std::move(fetch.dest), events_));
        if (slot) {
            busy_slots_.insert(*slot);
            slots_.emplace(id, std::move(*slot));
        }
    }

    async::TaskSet::Id spawn(asio::awaitable<void> body) {
        // Counted until the end is handled, unlike `running()`, which drops as soon as the task
        // ends.
        ++unhandled_tasks_;
        return tasks_.spawn(std::move(body));
    }

    // A transfer takes its own ".part" file with it when it ends, however it ends; the actor never
    // deletes by name, since the name may be a file of the user's that the transfer stepped around.
    void handle_end(async::TaskSet::Id id) {
        auto found = slots_.find(id);
        if (found == slots_.end()) return;
        const fs::path slot = std::move(found->second);
        slots_.erase(found);
        busy_slots_.erase(slot);
        auto queued = waiting_.find(slot);
        if (queued == waiting_.end()) return;
        ContentCommand::Fetch next = std::move(queued->second.front());
        queued->second.pop_front();
        if (queued->second.empty()) waiting_.erase(queued);
        start_fetch(std::move(next));
    }

    asio::awaitable<void> stop() {
        tasks_.cancel_all();
        for (;;) {
            const auto ended = co_await tasks_.next_end();
            if (!ended) break;
        }
        slots_.clear();
        waiting_.clear();
        if (node_) co_await node_->stop();
        node_.reset();
    }

    std::string http_base_;
    CommandReceiver commands_;
    EventSender events_;
    async::WatchReceiver<bool> shutdown_;
    asio::any_io_executor workers_;
    NodeStarter start_node_;
    async::TaskSet tasks_;
    // Spawned tasks whose end has not been handled yet.
    std::size_t unhandled_tasks_ = 0;
    std::shared_ptr<ContentNode> node_;
    // The destination slot of each fetch task with a destination whose end is not handled yet.
    std::unordered_map<async::TaskSet::Id, fs::path> slots_;
    std::set<fs::path> busy_slots_;
    // A key exists only while its slot is busy and its queue is not empty, so `handle_end` can
    // take the front unchecked.
    std::map<fs::path, std::deque<ContentCommand::Fetch>> waiting_;
};

}  // namespace

asio::awaitable<void> run_actor(std::string http_base, CommandReceiver commands, EventSender events,
                                async::WatchReceiver<bool> shutdown, asio::any_io_executor workers,
                                NodeStarter start_node) {
    auto actor = std::make_unique<Actor>(std::move(http_base), std::move(commands), std::move(events),
                                         std::move(shutdown), workers, std::move(start_node));
    co_await actor->run();
}

}  // namespace client_core::content
