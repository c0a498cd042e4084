#include "p2p/blockstore/blockstore.hpp"

#include "fixtures/core_support.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <thread>

namespace p2p::blockstore {
namespace {

using multiformats::Cid;
using multiformats::Codec;
using multiformats::Multihash;
using testing::text_bytes;

// Hashes the given bytes, so the CID matches them by construction; a test gets a mismatch by
// handing put different bytes. Version 0 takes dag_pb because CIDv0 has no field for a codec and
// implies that one.
Cid raw_cid(const Bytes& data, int version = 1) {
    return *Cid::create(version, version == 0 ? Codec::dag_pb : Codec::raw, Multihash::sha2_256(data));
}

// The system's text for EAGAIN, which a non-blocking lock attempt gives when the lock is held
// elsewhere.
constexpr std::string_view lock_refused = "Resource temporarily unavailable";

TEST(Blockstore, CreatesMissingParentsAndKeepsBlocksAndPinsAcrossReopen) {
    testing::TempDir tmp;
    const auto dir = tmp.path() / "a" / "b" / "repo";
    const Bytes data = text_bytes("hello world");
    const Cid cid = raw_cid(data);
    {
        auto store = Blockstore::open(dir);
        ASSERT_TRUE(store) << store.error();
        EXPECT_FALSE((*store)->has(cid));
        // An absent block is no error: the outer result succeeds and the inner optional is empty.
        auto none = (*store)->get(cid);
        ASSERT_TRUE(none);
        EXPECT_FALSE(*none);
        ASSERT_TRUE((*store)->put(cid, data));
        ASSERT_TRUE((*store)->pin(cid));
    }
    auto store = Blockstore::open(dir);
    ASSERT_TRUE(store) << store.error();
    auto got = (*store)->get(cid);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, data);
    EXPECT_TRUE((*store)->is_pinned(cid));
    EXPECT_EQ((*store)->pins(), std::vector<Cid>{cid});
    // The same multihash under CIDv0 and CIDv1 is one block.
    const Cid v0 = raw_cid(data, 0);
    // Only the v1 CID was put, and the two differ in codec as well as version, so this lookup can
    // succeed only if blocks are keyed by multihash.
    EXPECT_TRUE((*store)->has(v0));
    ASSERT_TRUE((*store)->unpin(cid));
    EXPECT_FALSE((*store)->is_pinned(cid));
}

TEST(Blockstore, RefusesABlockThatDoesNotMatchItsCidAndStoresNothing) {
    testing::TempDir tmp;
    auto store = *Blockstore::open(tmp.path());
    const Cid cid = raw_cid(text_bytes("the real bytes"));
    auto put = store->put(cid, text_bytes("other bytes"));
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error().message(), "block does not match its CID " + cid.to_string());
    EXPECT_FALSE(store->has(cid));
    std::size_t files = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(tmp.path() / "blocks"))
        files += e.is_regular_file();
    EXPECT_EQ(files, 0u);

    // Identity CIDs hold their bytes: nothing to store, always there, and checked all the same.
    const Cid id = Cid::v1(Codec::raw, Multihash::identity(text_bytes("abc")));
    EXPECT_TRUE(store->put(id, text_bytes("abc")));
    EXPECT_EQ(store->put(id, text_bytes("abd")).error().message(), "block does not match its CID " + id.to_string());
    EXPECT_EQ(**store->get(id), text_bytes("abc"));
}

TEST(Blockstore, ABlockDamagedOnDiskIsNeverReturned) {
    testing::TempDir tmp;
    auto store = *Blockstore::open(tmp.path());
    const Bytes data = testing::pattern_bytes(1000);
    const Cid cid = raw_cid(data);
    ASSERT_TRUE(store->put(cid, data));
    for (const auto& e : std::filesystem::recursive_directory_iterator(tmp.path() / "blocks")) {
        if (!e.is_regular_file()) continue;
        Bytes bad = data;
        bad[500] ^= 1;
        testing::write_file(e.path(), bad);
    }
    auto got = store->get(cid);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "stored block " + cid.to_string() + " was damaged and has been removed");
    EXPECT_FALSE(store->has(cid));
    ASSERT_TRUE(store->put(cid, data));
    EXPECT_EQ(**store->get(cid), data);
}

TEST(Blockstore, ASecondOpenInTheSameProcessFailsAndTheFirstKeepsWorking) {
    testing::TempDir tmp;
    auto first = Blockstore::open(tmp.path());
    ASSERT_TRUE(first) << first.error();
    auto second = Blockstore::open(tmp.path());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), lock_refused);
    // The failed attempt closed its own descriptor of the lock file; the lock must still hold.
    EXPECT_EQ(Blockstore::open(tmp.path()).error().message(), lock_refused);
    const Bytes data = text_bytes("still here");
    ASSERT_TRUE((*first)->put(raw_cid(data), data));
    EXPECT_EQ(**(*first)->get(raw_cid(data)), data);
    first->reset();
    EXPECT_TRUE(Blockstore::open(tmp.path())) << "the lock is released when the store closes";
}

TEST(Blockstore, AnotherProcessHoldingTheRepositoryKeepsUsOutAndOursKeepsItOut) {
    testing::TempDir tmp;
    int ready[2], release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The other node: opens the repository, reports, and holds it until told to stop.
        auto store = Blockstore::open(tmp.path());
        const char ok = store ? 'y' : 'n';
        (void)!::write(ready[1], &ok, 1);
        char c;
        (void)!::read(release[0], &c, 1);
        const Bytes data = text_bytes("written by the other process");
        const bool works = store && (*store)->put(raw_cid(data), data).has_value();
        ::_exit(works ? 0 : 1);
    }
    char ok = 0;
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 'y');
    auto ours = Blockstore::open(tmp.path());
    ASSERT_FALSE(ours);
    EXPECT_EQ(ours.error().message(), lock_refused);
    (void)!::write(release[1], "x", 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the first node stopped working";
    for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);

    auto after = Blockstore::open(tmp.path());
    ASSERT_TRUE(after) << after.error();
    const Bytes data = text_bytes("written by the other process");
    EXPECT_TRUE((*after)->has(raw_cid(data)));

    // Now we hold it: a process that tries fails with the same text.
    const pid_t second = ::fork();
    ASSERT_GE(second, 0);
    if (second == 0) {
        auto store = Blockstore::open(tmp.path());
        ::_exit(!store && store.error().message() == lock_refused ? 0 : 1);
    }
    ASSERT_EQ(::waitpid(second, &status, 0), second);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(Blockstore, OpenFailsWithTheOperatingSystemsText) {
    testing::TempDir tmp;
    const auto file = tmp.path() / "file";
    testing::write_file(file, text_bytes("x"));
    const auto locked = tmp.path() / "locked";
    std::filesystem::create_directories(locked);
    ::chmod(locked.c_str(), 0500);
    struct Case {
        std::filesystem::path dir;
        std::string error;
    };
    std::vector<Case> cases = {
        {file, "Not a directory"},
        {file / "below", "Not a directory"},
    };
    if (::geteuid() != 0) cases.push_back({locked / "repo", "Permission denied"});  // root ignores modes
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dir);
        auto store = Blockstore::open(c.dir);
        ASSERT_FALSE(store);
        EXPECT_EQ(store.error().message(), c.error);
    }
}

TEST(Blockstore, LeftoversOfACrashAreRemovedAndADamagedPinListIsReported) {
    testing::TempDir tmp;
    { ASSERT_TRUE(Blockstore::open(tmp.path())); }
    const auto leftover = tmp.path() / "blocks" / "ab" / ".tmp-123-4-5";
    std::filesystem::create_directories(leftover.parent_path());
    testing::write_file(leftover, text_bytes("half a block"));
    { ASSERT_TRUE(Blockstore::open(tmp.path())); }
    EXPECT_FALSE(std::filesystem::exists(leftover));

    testing::write_file(tmp.path() / "pins", text_bytes("not-a-cid\n"));
    auto store = Blockstore::open(tmp.path());
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().message(), "the pin list of the repository is damaged: unsupported multibase prefix 'n'");
}

TEST(Blockstore, ManyThreadsPutGetAndPinAtOnce) {
    testing::TempDir tmp;
    auto store = *Blockstore::open(tmp.path());
    constexpr int threads = 8, per_thread = 40;
    std::vector<std::thread> workers;
    std::atomic<int> failures{0};
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            // Odd i gives the same seed in every thread, 1 to 39, so those blocks are put and
            // pinned by eight threads at once. Even i gives seeds from 1000 to 1038 in thread 0 up
            // to 8000 to 8038 in thread 7, which never overlap.
            for (int i = 0; i < per_thread; ++i) {
                // Half of the blocks are shared by all threads, half are the thread's own.
                const Bytes data = testing::pattern_bytes(2000, std::uint32_t(i % 2 ? i : 1000 * (t + 1) + i));
                const Cid cid = raw_cid(data);
                if (!store->put(cid, data) || !store->pin(cid)) ++failures;
                auto got = store->get(cid);
                if (!got || !*got || **got != data) ++failures;
            }
        });
    }
    for (auto& w : workers) w.join();
    EXPECT_EQ(failures.load(), 0);
    // 40 / 2 = 20 shared blocks plus 8 * 40 / 2 = 160 private ones make 180; a CID pinned by
    // several threads counts once.
    const std::size_t expected = per_thread / 2 + threads * per_thread / 2;
    EXPECT_EQ(store->pins().size(), expected);
    store.reset();
    auto reopened = *Blockstore::open(tmp.path());
    // The same count after reopening shows that no concurrent pin was lost on its way to disk.
    EXPECT_EQ(reopened->pins().size(), expected);
}

}  // namespace
}  // namespace p2p::blockstore
