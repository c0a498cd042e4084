/*
 * Drives run_actor from the test thread while two worker threads run it. Harness sends commands
 * into one queue and gathers the events that come back from another; raising the stop flag or
 * closing the command queue ends the actor. FakeNode supplies transfers that hold, wait at a gate
 * or throw, and a Journal shared with the starter records what ran in which order. Where no node
 * is started, valid fetches go over HTTP to local servers instead. A Journal must outlive the
 * Harness that uses it.
 */
#include "client_core/async/event.hpp"
#include "client_core/content/actor.hpp"
#include "client_core/content/http.hpp"
#include "content_fixture.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <chrono>
#include <mutex>

using namespace content_test;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace async = client_core::async;
namespace content = client_core::content;
using content::ContentCommand;

namespace {

// Makes an awaited operation hand back its error code as a value. A cancelled wait then resumes
// the coroutine instead of throwing out of it, so FakeNode can look at its cancellation state.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// What happened, in order, across the actor's threads.
class Journal {
public:
    void add(std::string line) {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
    }
    // Returns a copy made under the lock, so a test can search it while the workers keep adding
    // lines.
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

asio::awaitable<void> sleep(std::chrono::steady_clock::duration duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(use_tuple);
}

// A transfer's ".part" file, gone with the transfer however it ends, as a real transfer's is.
struct FakePart {
    std::optional<fs::path> path;
    ~FakePart() {
        // The overload with an error code does not throw when removal fails; an exception leaving
        // this destructor would end the program.
        std::error_code ec;
        if (path) fs::remove(*path, ec);
    }
};

// A node whose transfers are scripted per key: "hold" writes the ".part" file and waits to be
// cancelled; "throw" writes it and ends abnormally; "gate" waits until the test opens the gate.
class FakeNode : public content::ContentNode {
public:
    explicit FakeNode(Journal& journal) : journal_(journal) {}

    // The arguments are taken by value, so they live in the coroutine frame across its
    // suspensions. Keys other than key_b and key_c hold for an hour, far longer than a test, and
    // so end by cancellation.
    asio::awaitable<void> fetch(std::string key, std::string http_base, std::optional<fs::path> dest,
                                content::EventSender events) override {
        journal_.add("fetch " + key);
        bases.add(key + " " + http_base);
        struct Ended {
            Journal& journal;
            std::string key;
            ~Ended() { journal.add("ended " + key); }
        } ended{journal_, key};
        // Declared after ended and so destroyed before it: once the journal shows the ended line,
        // the file has been removed.
        FakePart part;
        // The path is stored in part before the file is written, so the clean-up also covers a
        // write that throws halfway.
        if (dest) write_file(*(part.path = content::part_path(*dest)), "partial");
        if (key == key_c) throw std::runtime_error("abnormal end");
        if (key == key_b) {
            co_await gate.async_wait(use_tuple);
            // Dereferences dest, so a test that uses key_b on this node has to give a destination.
            events.send({ContentEvent::Saved{key, *dest}});
            co_return;
        }
        co_await sleep(1h);
        // A full hour and a cancel both lead here. Only the first reports an event, which keeps a
        // cancelled transfer silent.
        auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() == asio::cancellation_type::none) events.send({ContentEvent::Failed{key, "woke up"}});
    }
    asio::awaitable<void> add_file(fs::path path, content::EventSender events) override {
        journal_.add("add " + path.string());
        events.send({ContentEvent::Added{"cid", "name", path, 1}});
        co_return;
    }
    asio::awaitable<void> connect(std::vector<std::string> addrs, content::EventSender events) override {
        journal_.add("connect " + std::to_string(addrs.size()));
        events.send({ContentEvent::KuboConnected{}});
        co_return;
    }
    asio::awaitable<void> stop() override {
        journal_.add("stop");
        co_return;
    }

    async::Event gate;
    Journal bases;  // "<key> <HTTP base>" of each fetch

private:
    Journal& journal_;
};

// The actor on a two-worker runtime, driven from the test thread.
class Harness {
public:
    explicit Harness(content::NodeStarter starter, std::string http_base = "http://127.0.0.1:1") {
        auto [command_tx, command_rx] = async::make_queue<ContentCommand>();
        auto [event_tx, event_rx] = async::make_queue<ContentEvent>();
        auto [flag, watched] = async::make_watch(false);
        // The ends are held in optionals so that a test can destroy one by itself; resetting
        // commands closes the queue.
        commands.emplace(std::move(command_tx));
        events.emplace(std::move(event_rx));
        shutdown.emplace(std::move(flag));
        // The strand keeps the actor's own steps from running at the same time on both workers.
        // The completion handler ignores the exception pointer, so finished means the actor has
        // ended, whether it returned or threw.
        asio::co_spawn(asio::make_strand(runtime),
                       content::run_actor(std::move(http_base), std::move(command_rx), std::move(event_tx),
                                          std::move(watched), runtime.get_executor(), std::move(starter)),
                       [this](std::exception_ptr) { finished.set(); });
        // The threads start after co_spawn because run returns once the context has no work;
        // started earlier, they could exit before the actor exists.
        for (int i = 0; i < 2; ++i) workers.emplace_back([this] { runtime.run(); });
    }
    ~Harness() {
        // Closing the queue ends the actor, and with it the work that keeps run going, so the
        // joins would hang on an actor that did not stop. They come before the members are
        // destroyed, because the workers use them.
        shutdown.reset();
        commands.reset();
        for (auto& worker : workers) worker.join();
    }

    void send(ContentCommand command) { commands->send(std::move(command)); }

    // Events until `count` have arrived or `patience` has passed.
    std::vector<ContentEvent> take(std::size_t count, std::chrono::milliseconds patience = 5s) {
        // The count is the total since the harness was made, not the number of new events: after
        // take(1), take(2) waits for one more. A timeout returns fewer, so callers check the size.
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (received.size() < count && std::chrono::steady_clock::now() < deadline) {
            if (auto event = events->try_receive()) received.push_back(std::move(*event));
            else std::this_thread::sleep_for(2ms);
        }
        return received;
    }

    bool wait_finished() {
        return eventually([this] { return finished.is_set(); });
    }

    asio::io_context runtime{2};
    std::optional<content::CommandSender> commands;
    std::optional<content::EventReceiver> events;
    std::optional<async::WatchSender<bool>> shutdown;
    async::Event finished;
    std::vector<ContentEvent> received;
    std::vector<std::thread> workers;
};

// Starts fail with the texts given, in turn; once they are used up, starts give `node`.
content::NodeStarter scripted_starter(std::shared_ptr<FakeNode> node, std::vector<std::string> failures,
                                      Journal& journal, async::Event* release = nullptr) {
    // Shared, because the lambda's captures are const and its copies have to use up one common
    // list. A null node suits only tests that send no StartIpfs.
    auto left = std::make_shared<std::deque<std::string>>(failures.begin(), failures.end());
    // The coroutine reads its captures from the lambda object, not from its own frame, so the
    // starter has to stay alive until the awaitable has finished.
    return [node, left, &journal, release](fs::path path)
               -> asio::awaitable<std::expected<content::StartedNode, std::string>> {
        // Written before the wait below, so a test can see that the start is under way while
        // release still holds it.
        journal.add("start " + path.string());
        if (release) co_await release->async_wait(use_tuple);
        if (!left->empty()) {
            auto failure = left->front();
            left->pop_front();
            co_return std::unexpected(failure);
        }
        co_return content::StartedNode{node, "12D3KooWpeer"};
    };
}

bool any_failed(const std::vector<ContentEvent>& events) {
    for (const auto& event : events)
        if (std::holds_alternative<ContentEvent::Failed>(event.value)) return true;
    return false;
}

// An actor whose node has been asked to start.
class ActorWithNode : public ::testing::Test {
protected:
    // Queued ahead of the test body's commands. Its IpfsStarted event comes first and is included
    // in the counts passed to take.
    void SetUp() override { actor.send({ContentCommand::StartIpfs{"repo"}}); }

    TempDir dir;
    Journal journal;
    std::shared_ptr<FakeNode> node = std::make_shared<FakeNode>(journal);
    // Declared last and so destroyed first: the workers are joined while the node, journal and
    // folder still exist.
    Harness actor{scripted_starter(node, {}, journal)};
};

}  // namespace

// No StartIpfs is sent, so the actor has no node. The dial goes in first: an event from it would
// be among the two taken and break the comparison.
TEST(ContentActor, WithoutNodeAddsAreRefusedAndDialsDropped) {
    Journal journal;
    Harness actor(scripted_starter(nullptr, {}, journal));
    actor.send({ContentCommand::Connect{{"/ip4/127.0.0.1/tcp/4001"}}});
    actor.send({ContentCommand::AddFile{"some/file.png"}});
    actor.send({ContentCommand::Fetch{"../../x", fs::path("dir/x.vrm")}});
    EXPECT_EQ(actor.take(2), (std::vector<ContentEvent>{
                                 {ContentEvent::AddFailed{"some/file.png", "IPFS の準備ができていません"}},
                                 {ContentEvent::Failed{"../../x", "取得できません: 不正なコンテンツキーです"}},
                             }));
    // The bad key has to be refused before the destination's parent folder is made.
    EXPECT_FALSE(fs::exists("dir"));
}

// The first start uses up the scripted failure, repo2 succeeds, and repo3 finds a running node and
// reaches neither the starter nor the event queue. That leaves four events: the failure, the
// start, the add and the dial.
TEST(ContentActor, NodeStartIsRetriedAfterAFailureOnly) {
    Journal journal;
    auto node = std::make_shared<FakeNode>(journal);
    Harness actor(scripted_starter(node, {"repository locked"}, journal));
    actor.send({ContentCommand::StartIpfs{"repo"}});
    actor.send({ContentCommand::StartIpfs{"repo2"}});
    actor.send({ContentCommand::StartIpfs{"repo3"}});
    actor.send({ContentCommand::AddFile{"f.png"}});
    actor.send({ContentCommand::Connect{{"a", "b"}}});
    auto events = actor.take(4);
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0], (ContentEvent{ContentEvent::Failed{std::nullopt, "IPFS を開始できません: repository locked"}}));
    EXPECT_EQ(events[1], (ContentEvent{ContentEvent::IpfsStarted{"12D3KooWpeer"}}));
    // The add and the dial run as tasks, in either order.
    std::vector<ContentEvent> tasks(events.begin() + 2, events.end());
    EXPECT_TRUE(std::count(tasks.begin(), tasks.end(), ContentEvent{ContentEvent::Added{"cid", "name", "f.png", 1}}));
    EXPECT_TRUE(std::count(tasks.begin(), tasks.end(), ContentEvent{ContentEvent::KuboConnected{}}));
    actor.shutdown->send(true);
    ASSERT_TRUE(actor.wait_finished());
    auto lines = journal.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "start repo"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "start repo2"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "start repo3"), 0);
    EXPECT_EQ(lines.back(), "stop");
}

TEST_F(ActorWithNode, StopCancelsAndDrainsTransfersThenStopsNode) {
    ASSERT_EQ(actor.take(1).size(), 1u);
    actor.send({ContentCommand::Fetch{key_a, dir / "one.bin"}});
    actor.send({ContentCommand::Fetch{key_a, dir / "two.bin"}});
    actor.send({ContentCommand::Fetch{key_a, std::nullopt}});
    ASSERT_TRUE(eventually([&] { return journal.lines().size() >= 4; }));
    ASSERT_EQ(listing(dir.path()), (std::vector<std::string>{"one.bin.part", "two.bin.part"}));

    actor.shutdown->send(true);
    ASSERT_TRUE(actor.wait_finished());
    EXPECT_TRUE(listing(dir.path()).empty());
    EXPECT_EQ(actor.take(2, 200ms).size(), 1u);  // only IpfsStarted: a cancelled transfer reports nothing
    auto lines = journal.lines();
    // One start, three fetch, three ended and one stop line. With stop last, the transfers were
    // drained before the node was stopped.
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](auto& l) { return l.starts_with("ended "); }), 3);
    EXPECT_EQ(lines.back(), "stop");
}

TEST(ContentActor, StopCancelsHttpDownloadsWithoutFailure) {
    TempDir dir;
    StallServer server;
    Journal journal;
    Harness actor(scripted_starter(nullptr, {}, journal), server.http_base());
    actor.send({ContentCommand::Fetch{key_a, dir / "a" / "one.bin"}});
    actor.send({ContentCommand::Fetch{key_b, dir / "two.bin"}});
    actor.send({ContentCommand::Fetch{key_c, std::nullopt}});
    // The folder counts as an entry, so it makes three with the two part files; the fetch without
    // a destination leaves nothing on disk.
    ASSERT_TRUE(eventually([&] { return listing(dir.path()).size() >= 3; }));
    ASSERT_EQ(listing(dir.path()), (std::vector<std::string>{"a", "a/one.bin.part", "two.bin.part"}));
    actor.commands.reset();  // a closed command queue stops the actor as the flag does
    ASSERT_TRUE(actor.wait_finished());
    EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"a"});
    EXPECT_FALSE(any_failed(actor.take(0)));
}

TEST_F(ActorWithNode, SecondFetchToOneDestinationWaitsForTheFirst) {
    actor.send({ContentCommand::Fetch{key_b, dir / "same.bin"}});
    // Names the same file with an extra dot, so the actor has to compare normalised paths to hold
    // this fetch back.
    actor.send({ContentCommand::Fetch{key_a, dir / "." / "same.bin"}});
    actor.send({ContentCommand::Fetch{key_a, dir / "other.bin"}});
    ASSERT_TRUE(eventually([&] { return journal.lines().size() >= 3; }));
    // Gives a second fetch that wrongly started time to show up, since its absence cannot be
    // waited for.
    std::this_thread::sleep_for(50ms);
    auto before = journal.lines();
    EXPECT_EQ(std::count(before.begin(), before.end(), "fetch " + key_a), 1) << "only other.bin may run";

    // Opening the gate completes key_b. Its Saved event makes two with IpfsStarted, and its end
    // and the held fetch bring the journal from three lines to five.
    node->gate.set();
    ASSERT_EQ(actor.take(2).size(), 2u);
    ASSERT_TRUE(eventually([&] { return journal.lines().size() >= 5; }));
    auto after = journal.lines();
    const auto first_end = std::find(after.begin(), after.end(), "ended " + key_b);
    // The inner find stops at the fetch to other.bin, which has the same key and so the same line;
    // searching from one past it finds the held fetch.
    const auto second_start = std::find(std::find(after.begin(), after.end(), "fetch " + key_a) + 1, after.end(),
                                        "fetch " + key_a);
    ASSERT_NE(second_start, after.end());
    EXPECT_LT(first_end, second_start);
    // The same.bin.part here belongs to the held fetch, since key_b's was removed before its ended
    // line was written.
    EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"other.bin.part", "same.bin.part"}));
}

TEST_F(ActorWithNode, AbnormalEndLeavesNoPartFileAndNoEvent) {
    actor.send({ContentCommand::Fetch{key_c, dir / "c.bin"}});
    // Shows that the actor still serves commands after being given a transfer that throws. Its
    // Added event and IpfsStarted are the two expected.
    actor.send({ContentCommand::AddFile{"marker"}});
    ASSERT_EQ(actor.take(2).size(), 2u);
    ASSERT_TRUE(eventually([&] { return listing(dir.path()).empty(); }));
    EXPECT_TRUE(listing(dir.path()).empty());
    EXPECT_EQ(actor.take(3, 200ms).size(), 2u);
}

TEST(ContentActor, StopRequestedDuringNodeStartSkipsWaitingCommands) {
    Journal journal;
    auto node = std::make_shared<FakeNode>(journal);
    async::Event release;
    Harness actor(scripted_starter(node, {}, journal, &release));
    actor.send({ContentCommand::StartIpfs{"repo"}});
    actor.send({ContentCommand::AddFile{"never.png"}});
    // Waits until the starter has been entered; a stop sent sooner could reach the actor before it
    // takes the StartIpfs command.
    ASSERT_TRUE(eventually([&] { return !journal.lines().empty(); }));
    // The flag is raised before the start is released, so it is already set when the starter
    // returns. The node that came up is still reported and stopped, but the queued add is not run.
    actor.shutdown->send(true);
    release.set();
    ASSERT_TRUE(actor.wait_finished());
    EXPECT_EQ(actor.take(2, 200ms), (std::vector<ContentEvent>{{ContentEvent::IpfsStarted{"12D3KooWpeer"}}}));
    EXPECT_EQ(journal.lines(), (std::vector<std::string>{"start repo", "stop"}));
}

// A new base reaches the transfers started after it; the one under way stays where it was.
TEST(ContentActor, HttpBaseChangeReachesLaterDownloadsOnly) {
    TempDir dir;
    fs::create_directories(dir / "media");
    write_file(dir / "media" / key_b, "from the new base");
    MediaServer media(dir / "media", "normal");
    ASSERT_TRUE(media.ok());
    StallServer stall;
    Journal journal;
    Harness actor(scripted_starter(nullptr, {}, journal), stall.http_base());
    actor.send({ContentCommand::Fetch{key_a, dir / "a.bin"}});
    // The part file shows that the first download began with the old base before the change is
    // sent.
    ASSERT_TRUE(eventually([&] { return fs::exists(dir / "a.bin.part"); }));
    actor.send({ContentCommand::SetHttpBase{media.http_base()}});
    actor.send({ContentCommand::Fetch{key_b, std::nullopt}});

    const std::string text = "from the new base";
    const std::vector<std::uint8_t> bytes(text.begin(), text.end());
    // Without a destination the bytes come back in a Data event, here followed by a Progress event
    // of 17 out of 17.
    EXPECT_EQ(actor.take(2), (std::vector<ContentEvent>{{ContentEvent::Data{key_b, bytes}},
                                                        {ContentEvent::Progress{key_b, bytes.size(), bytes.size()}}}));
    EXPECT_TRUE(fs::exists(dir / "a.bin.part"));
}

TEST_F(ActorWithNode, NodeFetchesGetTheBaseOfTheirStart) {
    actor.send({ContentCommand::Fetch{key_a, std::nullopt}});
    // Waiting for the first line fixes the order of the two, as transfers may run on either
    // worker.
    ASSERT_TRUE(eventually([&] { return node->bases.lines().size() == 1; }));
    actor.send({ContentCommand::SetHttpBase{"http://127.0.0.1:2"}});
    actor.send({ContentCommand::Fetch{key_b, dir / "b.bin"}});
    ASSERT_TRUE(eventually([&] { return node->bases.lines().size() == 2; }));
    EXPECT_EQ(node->bases.lines(),
              (std::vector<std::string>{key_a + " http://127.0.0.1:1", key_b + " http://127.0.0.1:2"}));
}

// A file of the user's at the ".part" name of a download is neither emptied, replaced nor deleted:
// the download writes under another name beside it, and the user's file outlives the transfer,
// whether it lands, fails or is stopped, and the actor's handling of its end.
TEST(ContentActor, AUsersPartFileBesideADownloadSurvivesEveryEnd) {
    TempDir dir;
    fs::create_directories(dir / "media");
    const std::string body(200 * 1024, 'b');
    write_file(dir / "media" / key_a, body);
    MediaServer normal(dir / "media", "normal");
    MediaServer cut(dir / "media", "cut");
    ASSERT_TRUE(normal.ok() && cut.ok());
    StallServer stall;
    enum class End { saved, failed, stopped };
    struct Case {
        std::string name;
        std::string base;
        std::string key;
        std::vector<std::string> users;  // beside out/a.bin; a trailing "/" makes a folder
        End end;
    };
    // key_b is not written to the media folder, which makes the request for it fail. A folder at
    // the part name blocks that name just as a file does.
    const std::vector<Case> cases = {
        {"saved", normal.http_base(), key_a, {"a.bin.part"}, End::saved},
        {"saved past two taken names", normal.http_base(), key_a, {"a.bin.part", "a.bin (1).part"}, End::saved},
        {"saved beside a folder of that name", normal.http_base(), key_a, {"a.bin.part/"}, End::saved},
        {"cut mid-body", cut.http_base(), key_a, {"a.bin.part"}, End::failed},
        {"not served", normal.http_base(), key_b, {"a.bin.part"}, End::failed},
        {"stopped mid-body", stall.http_base(), key_a, {"a.bin.part", "a.bin (1).part"}, End::stopped},
    };
    const fs::path out = dir / "out";
    for (const auto& c : cases) {
        fs::remove_all(out);
        fs::create_directories(out);
        std::vector<std::string> expected;
        for (const auto& u : c.users) {
            if (u.ends_with('/')) fs::create_directories(out / u);
            else write_file(out / u, "mine");
            expected.push_back(u.ends_with('/') ? u.substr(0, u.size() - 1) : u);
        }
        Journal journal;
        Harness actor(scripted_starter(nullptr, {}, journal), c.base);
        actor.send({ContentCommand::Fetch{c.key, out / "a.bin"}});
        if (c.end == End::stopped) {
            // One entry more than the user's means the download has made its own temporary file
            // beside them.
            ASSERT_TRUE(eventually([&] { return listing(out).size() == c.users.size() + 1; })) << c.name;
        } else {
            std::optional<ContentEvent> last;
            // take counts from the start, so n grows by one to wait for one further event each
            // round. Progress events are passed over; the first of another kind is copied into
            // last, because events goes away with the round.
            for (std::size_t n = 1; !last; ++n) {
                auto events = actor.take(n);
                ASSERT_EQ(events.size(), n) << c.name;
                const auto& e = events.back();
                if (!std::holds_alternative<ContentEvent::Progress>(e.value)) last = e;
            }
            if (c.end == End::saved) EXPECT_EQ(*last, (ContentEvent{ContentEvent::Saved{key_a, out / "a.bin"}})) << c.name;
            else EXPECT_TRUE(std::holds_alternative<ContentEvent::Failed>(last->value)) << c.name;
        }
        // The stop runs after the actor has had the transfer's end (or cancels it): its clean-up too
        // must leave the user's files.
        actor.shutdown->send(true);
        ASSERT_TRUE(actor.wait_finished()) << c.name;
        // Only a saved download adds an entry. After a failure or a stop, a temporary file left
        // behind would make the listing differ.
        if (c.end == End::saved) {
            expected.push_back("a.bin");
            EXPECT_TRUE(read_file(out / "a.bin") == body) << c.name;  // not printed: 200 KiB
        }
        // The listing is compared in order, and a.bin was appended last although it sorts before
        // the part names.
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(listing(out), expected) << c.name;
        for (const auto& u : c.users) {
            if (!u.ends_with('/')) {
                EXPECT_EQ(read_file(out / u), "mine") << c.name << ": " << u;
            }
        }
    }
}
