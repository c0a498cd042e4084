/*
 * Drives a real IPFS node in a temporary repository through adding files, fetching them back, and
 * falling back to HTTP when the blocks cannot be had. with_node starts the node, hands it and an
 * event sender to the test's coroutine, stops it, and only then collects the events, so the checks
 * run after the node has stopped. The repository directory outlives each node, which lets one test
 * add with a first node and fetch with a second. IpfsWithMedia adds the HTTP server that the
 * fallback asks.
 */
#include "client_core/async/task_set.hpp"
#include "client_core/content/http.hpp"
#include "client_core/content/ipfs_transfer.hpp"
#include "content_fixture.hpp"

#include "p2p/node/node.hpp"
#include "p2p/unixfs/dag_pb.hpp"
#include "p2p/unixfs/data.hpp"

using namespace content_test;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace async = client_core::async;
namespace ipfs = client_core::content::ipfs;

namespace {

// Tests check `failure` first: if the node did not start, the body never ran and `events` is empty
// for that reason alone.
struct Run {
    std::vector<ContentEvent> events;
    std::string failure;  // the node's start failure, if any
};

// Starts a real node in `repo`, runs `body` with it, then stops it.
Run with_node(const fs::path& repo,
              std::function<asio::awaitable<void>(ipfs::NodeHandle, client_core::content::EventSender)> body) {
    auto [tx, rx] = async::make_queue<ContentEvent>();
    Run out;
    // A coroutine lambda reads its captures through the closure object, so the closure must
    // outlive the coroutine. It does: it is a temporary of this statement, and run blocks until
    // the coroutine has ended.
    run([&, tx = std::move(tx)]() mutable -> asio::awaitable<void> {
        // Built apart: g++ 12 mishandles an aggregate temporary inside a co_await expression.
        p2p::node::Options options;
        options.repo = repo;
        auto executor = co_await asio::this_coro::executor;
        auto node = co_await p2p::node::Node::start(executor, std::move(options));
        if (!node) {
            out.failure = node.error();
            co_return;
        }
        co_await body(*node, std::move(tx));
        // Awaited inside the coroutine because run returns only when its runtime is out of work;
        // the runtime is gone by the time the events are drained.
        co_await (*node)->stop();
    }());
    out.events = drain(rx);
    return out;
}

class IpfsTransfer : public ::testing::Test {
protected:
    TempDir dir;
    fs::path repo = dir / "repo";
};

// The media endpoint serves key_a only.
class IpfsWithMedia : public IpfsTransfer {
protected:
    fs::path media() {
        fs::create_directories(dir / "media");
        write_file(dir / "media" / key_a, "from http");
        return dir / "media";
    }
    // The initialiser calls media(), so the file exists before the server process starts. This
    // relies on `dir`, which is ready by then as a member of the base class.
    MediaServer server{media(), "normal"};
};

// Throws if the event holds another kind, which fails the test. The reference points into `event`,
// so it must not outlive it.
template <class T>
const T& as(const ContentEvent& event) {
    return std::get<T>(event.value);
}

}  // namespace

TEST(DisplayName, LastOrdinaryComponent) {
    // A slash or "." at the end is passed over, so "a/b/." gives "b". A ".." is not resolved:
    // "a/.." gives "file", not "a". Bytes that are not UTF-8 are replaced: FF FE gives two U+FFFD,
    // while E5 86, the start of one three-byte character, gives one.
    const std::vector<std::pair<fs::path, std::string>> cases = {
        {"a/b/photo.png", "photo.png"}, {"a/b/", "b"},       {"a/b/.", "b"},   {"/", "file"},
        {"", "file"},                   {".", "file"},       {"a/..", "file"}, {"写真.jpg", "写真.jpg"},
        {"bad\xff\xfename", "bad\xEF\xBF\xBD\xEF\xBF\xBDname"}, {"cut\xe5\x86", "cut\xEF\xBF\xBD"},
        // Each maximal ill-formed subpart is one U+FFFD: an overlong pair is two.
        {"over\xc0\xaflong", "over\xEF\xBF\xBD\xEF\xBF\xBDlong"},
    };
    for (const auto& [path, name] : cases) EXPECT_EQ(ipfs::display_name(path), name) << path;
}

TEST_F(IpfsTransfer, AddThenFetchFromTheRepository) {
    write_file(dir / "photo.png", std::string(600 * 1024, 'p'));
    write_file(dir / "empty", "");
    const std::uint64_t size = 600 * 1024;
    std::string key;
    auto added = with_node(repo, [&](ipfs::NodeHandle node, auto events) -> asio::awaitable<void> {
        co_await ipfs::add_file_task(node, dir / "photo.png", events);
        co_await ipfs::add_file_task(node, dir / "empty", events);
        co_await ipfs::add_file_task(node, dir / "missing.png", events);
    });
    ASSERT_EQ(added.failure, "");
    // Keyless periodic progress may come first when the add takes over 100 ms.
    std::vector<ContentEvent> events;
    // Only photo.png is large enough to be reported midway, so a keyless event must carry its size
    // as the total. What remains is fixed: two events for each added file and one for the missing
    // file, five in all.
    for (auto& e : added.events) {
        auto* p = std::get_if<ContentEvent::Progress>(&e.value);
        if (p && !p->key) EXPECT_EQ(p->total, size);
        else events.push_back(e);
    }
    ASSERT_EQ(events.size(), 5u);
    // The key is not known before the add, so it is taken from the first event and then expected
    // in the others.
    key = *as<ContentEvent::Progress>(events[0]).key;
    EXPECT_TRUE(key.starts_with("Qm")) << key;
    EXPECT_EQ(events[0], (ContentEvent{ContentEvent::Progress{key, size, size}}));
    EXPECT_EQ(events[1], (ContentEvent{ContentEvent::Added{key, "photo.png", dir / "photo.png", size}}));
    const std::string empty_key = *as<ContentEvent::Progress>(events[2]).key;
    EXPECT_EQ(events[2], (ContentEvent{ContentEvent::Progress{empty_key, 0, 0}}));
    EXPECT_EQ(events[3], (ContentEvent{ContentEvent::Added{empty_key, "empty", dir / "empty", 0}}));
    EXPECT_EQ(events[4], (ContentEvent{ContentEvent::AddFailed{
                             dir / "missing.png", "ファイルを追加できません: No such file or directory"}}));

    // The blocks stay in the repository for the next run. A file of the user's at the ".part" name
    // is stepped around.
    fs::create_directories(dir / "out");
    write_file(dir / "out" / "copy.png.part", "mine");
    // A second node on the same repository; what it fetches was stored by the first.
    auto fetched = with_node(repo, [&](ipfs::NodeHandle node, auto events) -> asio::awaitable<void> {
        auto saved = co_await ipfs::fetch(node, key, dir / "out" / "copy.png", events);
        EXPECT_TRUE(saved) << saved.error();
        auto data = co_await ipfs::fetch(node, empty_key, std::nullopt, events);
        EXPECT_TRUE(data) << data.error();
    });
    ASSERT_EQ(fetched.failure, "");
    EXPECT_EQ(read_file(dir / "out" / "copy.png"), read_file(dir / "photo.png"));
    // The user's ".part" file is still there and nothing else is, so the transfer's own temporary
    // file has been removed.
    EXPECT_EQ(listing(dir / "out"), (std::vector<std::string>{"copy.png", "copy.png.part"}));
    EXPECT_EQ(read_file(dir / "out" / "copy.png.part"), "mine");
    ASSERT_GE(fetched.events.size(), 4u);
    // Counted from the end, because periodic progress may come first. Here the full Progress
    // precedes Saved or Data, whereas fetch_http sends it after them.
    const auto n = fetched.events.size();
    EXPECT_EQ(fetched.events[n - 4], (ContentEvent{ContentEvent::Progress{key, size, size}}));
    EXPECT_EQ(fetched.events[n - 3], (ContentEvent{ContentEvent::Saved{key, dir / "out" / "copy.png"}}));
    EXPECT_EQ(fetched.events[n - 2], (ContentEvent{ContentEvent::Progress{empty_key, 0, 0}}));
    EXPECT_EQ(fetched.events[n - 1], (ContentEvent{ContentEvent::Data{empty_key, {}}}));
}

// A file of 257 equal 256 KiB chunks needs one stored chunk; it is larger than any picture, so
// a fetch into memory refuses it: at once when the root records its size, else once the bytes
// pass the limit. Nothing is sent.
TEST_F(IpfsTransfer, FetchIntoMemoryStopsAtThePictureLimit) {
    namespace unixfs = p2p::unixfs;
    using p2p::multiformats::Cid;
    using p2p::multiformats::Codec;
    using p2p::multiformats::Multihash;
    // 64 MiB / 256 KiB + 1 = 257 chunks, which is one whole chunk over the limit.
    constexpr std::uint64_t chunk = 256 * 1024, chunks = client_core::content::in_memory_limit / chunk + 1;
    const std::string text = "content is larger than 64 MiB, too large to fetch into memory";
    std::vector<std::string> errors;
    auto run = with_node(repo, [&](ipfs::NodeHandle node, auto events) -> asio::awaitable<void> {
        const p2p::Bytes leaf(chunk, 'c');
        const Cid leaf_cid = Cid::v1(Codec::raw, Multihash::sha2_256(leaf));
        EXPECT_TRUE(co_await node->put_block(leaf_cid, leaf));
        // Without `filesize` the root does not state the total, so the second round must be
        // refused by counting. Both rounds link the same leaf 257 times.
        for (bool records_size : {true, false}) {
            unixfs::UnixfsData d;
            if (records_size) d.filesize = chunks * chunk;
            d.blocksizes.assign(chunks, chunk);
            const p2p::Bytes root = unixfs::encode_dag_pb(
                {std::vector<unixfs::PbLink>(chunks, unixfs::PbLink{leaf_cid, std::string(), chunk}),
                 unixfs::encode_unixfs_data(d)});
            const Cid root_cid = Cid::v1(Codec::dag_pb, Multihash::sha2_256(root));
            EXPECT_TRUE(co_await node->put_block(root_cid, root));
            auto fetched = co_await ipfs::fetch(node, root_cid.to_string(), std::nullopt, events);
            // An unexpected success is recorded as "fetched", so it shows up in the comparison
            // below instead of being lost.
            errors.push_back(fetched ? std::string("fetched") : fetched.error());
        }
    });
    ASSERT_EQ(run.failure, "");
    EXPECT_EQ(errors, (std::vector<std::string>{text, text}));
    for (const auto& e : run.events) EXPECT_FALSE(std::holds_alternative<ContentEvent::Data>(e.value));
}

TEST_F(IpfsWithMedia, FallsBackToHttpOnce) {
    ASSERT_TRUE(server.ok());
    auto run = with_node(repo, [&](ipfs::NodeHandle node, auto events) -> asio::awaitable<void> {
        // Nobody holds these blocks: the first item never comes.
        co_await ipfs::ipfs_fetch_task(node, key_a, server.http_base(), dir / "a.txt", events, 300ms);
        co_await ipfs::ipfs_fetch_task(node, key_b, server.http_base(), dir / "b.txt", events, 300ms);
        co_await ipfs::ipfs_fetch_task(node, "", server.http_base(), std::nullopt, events, 300ms);
    });
    ASSERT_EQ(run.failure, "");
    // Three events for key_a (start, Saved, final Progress) and two each for key_b and the empty
    // key (start, Failed). The start is a Progress of 0 without a total.
    ASSERT_EQ(run.events.size(), 7u);
    EXPECT_EQ(run.events[0], (ContentEvent{ContentEvent::Progress{key_a, 0, std::nullopt}}));
    EXPECT_EQ(run.events[1], (ContentEvent{ContentEvent::Saved{key_a, dir / "a.txt"}}));
    EXPECT_EQ(run.events[2], (ContentEvent{ContentEvent::Progress{key_a, 9, 9}}));
    EXPECT_EQ(read_file(dir / "a.txt"), "from http");
    EXPECT_EQ(run.events[3], (ContentEvent{ContentEvent::Progress{key_b, 0, std::nullopt}}));
    // A single Failed event carries both reasons, the IPFS one first and the HTTP one after the
    // slash.
    EXPECT_EQ(run.events[4], (ContentEvent{ContentEvent::Failed{
                                 key_b, "IPFS の取得がタイムアウトしました / HTTP: 取得できません: HTTP 404 Not Found"}}));
    EXPECT_EQ(run.events[5], (ContentEvent{ContentEvent::Progress{"", 0, std::nullopt}}));
    const auto& failed = as<ContentEvent::Failed>(run.events[6]);
    EXPECT_EQ(failed.key, "");
    // Only the HTTP half is compared; the wording of the IPFS half for an empty key is left open.
    EXPECT_TRUE(failed.error.ends_with(" / HTTP: 取得できません: 不正なコンテンツキーです")) << failed.error;
    for (const auto& name : listing(dir.path())) EXPECT_FALSE(name.ends_with(".part")) << name;
    EXPECT_FALSE(fs::exists(dir / "b.txt"));
}

TEST_F(IpfsWithMedia, CancelledFetchFallsBackToNothing) {
    ASSERT_TRUE(server.ok());
    auto run = with_node(repo, [&](ipfs::NodeHandle node, auto events) -> asio::awaitable<void> {
        async::TaskSet tasks(co_await asio::this_coro::executor);
        // No wait is passed, so the default applies; it must be longer than the 200 ms pause for
        // the cancel to arrive while the task is still waiting on IPFS.
        const auto id = tasks.spawn(ipfs::ipfs_fetch_task(node, key_a, server.http_base(), dir / "a.txt", events));
        asio::steady_timer pause(co_await asio::this_coro::executor, 200ms);
        co_await pause.async_wait(asio::use_awaitable);
        tasks.cancel(id);
        // Waits until the cancelled task has really ended, so that it is not still using the node
        // when with_node stops it.
        co_await tasks.next_end();
    });
    ASSERT_EQ(run.failure, "");
    // The server does hold key_a, so a fallback would have left events and a file. A cancel must
    // cause neither a fallback nor a Failed event.
    EXPECT_TRUE(run.events.empty());
    EXPECT_FALSE(fs::exists(dir / "a.txt"));
}
