// The IPFS smoke test as a real process: its lines, its failures and, against an independent JS
// peer over TCP, WebSocket and QUIC, fetching the peer's content and serving our own during the hold.

#include "headless/ipfs_smoke.hpp"
#include <test_support/js_peer.hpp>
#include <test_support/ports.hpp>
#include "process.hpp"
#include "run_async.hpp"
#include "smoke/smoke_process.hpp"

#include "p2p/node/node.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <random>
#include <system_error>

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace content = client_core::content;
using test_support::JsPeer;

// Cuts the text at line feeds. Bytes after the last feed are not returned but make the closing
// expectation fail, since start then stays short of the size. "a\nb\n" gives two lines and leaves
// start at 4, the full size; empty text gives no lines and passes.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        out.push_back(text.substr(start, nl - start));
    EXPECT_EQ(start, text.size()) << "output does not end with a line feed";
    return out;
}

nlohmann::json parsed(const std::string& line) { return nlohmann::json::parse(line); }

// The size check makes an extra key in the ready line fail, and at() throws when a key is missing.
// Callers that drop the returned id call this for these checks alone.
std::string ready_peer(const std::string& line) {
    const auto j = parsed(line);
    EXPECT_EQ(j.size(), 2u) << line;
    EXPECT_EQ(j.at("event"), "ipfs-ready");
    return j.at("peerId").get<std::string>();
}

// The standard fixes the mt19937 sequence, so the same seed and size give the same bytes on every
// run. The output stream is a temporary: it is flushed and closed at the end of its statement,
// before another process is given the path.
std::string random_file(const fs::path& path, std::size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    std::string bytes(size, '\0');
    for (auto& c : bytes) c = static_cast<char>(gen());
    std::ofstream(path, std::ios::binary) << bytes;
    return bytes;
}

// A file that cannot be opened reads as an empty string, so a comparison with real content fails
// instead of throwing.
std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

fs::path repo_of(const TempHome& home) { return home.root / "cache" / "tevra-client" / "ipfs"; }

// The content as a finished run left it in the repository, read by a node that dials nothing, so
// every block must come from there.
std::string read_from_repo(const fs::path& repo, const std::string& cid) {
    return p2p::test::run_async([&](asio::any_io_executor ex) -> p2p::Task<std::string> {
        auto node = co_await p2p::node::Node::start(ex, p2p::node::Options(repo));
        EXPECT_TRUE(node) << node.error();
        // Without a node there is nothing to stop, so this is the one path that leaves before the
        // stop below.
        if (!node) co_return "";
        std::string out;
        auto path = p2p::multiformats::IpfsPath::parse(cid);
        EXPECT_TRUE(path) << path.error();
        if (path) {
            auto reader = co_await (*node)->read(std::move(*path), std::chrono::seconds(1));
            EXPECT_TRUE(reader) << reader.error();
            // The condition does not change inside the loop: it skips the loop when opening
            // failed. The loop itself ends through the break, either on a read error or on the
            // empty optional that marks the end of the content.
            while (reader) {
                auto piece = co_await (*reader)->next();
                EXPECT_TRUE(piece) << piece.error();
                if (!piece || !*piece) break;
                out.append(piece->value().begin(), piece->value().end());
            }
        }
        // Parse and read failures record an expectation and fall through to here, so a started
        // node is stopped on those paths as well as on success.
        co_await (*node)->stop();
        co_return out;
    });
}

TEST(IpfsSmoke, NoVariablesPrintsOnlyTheReadyLineAndRunsShareTheRepository) {
    TempHome home;
    const auto first = run_smoke(home, {});
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.err, "");
    const auto lines = lines_of(first.out);
    // This has to be an ASSERT, because the next line indexes the vector and must not run when it
    // is empty.
    ASSERT_EQ(lines.size(), 1u);
    const std::string id = ready_peer(lines[0]);
    // Peer ids of Ed25519 keys in base58 begin with this prefix, so the check pins the key type
    // without knowing the key.
    EXPECT_TRUE(id.starts_with("12D3KooW")) << id;
    EXPECT_TRUE(fs::is_directory(repo_of(home)));

    // An add in one run is fetched from the repository in the next, under a fresh identity.
    random_file(home.root / "small.bin", 1000, 1);
    // The name is relative while the file lies in the home's root, so this step also relies on the
    // process running with that directory as its working directory.
    const auto add = run_smoke(home, {"TEVRA_ADD_FILE=small.bin"});
    ASSERT_EQ(add.status, 0) << add.err;
    const auto added = lines_of(add.out);
    ASSERT_EQ(added.size(), 2u);
    EXPECT_NE(ready_peer(added[0]), id);
    const std::string cid = parsed(added[1]).at("cid");
    // The whole line is compared as text, which makes the alphabetical key order and the absence
    // of spaces part of what is tested.
    EXPECT_EQ(added[1], R"({"cid":")" + cid + R"(","event":"added","size":1000})");

    const auto fetch = run_smoke(home, {"TEVRA_FETCH_CID=" + cid});
    ASSERT_EQ(fetch.status, 0) << fetch.err;
    const auto fetched = lines_of(fetch.out);
    ASSERT_EQ(fetched.size(), 2u);
    EXPECT_EQ(fetched[1], R"({"bytes":1000,"cid":")" + cid + R"(","event":"fetched"})");
    // The finished run has released the repository by now, so a second node can open it. Comparing
    // inside EXPECT_TRUE keeps a mismatch from printing binary content.
    EXPECT_TRUE(read_from_repo(repo_of(home), cid) == read_all(home.root / "small.bin"));
}

TEST(IpfsSmoke, VariablesThatAreNotUtf8SkipTheirSteps) {
    TempHome home;
    // Each of these would fail its step if it were read.
    const auto r = run_smoke(home, {"TEVRA_KUBO_ADDR=\xff", "TEVRA_ADD_FILE=missing\xff", "TEVRA_FETCH_CID=\xc3(",
                                    "TEVRA_HOLD_SECS=\xff"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(lines_of(r.out).size(), 1u) << r.out;
}

TEST(IpfsSmoke, AddThenFetchOfTheSameKeyInOneRun) {
    TempHome home;
    const std::string data = "hello world";
    std::ofstream(home.root / "hello.txt") << data;
    // Both steps get their variables before the process starts, so the key must be known in
    // advance instead of being read from the added line. It belongs to exactly these 11 bytes: a
    // line feed at the end of the file would change it.
    const std::string cid = "Qmf412jQZiuVUtdgnB36FXFX7xg5V6KEbSJ4dpQuhkLyfD";
    const auto r = run_smoke(home, {"TEVRA_ADD_FILE=" + (home.root / "hello.txt").string(), "TEVRA_FETCH_CID=" + cid,
                                    "TEVRA_HOLD_SECS=0"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], R"({"cid":")" + cid + R"(","event":"added","size":11})");
    EXPECT_EQ(lines[2], R"({"bytes":11,"cid":")" + cid + R"(","event":"fetched"})");
}

TEST(IpfsSmoke, HoldValues) {
    TempHome home;
    // Values that are no whole number of seconds pass silently: with any hold the runs would
    // outlive the test's limit.
    for (const char* value : {"-50000", "50000s", " 50000", "", "18446744073709551616", "+", "5 "}) {
        // 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer can hold, so
        // overflow must be ignored like any other unusable value and not be clamped to a huge
        // hold.
        const auto r = run_smoke(home, {std::string("TEVRA_HOLD_SECS=") + value});
        EXPECT_EQ(r.status, 0) << "'" << value << "' " << r.err;
        EXPECT_EQ(lines_of(r.out).size(), 1u) << value;
        EXPECT_EQ(r.err, "") << value;
    }
    // A leading plus is accepted when digits follow, unlike the bare "+" above. The time is
    // checked from below only, because starting and stopping the process add to the two seconds.
    const auto held = run_smoke(home, {"TEVRA_HOLD_SECS=+2"});
    EXPECT_EQ(held.status, 0) << held.err;
    EXPECT_GE(held.elapsed, std::chrono::seconds(2));
}

TEST(IpfsSmoke, FailuresWriteOneLineAndStopTheLaterSteps) {
    JsPeer peer;
    // A well-formed id that is not the peer's, so the wrong id case gets past address parsing and
    // fails at the comparison of identities.
    const std::string other_id = "12D3KooWHX4XcYwKWKGGpzFmMtkEgF5GnbRcDR1Pnn2bhGBYwxrY";
    std::string wrong_id = peer.address(false);
    // Five is the length of "/p2p/", so the replacement starts at the id and runs to the end of
    // the string. This needs the id to be the last component of the address.
    wrong_id.replace(wrong_id.find("/p2p/") + 5, std::string::npos, other_id);
    // Both objects live until the test ends, since the cases keep no more than their port numbers
    // as text.
    const test_support::RefusingPort refused_tcp, refused_udp(test_support::RefusingPort::Udp);
    const std::string refused = "/ip4/127.0.0.1/tcp/" + std::to_string(refused_tcp.port()) + "/p2p/" + other_id;
    // Taken from the standard library so that the expected text follows the platform's wording.
    const std::string missing = std::make_error_code(std::errc::no_such_file_or_directory).message();

    struct Case {
        const char* name;
        std::vector<std::string> env;
        std::string err;
    };
    // The variable that makes a case fail must come first in its list: the loop looks at env[0] to
    // decide which other steps to append and how many lines to expect.
    const std::vector<Case> cases = {
        {"wrong peer id", {"TEVRA_KUBO_ADDR=" + wrong_id},
         "ipfs-smoke: kuboconnect: peer id mismatch: expected " + other_id + ", got " + peer.peer_id() + "\n"},
        {"closed port", {"TEVRA_KUBO_ADDR=" + refused}, "ipfs-smoke: kuboconnect: Connection refused\n"},
        {"closed UDP port",
         {"TEVRA_KUBO_ADDR=/ip4/127.0.0.1/udp/" + std::to_string(refused_udp.port()) + "/quic-v1/p2p/" + other_id},
         "ipfs-smoke: kuboconnect: quic handshake: Connection refused\n"},
        {"no multiaddress", {"TEVRA_KUBO_ADDR=127.0.0.1:4001"},
         "ipfs-smoke: invalid TEVRA_KUBO_ADDR: multiaddress must start with \"/\"\n"},
        {"missing file", {"TEVRA_ADD_FILE=missing.bin"}, "ipfs-smoke: add: " + missing + "\n"},
        {"empty file name", {"TEVRA_ADD_FILE="}, "ipfs-smoke: add: " + missing + "\n"},
        {"no content key", {"TEVRA_FETCH_CID=xyz"},
         "ipfs-smoke: fetch: invalid CID in IPFS path: unsupported multibase prefix 'x'\n"},
    };
    for (const auto& c : cases) {
        TempHome home;
        std::ofstream(home.root / "present.bin") << "present";
        auto env = c.env;
        // Later steps would print lines or hold past the test's limit if they ran.
        if (!c.env[0].starts_with("TEVRA_ADD_FILE")) env.push_back("TEVRA_ADD_FILE=present.bin");
        // The check keeps the failing variable from being set twice. In the add cases this fetch
        // comes after the failure and so must not print anything.
        if (!c.env[0].starts_with("TEVRA_FETCH_CID"))
            env.push_back("TEVRA_FETCH_CID=Qmf412jQZiuVUtdgnB36FXFX7xg5V6KEbSJ4dpQuhkLyfD");
        env.push_back("TEVRA_HOLD_SECS=100000");
        const auto r = run_smoke(home, env);
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
        const auto lines = lines_of(r.out);
        // The steps run in the order connect, add, fetch. A failing fetch therefore leaves the
        // ready and added lines, two in all, while a failing connect or add leaves just the ready
        // line.
        const std::size_t before = c.env[0].starts_with("TEVRA_FETCH_CID") ? 2 : 1;
        ASSERT_EQ(lines.size(), before) << c.name << ": " << r.out;
        ready_peer(lines[0]);
    }
}

TEST(IpfsSmoke, SecondNodeOnTheSameRepositoryFails) {
    TempHome home;
    SmokeProcess first(home, {"TEVRA_HOLD_SECS=100000"});
    // Waiting for the ready line makes sure the first process has the repository open before the
    // second starts. Without it, either of the two could win the lock.
    auto ready = first.next_line();
    ASSERT_TRUE(ready);
    ready_peer(*ready);

    const auto second = run_smoke(home, {});
    EXPECT_EQ(second.status, 1);
    // The second process must fail before it would print a ready line, unlike the failures of
    // single steps, which come after it.
    EXPECT_EQ(second.out, "");
    // The repository's lock is taken: the node's text is the operating system's.
    EXPECT_EQ(second.err,
              "ipfs-smoke: " + std::make_error_code(std::errc::resource_unavailable_try_again).message() + "\n");
}

// The transports a peer is dialled over, by the marker in its address.
struct Transport {
    // Labels the failure trace and, in the hold test, also names the file the peer writes to, so
    // it must be unique and usable in a file name.
    const char* name;
    const char* marker;
};
const Transport transports[] = {{"TCP", "/tcp/"}, {"WebSocket", "/ws/"}, {"QUIC", "/quic-v1"}};

// A WebSocket multiaddress contains "/tcp/" as well, so that marker cannot single out plain TCP
// and is sent to address(false) instead. Wrapping the literal in std::string makes the comparison
// one of contents, not of pointers.
std::string address_over(const JsPeer& peer, const Transport& t) {
    return t.marker == std::string("/tcp/") ? peer.address(false) : peer.address_with(t.marker);
}

TEST(IpfsSmoke, FetchesThePeersContentOverTcpWebSocketAndQuic) {
    JsPeer peer(std::vector<std::string>{"--quic"});
    test_support::TempDir dir;
    // Small chunks and few links give a tree of several levels.
    const std::string data = random_file(dir.path() / "peer.bin", 3 * 1024 * 1024 + 12345, 7);
    // The file has 3158073 bytes, which is 48 full chunks of 65536 and a last one of 12345, so 49
    // leaves. With four links per node they need 13, then 4, then 1 node above them.
    const auto added = peer.command("add " + (dir.path() / "peer.bin").string() + " 65536 4");
    ASSERT_TRUE(added.contains("cid")) << added.dump();
    const std::string cid = added.at("cid");

    for (const auto& t : transports) {
        SCOPED_TRACE(t.name);
        // A new home for each transport gives the run an empty repository. With a shared one, the
        // second and third fetch could be answered locally without using the transport at all.
        TempHome home;
        const auto r = run_smoke(home, {"TEVRA_KUBO_ADDR=" + address_over(peer, t), "TEVRA_FETCH_CID=" + cid});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        const auto lines = lines_of(r.out);
        ASSERT_EQ(lines.size(), 3u) << r.out;
        ready_peer(lines[0]);
        EXPECT_EQ(lines[1], R"({"event":"kubo-connected"})");
        EXPECT_EQ(lines[2], R"({"bytes":)" + std::to_string(data.size()) + R"(,"cid":")" + cid + R"(","event":"fetched"})");
        EXPECT_TRUE(read_from_repo(repo_of(home), cid) == data);
    }
}

TEST(IpfsSmoke, PeerFetchesOurFileDuringTheHoldOverTcpWebSocketAndQuic) {
    JsPeer peer(std::vector<std::string>{"--quic"});
    test_support::TempDir dir;
    // The peer lives through all three rounds and keeps what it has seen, so each round needs
    // content of its own. With the same seed, a later fetch could succeed without contacting our
    // process.
    unsigned seed = 11;
    for (const auto& t : transports) {
        SCOPED_TRACE(t.name);
        TempHome home;
        const std::string data = random_file(home.root / "ours.bin", 3 * 1024 * 1024 + 777, seed++);
        SmokeProcess smoke(home, {"TEVRA_KUBO_ADDR=" + address_over(peer, t), "TEVRA_ADD_FILE=ours.bin",
                                  "TEVRA_HOLD_SECS=100000"});
        auto ready = smoke.next_line();
        ASSERT_TRUE(ready);
        ready_peer(*ready);
        // Comparing the optional itself lets a missing line fail the expectation without being
        // dereferenced.
        EXPECT_EQ(smoke.next_line(), R"({"event":"kubo-connected"})");
        // This line is also the synchronisation point: once it is read, the file is stored and the
        // process goes into its hold, so the peer can start to fetch.
        auto added = smoke.next_line();
        ASSERT_TRUE(added);
        const std::string cid = parsed(*added).at("cid");
        EXPECT_EQ(*added, R"({"cid":")" + cid + R"(","event":"added","size":)" + std::to_string(data.size()) + "}");

        const fs::path out = dir.path() / (std::string(t.name) + ".bin");
        // The fetch has to come before the peer's own import below, which would otherwise hand the
        // peer the blocks and leave nothing to fetch from us.
        const auto fetched = peer.command("fetch " + cid + " " + out.string());
        // The default of 0 turns a reply without the field into a failed comparison that shows the
        // whole reply, where at() would throw.
        ASSERT_EQ(fetched.value("bytes", 0u), data.size()) << fetched.dump();
        EXPECT_TRUE(read_all(out) == data);
        // The peer's own import with the daemon's default add names the same root.
        EXPECT_EQ(peer.command("add " + (home.root / "ours.bin").string()).value("cid", ""), cid);
    }
}

// An add that stores the file but reports no root is a failure, not a silent success.
TEST(IpfsSmoke, AddWithoutAddedEventIsAnError) {
    struct Case {
        const char* name;
        std::vector<content::ContentEvent> events;
        // Without a value the case must succeed.
        std::optional<std::string> error;
    };
    const std::vector<Case> cases = {
        {"progress only", {{content::ContentEvent::Progress{std::nullopt, 10, 20}}},
         "ipfs-smoke: add: the node did not report the added content key"},
        {"nothing", {}, "ipfs-smoke: add: the node did not report the added content key"},
        {"completed", {{content::ContentEvent::Added{"Qmx", "f", "f", 3}}}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto [tx, rx] = client_core::async::make_queue<content::ContentEvent>();
        for (const auto& e : c.events) tx.send(e);
        // Dropping the sender closes the queue while the events already sent stay readable. It
        // must happen before the context runs, because the case without events has nothing else
        // that could end the wait, and run() would not return.
        tx.reset();
        asio::io_context ioc;
        // Nothing executes until run() is called. The future is read after run() has returned, so
        // get() finds the result ready and would rethrow an exception from the coroutine.
        auto result = asio::co_spawn(ioc, headless::print_added(std::move(rx)), asio::use_future);
        ioc.run();
        const auto got = result.get();
        if (c.error) {
            // A success where an error was expected becomes the empty string, which differs from
            // the expected text and fails without calling error() on a value.
            EXPECT_EQ(got ? "" : got.error(), *c.error) << c.name;
        } else {
            EXPECT_TRUE(got.has_value()) << c.name;
        }
    }
}

}  // namespace
