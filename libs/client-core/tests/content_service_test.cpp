/*
 * Drives ContentService through its public calls and compares the exact events that come back.
 * Requests go in from the test thread, the work runs on a background thread, and results show up
 * as queued events taken by poll or as files in a TempDir. Nothing is therefore ready when a
 * request returns, and the tests wait with poll_until, eventually or a sleep before they compare.
 * HTTP cases use servers on the loopback interface, and the IPFS case starts a node inside the
 * service.
 */
#include "client_core/content/service.hpp"
#include "content_fixture.hpp"

#include <chrono>

using namespace content_test;
using namespace std::chrono_literals;
using client_core::content::ContentService;

namespace {

// Polls until `count` events have come or `patience` has passed.
std::vector<ContentEvent> poll_until(ContentService& service, std::size_t count, std::chrono::milliseconds patience = 5s) {
    std::vector<ContentEvent> all;
    const auto deadline = std::chrono::steady_clock::now() + patience;
    // The count is checked between batches, so the result can hold more than `count` events, and
    // after a timeout fewer. Callers compare the size or the whole list to catch both.
    while (all.size() < count && std::chrono::steady_clock::now() < deadline) {
        auto batch = service.poll();
        all.insert(all.end(), std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
        // Sleeps only when the queue was empty: a full batch of 256 may have more waiting behind
        // it.
        if (batch.empty()) std::this_thread::sleep_for(2ms);
    }
    return all;
}

// A "media" folder in `dir` holding `bytes` under the name `key`.
fs::path media_with(const TempDir& dir, const std::string& key, const std::string& bytes) {
    fs::create_directories(dir / "media");
    write_file(dir / "media" / key, bytes);
    return dir / "media";
}

std::vector<std::string> thread_names() {
    std::vector<std::string> names;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::string name;
        try {
            name = read_file(task.path() / "comm");
        } catch (const std::exception&) {
            continue;  // the thread ended after the listing
        }
        // The kernel ends comm with a newline, which would defeat an exact comparison of names.
        if (!name.empty() && name.back() == '\n') name.pop_back();
        names.push_back(name);
    }
    return names;
}

}  // namespace

TEST(ContentService, PollTakesAtMost256InOrder) {
    // No server is needed: without a started node each add_file fails, and the malformed key is
    // refused before any download.
    auto service = ContentService::spawn("http://127.0.0.1:1");
    EXPECT_TRUE(service.poll().empty());

    for (int i = 0; i < 300; ++i) service.add_file("file-" + std::to_string(i));
    service.fetch("not a key");
    // The actor answers each of these at once; give it time to queue all 301 answers.
    std::this_thread::sleep_for(500ms);
    auto first = service.poll();
    auto second = service.poll();
    auto third = service.poll();
    ASSERT_EQ(first.size(), 256u);
    // 300 failed adds and one failed fetch make 301 events; 301 - 256 leaves 45.
    ASSERT_EQ(second.size(), 45u);
    EXPECT_TRUE(third.empty());
    for (std::size_t i = 0; i < 300; ++i) {
        // Event 256 is second[0] and event 299 is second[43], which leaves second[44] for the bad
        // key.
        const auto& event = i < 256 ? first[i] : second[i - 256];
        EXPECT_EQ(event, (ContentEvent{ContentEvent::AddFailed{"file-" + std::to_string(i), "IPFS の準備ができていません"}}));
    }
    EXPECT_EQ(second.back(), (ContentEvent{ContentEvent::Failed{"not a key", "取得できません: 不正なコンテンツキーです"}}));
}

TEST(ContentService, ThreadNameIsCutToTheOsLimit) {
    auto service = ContentService::spawn("http://127.0.0.1:1");
    auto names = thread_names();
    ASSERT_TRUE(eventually([&] {
        names = thread_names();
        // Linux keeps 15 characters of a thread name, and this is exactly 15. Other tests'
        // detached service threads may still be alive, so more than one match is accepted.
        return std::count(names.begin(), names.end(), "tevra-client-co") >= 1;
    }));
}

TEST(ContentService, FetchAndFetchToOfOneKeyAreTwoTransfers) {
    TempDir dir;
    MediaServer server(media_with(dir, key_a, "picture bytes"), "normal");
    ASSERT_TRUE(server.ok());
    auto service = ContentService::spawn(server.http_base() + "/");
    service.fetch(key_a);
    service.fetch_to(key_a, dir / "out" / "a.png");
    service.fetch_to(key_b, dir / "out" / "b.png");  // not served
    // Five events: a Progress and a Data for the fetch, a Progress and a Saved for the first
    // fetch_to, and a Failed for the second. The transfers overlap, so the checks count events and
    // ignore their order.
    auto events = poll_until(service, 5);
    ASSERT_EQ(events.size(), 5u);
    const std::vector<std::uint8_t> bytes{'p', 'i', 'c', 't', 'u', 'r', 'e', ' ', 'b', 'y', 't', 'e', 's'};
    for (const ContentEvent& expected : std::vector<ContentEvent>{
             {ContentEvent::Data{key_a, bytes}},
             {ContentEvent::Saved{key_a, dir / "out" / "a.png"}},
             {ContentEvent::Failed{key_b, "取得できません: HTTP 404 Not Found"}},
         })
        EXPECT_EQ(std::count(events.begin(), events.end(), expected), 1);
    // "picture bytes" is 13 bytes long. Two equal events show that the requests for the same key
    // were not merged into one transfer.
    EXPECT_EQ(std::count(events.begin(), events.end(), ContentEvent{ContentEvent::Progress{key_a, 13, 13}}), 2);
    // The failed download must leave neither b.png nor a part file behind.
    EXPECT_EQ(listing(dir / "out"), std::vector<std::string>{"a.png"});
}

TEST(ContentService, DownloadsFollowTheLatestHttpBase) {
    TempDir dir;
    MediaServer server(media_with(dir, key_a, "moved"), "normal");
    ASSERT_TRUE(server.ok());
    auto service = ContentService::spawn("http://127.0.0.1:1");
    service.fetch(key_a);
    EXPECT_EQ(poll_until(service, 1),
              (std::vector<ContentEvent>{{ContentEvent::Failed{key_a, "取得できません: Connection refused"}}}));

    service.set_http_base(server.http_base());
    service.fetch(key_a);
    const std::vector<std::uint8_t> bytes{'m', 'o', 'v', 'e', 'd'};
    // Over HTTP the Data event comes ahead of the final Progress; the embedded node's fetch in the
    // last test gives them the other way round.
    EXPECT_EQ(poll_until(service, 2),
              (std::vector<ContentEvent>{{ContentEvent::Data{key_a, bytes}}, {ContentEvent::Progress{key_a, 5, 5}}}));
}

TEST(ContentService, ReleaseWithTransfersInFlightDeletesPartFiles) {
    TempDir dir;
    StallServer server;
    {
        auto service = ContentService::spawn(server.http_base());
        service.fetch_to(key_a, dir / "out" / "a.bin");
        service.fetch_to(key_b, dir / "out" / "b.bin");
        // Both part files must exist before the service is destroyed at the end of this block.
        // Otherwise the empty listing below could hold without anything having been deleted.
        ASSERT_TRUE(eventually([&] { return fs::exists(dir / "out" / "a.bin.part") && fs::exists(dir / "out" / "b.bin.part"); }));
    }
    // The thread is detached; it cleans up on its own.
    EXPECT_TRUE(eventually([&] { return listing(dir / "out").empty(); })) << listing(dir / "out").size();
}

TEST(ContentService, EmbeddedNodeAddsAndServesFiles) {
    TempDir dir;
    // A regular file used as a parent directory makes the first start_ipfs fail with "Not a
    // directory".
    write_file(dir / "in-the-way", "");
    write_file(dir / "note.txt", "a note");
    auto service = ContentService::spawn("http://127.0.0.1:1");
    service.add_file(dir / "note.txt");
    service.start_ipfs(dir / "in-the-way" / "ipfs");
    // The failed start must not block this one; the start after it finds a node already running
    // and gives no event.
    service.start_ipfs(dir / "cache" / "ipfs");
    service.start_ipfs(dir / "other");
    service.add_file(dir / "note.txt");
    auto events = poll_until(service, 5);
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[0], (ContentEvent{ContentEvent::AddFailed{dir / "note.txt", "IPFS の準備ができていません"}}));
    EXPECT_EQ(events[1], (ContentEvent{ContentEvent::Failed{std::nullopt, "IPFS を開始できません: Not a directory"}}));
    const auto& started = std::get<ContentEvent::IpfsStarted>(events[2].value);
    EXPECT_TRUE(started.peer_id.starts_with("12D3KooW")) << started.peer_id;
    // The key is computed by the node, so it is taken from this event and then expected in the
    // later ones.
    const auto& keyed = std::get<ContentEvent::Progress>(events[3].value);
    ASSERT_TRUE(keyed.key);
    EXPECT_EQ(events[3], (ContentEvent{ContentEvent::Progress{*keyed.key, 6, 6}}));
    EXPECT_EQ(events[4], (ContentEvent{ContentEvent::Added{*keyed.key, "note.txt", dir / "note.txt", 6}}));
    EXPECT_FALSE(fs::exists(dir / "other")) << "a second start is discarded";

    // Nothing serves the HTTP base, so these bytes can only come from the embedded node.
    service.fetch(*keyed.key);
    const std::vector<std::uint8_t> bytes{'a', ' ', 'n', 'o', 't', 'e'};
    EXPECT_EQ(poll_until(service, 2), (std::vector<ContentEvent>{{ContentEvent::Progress{*keyed.key, 6, 6}},
                                                                 {ContentEvent::Data{*keyed.key, bytes}}}));
}
