/*
 * Downloads content over HTTP from local servers and checks three things for each download: the
 * returned result, the events sent on the way, and what is left on disk. HttpDownload writes the
 * media files, a MediaServer process serves them, and download() runs fetch_http to its end and
 * then empties the event queue, so tests can compare the event list by position. A successful
 * download ends with Saved or Data followed by one last Progress. The destination name and key
 * rules are checked without a server, and the pace of progress events is measured against
 * StallServer with a thread reading the queue during the download.
 */
#include "client_core/content/http.hpp"
#include "client_core/content/key.hpp"
#include "content_fixture.hpp"

#include <boost/asio/ip/tcp.hpp>

using namespace content_test;
using namespace std::chrono_literals;
using client_core::content::EventReceiver;
using client_core::content::fetch_http;
using client_core::content::part_path;
using test_support::run_unprivileged;
namespace async = client_core::async;

namespace {

struct Outcome {
    std::expected<void, std::string> result;
    std::vector<ContentEvent> events;
};

// Both ends of the queue are made here: the sender moves into the coroutine, and the receiver is
// read only after run has returned, so the list is complete and in sending order. A failure comes
// back in `result`; an exception from the coroutine would instead be rethrown by run and fail the
// test.
Outcome download(const std::string& base, const std::string& key, std::optional<fs::path> dest) {
    auto [tx, rx] = async::make_queue<ContentEvent>();
    auto result = run(fetch_http(base, key, std::move(dest), std::move(tx)));
    return {std::move(result), drain(rx)};
}

ContentEvent progress(const std::string& key, std::uint64_t received, std::optional<std::uint64_t> total) {
    return {ContentEvent::Progress{key, received, total}};
}

// The server knows key_a (the body) and key_c (an empty file); key_b has no file, which gives the
// 404 case. `out` is deliberately not created here, so a test that does not make it also checks
// that the download creates missing directories.
class HttpDownload : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(media / "");
        write_file(media / key_a, body);
        write_file(media / key_c, "");
    }
    // Declared first because `media` and `out` are initialised from it.
    TempDir dir;
    fs::path media = dir / "media";
    fs::path out = dir / "out";
    // 300 * 1024 + 3 = 307203 bytes. The distinct last three bytes make a body that lost or
    // misplaced its end compare unequal.
    std::string body = std::string(300 * 1024, 'x') + "end";
};

}  // namespace

TEST(PartPath, NamesTheFileBesideItsDestination) {
    // ".part" is added to the whole name, it does not replace the extension. A destination that
    // ends in a slash, or in "..", gets a file called just ".part" inside it: "dir/" gives
    // "dir/.part".
    const std::vector<std::pair<fs::path, fs::path>> cases = {
        {"a/b/c.vrm", "a/b/c.vrm.part"},
        {"avatar.vrm", "avatar.vrm.part"},
        {"/tmp/x", "/tmp/x.part"},
        {"a/..", "a/../.part"},
        {"/", "/.part"},
        {"", ".part"},
        {"dir/", "dir/.part"},
    };
    for (const auto& [dest, part] : cases) EXPECT_EQ(part_path(dest), part) << dest;
}

TEST(ContentKey, OnlyCidsAreKeys) {
    // The key becomes part of the "/media/<key>" URL, so a valid CID with anything around it must
    // fail too: one character more, one less, a "/ipfs/" prefix or a path after it.
    const std::vector<std::pair<std::string, bool>> cases = {
        {key_a, true},
        {key_b, true},
        {"bafkreihdwdcefgh4dqkjv67uzcmw7ojee6xedzdetojuzjevtenxquvyku", true},
        {"zb2rhe5P4gXftAwvA4eXQ5HJwsER2owDyS9sKaQRRVQPn93bA", true},
        {"", false},
        {"abc", false},
        {"../../etc/passwd", false},
        {"QmYwAPJzv5CZsnA625s3Xf2nemtYgPpHdWEz79ojWnPbd0", false},  // '0' is not base58
        {"QmYwAPJzv5CZsnA625s3Xf2nemtYgPpHdWEz79ojWnPbdGx", false},
        {key_a + "/../x", false},
        {"bafybeigdyrzt5sfp7udm7hu76uh7y26nf3efuylqabf3oclgtqy55fbzd", false},  // digest cut short
        {"/ipfs/" + key_a, false},
        {"bafy beig", false},
        // Any participant can publish such a key: it is refused by its length, not decoded.
        {"Q" + std::string(5 << 20, 'z'), false},
    };
    for (const auto& [key, valid] : cases) EXPECT_EQ(client_core::content::is_content_key(key), valid) << key;
}

TEST_F(HttpDownload, WholeBodyIntoFileAndMemory) {
    MediaServer server(media, "normal");
    ASSERT_TRUE(server.ok());
    const std::uint64_t size = body.size();

    // `out` does not exist yet, so this also covers creating the destination directory.
    auto saved = download(server.http_base(), key_a, out / "a.bin");
    ASSERT_TRUE(saved.result) << saved.result.error();
    ASSERT_GE(saved.events.size(), 2u);
    // Periodic progress only when the body took over 100 ms; the last two are fixed.
    EXPECT_EQ(saved.events[saved.events.size() - 2], (ContentEvent{ContentEvent::Saved{key_a, out / "a.bin"}}));
    EXPECT_EQ(saved.events.back(), progress(key_a, size, size));
    EXPECT_EQ(read_file(out / "a.bin"), body);
    // The exact listing shows that the ".part" file is gone once the download has been saved.
    EXPECT_EQ(listing(out), std::vector<std::string>{"a.bin"});

    // Slashes at the end of the base must not change which file is fetched.
    auto data = download(server.http_base() + "///", key_a, std::nullopt);
    ASSERT_TRUE(data.result) << data.result.error();
    ASSERT_GE(data.events.size(), 2u);
    // std::get throws if the event before the last is not Data, which fails the test.
    const auto& bytes = std::get<ContentEvent::Data>(data.events[data.events.size() - 2].value).bytes;
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), body);
    EXPECT_EQ(data.events.back(), progress(key_a, size, size));
}

// A chunked response declares no length, so the total stays empty even in the last event, when the
// received count already equals the body size.
TEST_F(HttpDownload, ChunkedBodyHasNoTotal) {
    MediaServer server(media, "chunked");
    ASSERT_TRUE(server.ok());
    auto saved = download(server.http_base(), key_a, out / "a.bin");
    ASSERT_TRUE(saved.result) << saved.result.error();
    for (const auto& event : saved.events)
        if (auto* p = std::get_if<ContentEvent::Progress>(&event.value)) {
            EXPECT_FALSE(p->total);
        }
    EXPECT_EQ(saved.events.back(), progress(key_a, body.size(), std::nullopt));
    EXPECT_EQ(read_file(out / "a.bin"), body);
}

TEST_F(HttpDownload, EmptyBodyMakesEmptyFile) {
    MediaServer server(media, "normal");
    ASSERT_TRUE(server.ok());
    auto saved = download(server.http_base(), key_c, out / "deep" / "er" / "empty.bin");
    ASSERT_TRUE(saved.result) << saved.result.error();
    // The whole list is compared: an empty body gives no periodic progress, and its total is a
    // known 0, not an absent one.
    EXPECT_EQ(saved.events, (std::vector<ContentEvent>{{ContentEvent::Saved{key_c, out / "deep/er/empty.bin"}},
                                                       progress(key_c, 0, 0)}));
    EXPECT_TRUE(fs::is_regular_file(out / "deep/er/empty.bin"));
    EXPECT_EQ(fs::file_size(out / "deep/er/empty.bin"), 0u);
}

TEST_F(HttpDownload, ATakenNameIsNeverReplacedTheNextFreeNumberIsUsed) {
    MediaServer server(media, "normal");
    ASSERT_TRUE(server.ok());
    std::string e_acute_stem;
    for (int i = 0; i < 123; ++i) e_acute_stem += "\xC3\xA9";
    const std::string long_name = e_acute_stem + ".bin";  // 250 bytes: its ".part" still fits
    // The stem is 123 two-byte characters, 246 bytes. " (99).bin" adds 9 and just fits at 255, so
    // names up to 99 keep the full stem. " (100).bin" adds 10, making 256; the stem is cut to 244
    // bytes, not 245, which would split a character, and the name ends up at 254.
    std::vector<std::string> taken_long = {long_name};
    for (int n = 1; n < 100; ++n) taken_long.push_back(e_acute_stem + " (" + std::to_string(n) + ").bin");
    // " (100)" passes 255 bytes: the stem gives way, by whole characters.
    const std::string long_numbered = e_acute_stem.substr(0, 244) + " (100).bin";
    // The number goes before the last extension only, hence "archive.tar (1).gz". The leading dot
    // of ".profile" does not start an extension, so there the number goes at the end.
    const struct {
        std::string name;
        std::vector<std::string> taken;
        std::string saved;
    } cases[] = {
        {"report.pdf", {}, "report.pdf"},
        {"report.pdf", {"report.pdf"}, "report (1).pdf"},
        {"report.pdf", {"report.pdf", "report (1).pdf"}, "report (2).pdf"},
        {"archive.tar.gz", {"archive.tar.gz"}, "archive.tar (1).gz"},
        {".profile", {".profile"}, ".profile (1)"},
        {long_name, taken_long, long_numbered},
    };
    for (const auto& c : cases) {
        // Each case starts from an empty directory; a file saved by the case before would
        // otherwise count as a taken name.
        fs::remove_all(out);
        fs::create_directories(out);
        for (const auto& t : c.taken) write_file(out / t, "mine");
        auto saved = download(server.http_base(), key_a, out / c.name);
        ASSERT_TRUE(saved.result) << saved.result.error() << " " << c.saved;
        ASSERT_GE(saved.events.size(), 2u);
        EXPECT_EQ(saved.events[saved.events.size() - 2], (ContentEvent{ContentEvent::Saved{key_a, out / c.saved}})) << c.saved;
        EXPECT_EQ(read_file(out / c.saved), body) << c.saved;
        EXPECT_LE(c.saved.size(), 255u);
        for (const auto& t : c.taken) EXPECT_EQ(read_file(out / t), "mine") << t;
        // One file more than were there before: the saved one, with no ".part" beside it.
        EXPECT_EQ(listing(out).size(), c.taken.size() + 1) << c.saved;
    }
}

TEST_F(HttpDownload, FailuresLeaveNoFile) {
    MediaServer normal(media, "normal");
    MediaServer cut(media, "cut");
    ASSERT_TRUE(normal.ok() && cut.ok());
    write_file(dir / "in-the-way", "a file");
    // Made beforehand because listing throws on a missing directory, and several cases fail before
    // anything would create it.
    fs::create_directories(out);

    struct Case {
        std::string name;
        std::string base;
        std::string key;
        fs::path dest;
        std::string error;  // exact, or a prefix when it ends in "*"
    };
    // "../in-the-way" names a file that really exists as seen from the media directory, so the key
    // check must refuse it rather than a failed lookup. In the "file in the way" case a regular
    // file stands where the parent directory should be, and the system's own message is passed on
    // without a prefix.
    const std::vector<Case> cases = {
        {"404", normal.http_base(), key_b, out / "b.bin", "取得できません: HTTP 404 Not Found"},
        {"cut mid-body", cut.http_base(), key_a, out / "a.bin", "受信中に失敗: *"},
        {"file in the way", normal.http_base(), key_a, dir / "in-the-way" / "a.bin", "Not a directory"},
        {"key is not a CID", normal.http_base(), "../in-the-way", out / "x", "取得できません: 不正なコンテンツキーです"},
        {"no scheme", "127.0.0.1", key_a, out / "a.bin", "取得できません: no scheme in URL 127.0.0.1/media/" + key_a},
        {"refused", "http://127.0.0.1:1", key_a, out / "a.bin", "取得できません: Connection refused"},
    };
    for (const auto& c : cases) {
        auto failed = download(c.base, c.key, c.dest);
        ASSERT_FALSE(failed.result) << c.name;
        if (c.error.ends_with('*')) EXPECT_TRUE(failed.result.error().starts_with(c.error.substr(0, c.error.size() - 1)))
            << c.name << ": " << failed.result.error();
        else EXPECT_EQ(failed.result.error(), c.error) << c.name;
        // Progress may have been sent before the failure, but Saved or Data would announce content
        // that never arrived whole.
        for (const auto& event : failed.events)
            EXPECT_TRUE(std::holds_alternative<ContentEvent::Progress>(event.value)) << c.name;
        EXPECT_TRUE(listing(out).empty()) << c.name;
    }
    EXPECT_EQ(read_file(dir / "in-the-way"), "a file");
}

// Into memory at most the limit of IPFS fetches, with its text: refused before the body when the
// server declares more, else once the bytes pass it. A file takes any size.
TEST_F(HttpDownload, IntoMemoryAtMostTheLimit) {
    using client_core::content::in_memory_limit;
    // One byte past the limit for key_b, exactly the limit for key_c, whose empty file from SetUp
    // is overwritten.
    write_file(media / key_b, std::string(in_memory_limit + 1, 'b'));
    write_file(media / key_c, std::string(in_memory_limit, 'c'));
    MediaServer normal(media, "normal");
    MediaServer chunked(media, "chunked");
    ASSERT_TRUE(normal.ok() && chunked.ok());
    const std::string too_large = "content is larger than 64 MiB, too large to fetch into memory";
    struct Case {
        const char* name;
        std::string base;
        std::string key;
        std::optional<fs::path> dest;
        std::string error;  // empty: it arrives whole
        std::uint64_t most_received;  // what the progress events may have counted
    };
    // A declared length is refused before any byte is counted, hence 0. A chunked body is noticed
    // only while it arrives, so the count may pass the limit by up to 64 KiB: 67108864 + 65536 =
    // 67174400.
    const std::vector<Case> cases = {
        {"declared past the limit", normal.http_base(), key_b, std::nullopt, too_large, 0},
        {"chunked past the limit", chunked.http_base(), key_b, std::nullopt, too_large, in_memory_limit + 64 * 1024},
        {"exactly the limit", chunked.http_base(), key_c, std::nullopt, "", in_memory_limit},
        {"past the limit into a file", normal.http_base(), key_b, out / "big.bin", "", in_memory_limit + 1},
    };
    for (const auto& c : cases) {
        auto got = download(c.base, c.key, c.dest);
        // Success is turned into an empty string, so one comparison covers both the refused and
        // the completed cases.
        EXPECT_EQ(got.result ? std::string() : got.result.error(), c.error) << c.name;
        for (const auto& event : got.events) {
            if (const auto* p = std::get_if<ContentEvent::Progress>(&event.value)) {
                EXPECT_LE(p->received, c.most_received) << c.name;
            } else if (const auto* d = std::get_if<ContentEvent::Data>(&event.value)) {
                EXPECT_EQ(d->bytes.size(), in_memory_limit) << c.name;
            }
        }
    }
    EXPECT_EQ(fs::file_size(out / "big.bin"), in_memory_limit + 1);
}

TEST_F(HttpDownload, UnwritableDirectoryLeavesNoPartFile) {
    MediaServer server(media, "normal");
    ASSERT_TRUE(server.ok());
    fs::create_directories(out);
    // Only `out` refuses the write: the way to it is open to whoever the download runs as.
    fs::permissions(dir.path(), fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
    // Readable and searchable for everyone, writable for no one. The superuser is not bound by
    // these bits, which is why the download runs through run_unprivileged.
    fs::permissions(out, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read | fs::perms::others_exec |
                             fs::perms::group_read | fs::perms::group_exec);
    // Its `result` starts out as success, so a download that never ran cannot pass the
    // ASSERT_FALSE below.
    Outcome failed;
    const std::string why = run_unprivileged([&] { failed = download(server.http_base(), key_a, out / "a.bin"); });
    // Restored before the skip and the assertions, since either may leave the test early with the
    // directory still read-only.
    fs::permissions(out, fs::perms::owner_all);
    // A non-empty string is the reason the unprivileged run was not possible; the outcome then
    // says nothing.
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_FALSE(failed.result);
    EXPECT_EQ(failed.result.error(), "Permission denied");
    EXPECT_TRUE(listing(out).empty());
}

// The server sends 50 pieces 20 ms apart, about one second in all, so one event per 100 ms gives
// at most about ten. The lower bound of 5 leaves room for a slow machine.
TEST(HttpProgress, AtMostTenPerSecondWhileDataArrives) {
    StallServer server(StallServer::Mode::trickle);
    auto [tx, rx] = async::make_queue<ContentEvent>();
    std::vector<std::chrono::steady_clock::time_point> seen;
    std::vector<ContentEvent> events;
    std::atomic<bool> done = false;
    // Stamp each event as it arrives, beside the download.
    std::thread watcher([&] {
        while (!done) {
            while (auto event = rx.try_receive()) {
                seen.push_back(std::chrono::steady_clock::now());
                events.push_back(std::move(*event));
            }
            std::this_thread::sleep_for(1ms);
        }
    });
    auto result = run(fetch_http(server.http_base(), key_a, std::nullopt, std::move(tx)));
    done = true;
    // Joined before the first ASSERT, because returning with a joinable std::thread ends the
    // process. After this, only the test thread touches the queue and the vectors.
    watcher.join();
    // Events sent after the watcher's last look are picked up here. They get no time stamp; the
    // loop below reads stamps for the periodic events only.
    for (auto& event : drain(rx)) events.push_back(std::move(event));
    ASSERT_TRUE(result) << result.error();
    ASSERT_GE(events.size(), 3u);
    // The last two events, Data and the final Progress, are sent at the end whatever the pace, so
    // they are left out of the count.
    const std::size_t periodic = events.size() - 2;
    EXPECT_LE(periodic, 10u);
    EXPECT_GE(periodic, 5u);
    for (std::size_t i = 0; i < periodic; ++i) {
        const auto& p = std::get<ContentEvent::Progress>(events[i].value);
        EXPECT_EQ(p.total, 1000000u);
        if (i > 0) {
            EXPECT_GT(p.received, std::get<ContentEvent::Progress>(events[i - 1].value).received);
            EXPECT_GE(seen[i] - seen[i - 1], 95ms) << "event " << i;  // stamps carry the watcher's 1 ms lag
        }
    }
    EXPECT_EQ(events.back(), progress(key_a, 1000000, 1000000));
}
