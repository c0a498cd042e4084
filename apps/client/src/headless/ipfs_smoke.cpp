/*
 * Runs the steps of the smoke test in a fixed order on one embedded node: start, dial, add, fetch,
 * hold. Each step after the start runs only if its environment variable yields usable text. Add
 * and fetch each get a new event queue, give its sending end to the operation and read the
 * receiving end until it closes. The first failure ends the run, and its text becomes the line on
 * standard error.
 */
#include "headless/ipfs_smoke.hpp"

#include "args.hpp"
#include "headless/runtime.hpp"
#include "startup/dirs.hpp"

#include <client_core/content/ipfs.hpp>
#include <client_core/content/ipfs_transfer.hpp>
#include <space_protocol/utf8.hpp>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstdint>

namespace headless {

namespace asio = boost::asio;
namespace content = client_core::content;
namespace ipfs = client_core::content::ipfs;
using space_protocol::Json;
using Result = std::expected<void, std::string>;

namespace {

// Absent or not UTF-8: the step is skipped.
std::optional<std::string> env_text(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !space_protocol::utf8::is_valid(value)) return std::nullopt;
    return std::string(value);
}

// 200000 seconds are slept as 86400, 86400 and 27200; 0 returns at once.
asio::awaitable<void> hold(std::uint64_t seconds) {
    // Slept in slices, since a timer cannot hold the largest values in one go.
    constexpr std::uint64_t slice = 24 * 3600;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (seconds > 0) {
        const std::uint64_t step = std::min(seconds, slice);
        timer.expires_after(std::chrono::seconds(step));
        co_await timer.async_wait(asio::use_awaitable);
        seconds -= step;
    }
}

}  // namespace

std::filesystem::path smoke_repo_dir(const std::optional<std::filesystem::path>& cache_dir) {
    if (!cache_dir) return "./.tevra-client-ipfs";
    return *cache_dir / "ipfs";
}

// Other kinds of event are read and ignored, so the loop continues to the end of the queue even
// after an added line.
asio::awaitable<Result> print_added(content::EventReceiver events) {
    bool added = false;
    while (auto event = co_await events.receive()) {
        if (auto* a = std::get_if<content::ContentEvent::Added>(&event->value)) {
            print_json_line(Json{{"cid", a->cid}, {"event", "added"}, {"size", a->size}});
            added = true;
        }
    }
    // An add that stored the file but named no root has not completed.
    if (!added) co_return std::unexpected("ipfs-smoke: add: the node did not report the added content key");
    co_return Result{};
}

asio::awaitable<Result> ipfs_smoke_inner() {
    auto started = co_await ipfs::start(smoke_repo_dir(startup::cache_dir()));
    if (!started) co_return std::unexpected("ipfs-smoke: " + started.error());
    // The handle stays in this frame to the end, so the node is still held during the final wait.
    ipfs::NodeHandle node = std::move(started->node);
    print_json_line(Json{{"event", "ipfs-ready"}, {"peerId", started->peer_id}});

    // The dial comes before the add and the fetch, so both run after the peer has been connected.
    // An address that does not parse is an error, not a skipped step.
    if (auto addr = env_text("TEVRA_KUBO_ADDR")) {
        auto parsed = p2p::multiformats::Multiaddr::parse(*addr);
        if (!parsed) co_return std::unexpected("ipfs-smoke: invalid TEVRA_KUBO_ADDR: " + parsed.error().message());
        auto dialled = co_await node->dial(std::move(*parsed));
        if (!dialled) co_return std::unexpected("ipfs-smoke: kuboconnect: " + dialled.error());
        print_json_line(Json{{"event", "kubo-connected"}});
    }

    if (auto file = env_text("TEVRA_ADD_FILE")) {
        auto [tx, rx] = client_core::async::make_queue<content::ContentEvent>();
        // The sender is moved, not copied: print_added reads until no sender is left, so one kept
        // here would make it wait forever. Events sent before add_file returns wait in the queue.
        auto added = co_await ipfs::add_file(node, std::filesystem::path(*file), std::move(tx));
        if (!added) co_return std::unexpected("ipfs-smoke: add: " + added.error());
        if (auto printed = co_await print_added(std::move(rx)); !printed) co_return printed;
    }

    if (auto key = env_text("TEVRA_FETCH_CID")) {
        auto [tx, rx] = client_core::async::make_queue<content::ContentEvent>();
        auto fetched = co_await ipfs::fetch(node, *key, std::nullopt, std::move(tx));
        if (!fetched) co_return std::unexpected("ipfs-smoke: fetch: " + fetched.error());
        // Only the number of bytes is printed, not the content. As with the add, the loop ends
        // when the fetch has dropped its sender.
        while (auto event = co_await rx.receive()) {
            if (auto* d = std::get_if<content::ContentEvent::Data>(&event->value))
                print_json_line(Json{{"bytes", d->bytes.size()}, {"cid", d->key}, {"event", "fetched"}});
        }
    }

    // Text that parse_duration rejects skips the wait without an error, while "+90" waits 90
    // seconds. The runtime stops when this coroutine ends, so the wait is what keeps the node
    // reachable for other peers.
    if (auto secs = env_text("TEVRA_HOLD_SECS"))
        if (auto seconds = parse_duration(*secs)) co_await hold(*seconds);
    co_return Result{};
}

// Each error the steps return already starts with "ipfs-smoke: ", so the line names its origin by
// itself.
int ipfs_smoke() { return exit_status(block_on(ipfs_smoke_inner()), ""); }

}  // namespace headless
