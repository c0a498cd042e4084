/*
 * Moves content between an IPFS node and the rest of the client, in coroutines that report through
 * an EventSender. A fetch opens a reader on the node, read_into pulls its chunks into a part file
 * or a buffer, and ipfs_fetch_task turns to HTTP when the node fails. An add hands the path to the
 * node and turns its import reports into progress events. IpfsContentNode puts these tasks behind
 * the ContentNode interface and gives each task its own copy of the node handle.
 */
#include "client_core/content/ipfs_transfer.hpp"

#include "client_core/async/timeout.hpp"
#include "client_core/content/dial.hpp"
#include "client_core/content/http.hpp"
#include "content/cancel.hpp"
#include "content/files.hpp"
#include "content/progress.hpp"

#include "p2p/node/node.hpp"

#include <space_protocol/utf8.hpp>

namespace client_core::content::ipfs {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Result = std::expected<void, std::string>;

namespace {

constexpr std::string_view timeout_text = "IPFS の取得がタイムアウトしました";

// The node's own wait for a block is a little longer, so that the item limit decides.
constexpr std::chrono::milliseconds block_wait(std::chrono::milliseconds limit) {
    // With a limit of 30 s the node waits 31 s, so with_timeout runs out first and the caller gets
    // timeout_text rather than the node's own error.
    return limit + std::chrono::seconds(1);
}

// Fills the file when there is one, else the buffer. received is left for fetch to report as the
// final total. The limit applies to each chunk, so a long transfer may take far longer than limit
// as long as chunks keep coming.
asio::awaitable<Result> read_into(p2p::node::ContentReader& reader, const std::string& key,
                                  std::optional<detail::PartFile>& file, std::vector<std::uint8_t>& buffer,
                                  std::uint64_t& received, EventSender& events, std::chrono::milliseconds limit) {
    detail::ProgressGate gate;
    gate.begin();
    for (;;) {
        // A cancellation that came between two reads reached no operation (see cancel.hpp).
        if (co_await detail::cancelled()) co_return std::unexpected(std::string("cancelled"));
        // Three layers come back: an empty outer value is a timeout, an inner error is the node's
        // failure, and an empty optional inside that is the end of the content. The tests must
        // keep this order, since each one dereferences the layer tested before it.
        auto item = co_await async::with_timeout(reader.next(), limit);
        if (!item) co_return std::unexpected(std::string(timeout_text));
        if (!*item) co_return std::unexpected(item->error());
        if (!**item) break;
        const auto& chunk = ***item;
        received += chunk.size();
        if (file) {
            if (auto written = file->write(chunk.data(), chunk.size()); !written) co_return written;
        } else {
            // Tested before the insert, so the buffer never grows past in_memory_limit; exactly
            // the limit is still accepted. fetch has already tested the size stated by the reader,
            // while this counts the bytes that arrive.
            if (received > in_memory_limit) co_return std::unexpected(too_large_text());
            buffer.insert(buffer.end(), chunk.begin(), chunk.end());
        }
        if (gate.due()) events.send({ContentEvent::Progress{key, received, std::nullopt}});
    }
    // Finished before fetch moves the file to its destination, so an error here counts as a failed
    // read and nothing is moved.
    if (file) co_return file->finish();
    co_return Result{};
}

}  // namespace

// Sends the success events itself but only returns a failure, so that ipfs_fetch_task can try HTTP
// before anything is reported as failed.
asio::awaitable<Result> fetch(NodeHandle node, std::string key, std::optional<fs::path> dest, EventSender events,
                              std::chrono::milliseconds limit) {
    auto path = p2p::multiformats::IpfsPath::parse(key);
    if (!path) co_return std::unexpected(path.error().message());
    auto opened = co_await async::with_timeout(node->read(std::move(*path), block_wait(limit)), limit);
    if (!opened) co_return std::unexpected(std::string(timeout_text));
    if (!*opened) co_return std::unexpected(opened->error());
    auto reader = std::move(**opened);
    if (!dest && reader->size() > in_memory_limit) co_return std::unexpected(too_large_text());

    std::optional<detail::PartFile> file;
    if (dest) {
        // Created only once the node has opened the content, so a key that cannot be opened
        // creates no part file.
        auto created = detail::PartFile::create(part_path(*dest));
        if (!created) co_return std::unexpected(created.error());
        file.emplace(std::move(*created));
    }
    std::vector<std::uint8_t> buffer;
    std::uint64_t received = 0;
    // A failure takes the ".part" file with it.
    if (auto read = co_await read_into(*reader, key, file, buffer, received, events, limit); !read) co_return read;

    // Bypasses the gate: a transfer shorter than 100 ms still gets one progress event, with the
    // total equal to the bytes received.
    events.send({ContentEvent::Progress{key, received, received}});
    if (dest) {
        auto moved = file->move_to(*dest);
        if (!moved) co_return std::unexpected(moved.error());
        events.send({ContentEvent::Saved{key, std::move(*moved)}});
    } else {
        events.send({ContentEvent::Data{key, std::move(buffer)}});
    }
    co_return Result{};
}

// The last usable component wins: "/a/b/" gives "b", "x/." gives "x", while "/" and "a/.." give
// "file".
std::string display_name(const fs::path& path) {
    // Trailing separators and "." components are skipped; a root, an empty path, "." or a path
    // ending in ".." has no name of its own.
    std::string text;
    for (const auto& part : path) {
        if (part.empty() || part == ".") continue;
        text = part.native();
    }
    if (text.empty() || text == ".." || text == path.root_directory().native()) return "file";
    return space_protocol::utf8::replace_invalid(text);
}

asio::awaitable<Result> add_file(NodeHandle node, fs::path path, EventSender events) {
    const std::string name = display_name(path);
    std::error_code ec;
    // Also stops early on a path whose size cannot be read, before the node is asked to do
    // anything.
    const std::uint64_t size = fs::file_size(path, ec);
    if (ec) co_return std::unexpected(ec.message());

    // Shared, so that copies of the progress callback all use one clock and the rate rule holds
    // across them.
    auto gate = std::make_shared<detail::ProgressGate>();
    gate->begin();
    // Called on the node's worker after every chunk, one call at a time.
    auto progress = [gate, events, size](const p2p::unixfs::ImportProgress& report) {
        if (gate->due()) events.send({ContentEvent::Progress{std::nullopt, report.bytes, report.total.value_or(size)}});
    };
    auto added = co_await node->add_file(path, progress);
    if (!added) co_return std::unexpected(added.error());
    std::string cid = added->root.to_string();
    // Drops the six characters of the prefix, so that the events carry the bare identifier.
    if (cid.starts_with("/ipfs/")) cid.erase(0, 6);
    events.send({ContentEvent::Progress{cid, added->bytes, size}});
    events.send({ContentEvent::Added{cid, name, path, added->bytes}});
    co_return Result{};
}

// Failed is sent only when both ways fail, and it joins both error texts. A cancelled task sends
// no Failed and does not start the HTTP attempt. key and dest are copied into the first attempt
// because the second needs them again.
asio::awaitable<void> ipfs_fetch_task(NodeHandle node, std::string key, std::string http_base,
                                      std::optional<fs::path> dest, EventSender events,
                                      std::chrono::milliseconds limit) {
    co_await detail::report_cancellation_as_error();
    auto through_node = co_await fetch(node, key, dest, events, limit);
    if (through_node || co_await detail::cancelled()) co_return;
    // Takes the shown progress back to zero, since the HTTP attempt does not continue from the
    // bytes the node delivered.
    events.send({ContentEvent::Progress{key, 0, std::nullopt}});
    auto over_http = co_await fetch_http(std::move(http_base), key, std::move(dest), events);
    if (over_http || co_await detail::cancelled()) co_return;
    events.send({ContentEvent::Failed{key, through_node.error() + " / HTTP: " + over_http.error()}});
}

asio::awaitable<void> add_file_task(NodeHandle node, fs::path path, EventSender events) {
    co_await detail::report_cancellation_as_error();
    auto added = co_await add_file(std::move(node), path, events);
    if (added || co_await detail::cancelled()) co_return;
    events.send({ContentEvent::AddFailed{path, "ファイルを追加できません: " + added.error()}});
}

asio::awaitable<void> kubo_connect_task(NodeHandle node, std::vector<std::string> addrs, EventSender events) {
    // Keeps an address that does not parse apart from a dial that failed, so dial_with_retries can
    // tell the two cases from the outcome's kind.
    DialFn dial = [node](const std::string& address) -> asio::awaitable<DialOutcome> {
        auto parsed = p2p::multiformats::Multiaddr::parse(address);
        if (!parsed) co_return DialOutcome{DialOutcome::Kind::invalid_address, ""};
        auto dialled = co_await node->dial(std::move(*parsed));
        if (!dialled) co_return DialOutcome{DialOutcome::Kind::failed, dialled.error()};
        co_return DialOutcome{DialOutcome::Kind::connected, ""};
    };
    co_await dial_with_retries(std::move(addrs), std::move(dial), timer_wait, std::move(events));
}

namespace {

class IpfsContentNode final : public ContentNode {
public:
    explicit IpfsContentNode(NodeHandle node) : node_(std::move(node)) {}

    asio::awaitable<void> fetch(std::string key, std::string http_base, std::optional<fs::path> dest,
                                EventSender events) override {
        // No limit is passed, so the default argument of ipfs_fetch_task's declaration applies.
        return ipfs_fetch_task(node_, std::move(key), std::move(http_base), std::move(dest), std::move(events));
    }
    asio::awaitable<void> add_file(fs::path path, EventSender events) override {
        return add_file_task(node_, std::move(path), std::move(events));
    }
    asio::awaitable<void> connect(std::vector<std::string> addrs, EventSender events) override {
        return kubo_connect_task(node_, std::move(addrs), std::move(events));
    }
    asio::awaitable<void> stop() override { return node_->stop(); }

private:
    NodeHandle node_;
};

}  // namespace

std::shared_ptr<ContentNode> content_node(NodeHandle node) { return std::make_shared<IpfsContentNode>(std::move(node)); }

}  // namespace client_core::content::ipfs
