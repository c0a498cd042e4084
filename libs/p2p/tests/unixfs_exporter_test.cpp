/*
 * Reads UnixFS files back out of a block store through FileReader and checks what comes out. The
 * fixture opens a store in a temporary directory; tests fill it with hand-built nodes, blocks the
 * npm importer wrote, or import_file, then drain a reader and compare content, declared size,
 * piece count and error text. The fixture's read wraps the read_all coroutine in run_sync, so most
 * test bodies stay synchronous. One test steps the reader by hand across a removed block, and one
 * puts a delaying, counting source in front of the store.
 */
#include "p2p/blockstore/blockstore.hpp"
#include "p2p/unixfs/data.hpp"
#include "p2p/unixfs/exporter.hpp"
#include "p2p/unixfs/importer.hpp"

#include "fixtures/core_support.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace p2p::unixfs {
namespace {

using multiformats::Cid;
using multiformats::Codec;
using multiformats::IpfsPath;
using multiformats::Multihash;
namespace asio = boost::asio;

// Member order matters: store opens inside tmp and local refers to the store, so each needs the
// one before it. Destruction runs in reverse, so the store is let go before the directory it lives
// in.
struct ExportFixture : ::testing::Test {
    testing::TempDir tmp;
    std::unique_ptr<blockstore::Blockstore> store = *blockstore::Blockstore::open(tmp.path() / "repo");
    blockstore::LocalBlocks local{*store};

    // An error does not clear content, so a read that fails midway shows both the pieces before
    // the failure and its message. size stays empty when open itself fails.
    struct Read {
        Bytes content;
        std::size_t pieces = 0;
        std::optional<std::uint64_t> size;
        std::string error;
    };

    // path is taken by value so that the coroutine frame owns it across suspensions. source is
    // held by reference and has to outlive the read.
    static asio::awaitable<Read> read_all(blockstore::BlockSource& source, IpfsPath path) {
        Read r;
        auto reader = co_await FileReader::open(source, std::move(path));
        if (!reader) {
            r.error = reader.error().message();
            co_return r;
        }
        r.size = reader->size();
        for (;;) {
            auto piece = co_await reader->next();
            if (!piece) {
                r.error = piece.error().message();
                break;
            }
            // next has three outcomes: an error, an empty optional at the end of the file, or a
            // piece. The error is tested first because the optional can only be looked at in a
            // good result. A piece that is present but empty counts as a failure, so an empty file
            // has to give no pieces at all.
            if (!*piece) break;
            EXPECT_FALSE((*piece)->empty());
            r.content.insert(r.content.end(), (*piece)->begin(), (*piece)->end());
            ++r.pieces;
        }
        co_return r;
    }

    Read read(const Cid& root) { return testing::run_sync(read_all(local, IpfsPath::from_cid(root))); }
    // Only for paths that parse; a test of a malformed path would have to call IpfsPath::parse
    // itself and look at its error.
    Read read(const std::string& path) { return testing::run_sync(read_all(local, *IpfsPath::parse(path))); }

    Cid put(Codec codec, const Bytes& block, int version = 1) {
        const Cid cid = *Cid::create(version, codec, Multihash::sha2_256(block));
        // EXPECT and not ASSERT, because ASSERT_TRUE returns without a value and this function has
        // to return a Cid.
        EXPECT_TRUE(store->put(cid, block));
        return cid;
    }
};

TEST_F(ExportFixture, ReadsBlockSetsThatTheNpmImporterWroteWithOtherSettings) {
    struct Case {
        std::size_t size;
        std::string options;
        // The size of a full leaf. 0 marks the empty file, where the piece count is not checked
        // and the division by this value is skipped.
        std::size_t max_piece;
    };
    const std::size_t mib = 1 << 20, chunk = default_chunk_size;
    const Case cases[] = {
        {0, "--cid-version 1 --raw-leaves", 0},
        {1, "--cid-version 1 --raw-leaves", 1},
        {chunk + 1, "--cid-version 1 --raw-leaves", chunk},
        {3 * chunk + 7, "--cid-version 1 --raw-leaves", chunk},
        {3 * mib + 5, "--chunk-size 1048576", mib},
        {2 * mib + 3, "--cid-version 1 --raw-leaves --chunk-size 1048576 --max-links 1024", mib},
        {3 * chunk + 7, "--layout trickle", chunk},
        {3 * chunk + 7, "--layout trickle --cid-version 1 --raw-leaves", chunk},
        {50000, "--layout trickle --chunk-size 100 --max-links 4", 100},
        {50000, "--layout trickle --chunk-size 100 --max-links 4 --cid-version 1 --raw-leaves", 100},
        {1000, "--chunk-size 10 --max-links 3", 10},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " bytes " + c.options);
        const Bytes content = testing::pattern_bytes(c.size, std::uint32_t(c.size));
        const auto file = tmp.path() / ("in-" + std::to_string(n));
        // The increment comes with the second name, so a case's input file and block directory
        // share a number and the next case gets fresh ones. Each directory thus holds the blocks
        // of one import.
        const auto blocks = tmp.path() / ("blocks-" + std::to_string(n++));
        testing::write_file(file, content);
        const std::string root_text = testing::npm_import(file, c.options + " --blocks '" + blocks.string() + "'");
        ASSERT_FALSE(root_text.empty());
        // Block files are named by their CIDs, which become the keys in the store. The store lasts
        // for the whole test, so blocks of earlier cases are still there when a later one is read.
        for (const auto& entry : std::filesystem::directory_iterator(blocks)) {
            auto cid = Cid::parse(entry.path().filename().string());
            ASSERT_TRUE(cid) << cid.error();
            ASSERT_TRUE(store->put(*cid, testing::read_file(entry.path())));
        }
        auto root = Cid::parse(root_text);
        ASSERT_TRUE(root) << root.error();
        const Read r = read(*root);
        EXPECT_EQ(r.error, "");
        EXPECT_EQ(r.size, c.size);
        EXPECT_TRUE(r.content == content) << "content differs: " << r.content.size() << " bytes read";
        if (c.max_piece) {
            // Rounds up: chunk + 1 bytes in pieces of chunk give 2, and 50000 bytes in pieces of
            // 100 give 500. Leaves must therefore be neither joined nor split on the way out.
            EXPECT_EQ(r.pieces, (c.size + c.max_piece - 1) / c.max_piece);
        }
    }
}

TEST_F(ExportFixture, ReadsIdentityLeavesAndNodeDataBeforeChildren) {
    // A node with data of its own and two children, one of them inline in its identity CID.
    const Cid inline_leaf = Cid::v1(Codec::raw, Multihash::identity(testing::text_bytes("lo ")));
    const Cid stored_leaf = put(Codec::raw, testing::text_bytes("world"));
    UnixfsData d;
    d.data = testing::text_bytes("hel");
    d.filesize = 11;
    // These sizes cover the two children only. The node's own 3 bytes come on top, which makes the
    // file size 3 + 3 + 5 = 11.
    d.blocksizes = {3, 5};
    // inline_leaf was never put in the store, so the read can succeed only if its bytes are taken
    // from the CID itself.
    const Cid root = put(Codec::dag_pb, encode_dag_pb({{{inline_leaf, std::string(), 3}, {stored_leaf, std::string(), 5}},
                                                       encode_unixfs_data(d)}));
    const Read r = read(root);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(std::string(r.content.begin(), r.content.end()), "hello world");
    EXPECT_EQ(r.size, 11u);

    // A whole file inline in an identity dag-pb CID, never asked of the source.
    UnixfsData small;
    small.data = testing::text_bytes("tiny");
    small.filesize = 4;
    const Bytes node = encode_dag_pb({{}, encode_unixfs_data(small)});
    const Read inline_file = read(*Cid::create(1, Codec::dag_pb, Multihash::identity(node)));
    EXPECT_EQ(std::string(inline_file.content.begin(), inline_file.content.end()), "tiny");
}

// A few blocks that link to one child many times describe far more content than they hold: the
// read gives out what the root declares and then fails, however large the expansion.
TEST_F(ExportFixture, StopsAReadThatPassesTheRootsDeclaredSize) {
    const Cid leaf = put(Codec::raw, Bytes(1000, 'x'));
    // Stores a node that links to one child the given number of times. The declared sizes are
    // passed in separately, so they can disagree with what the children really hold.
    auto node = [&](const Cid& child, std::size_t links, std::optional<std::uint64_t> filesize,
                    std::vector<std::uint64_t> blocksizes) {
        UnixfsData d;
        d.filesize = filesize;
        d.blocksizes = std::move(blocksizes);
        return put(Codec::dag_pb, encode_dag_pb({std::vector<PbLink>(links, PbLink{child, std::string(), 1000}),
                                                 encode_unixfs_data(d)}));
    };
    // 1,000 links to 1,000 links to the leaf: 1 GB from three blocks.
    const Cid middle = node(leaf, 1000, 1000000, {});
    struct Case {
        const char* name;
        Cid root;
        std::uint64_t declared;
    };
    const Case cases[] = {
        {"file size", node(leaf, 100, 1500, {}), 1500},
        {"block sizes without a file size", node(leaf, 3, std::nullopt, {1000, 1000}), 2000},
        {"two levels", node(middle, 1000, 250000, {}), 250000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Read r = read(c.root);
        EXPECT_EQ(r.error, "content of " + c.root.to_string() + " is longer than the " + std::to_string(c.declared) +
                               " bytes its root declares");
        // Each piece is a 1000-byte leaf, and one that would pass the declared size is not given
        // out. So 1500 gives 1000 bytes, while 2000 and 250000 are reached exactly and the next
        // leaf fails. In the last case the stop falls inside the first middle node, after 250 of
        // its 1,000 links.
        EXPECT_EQ(r.content.size(), c.declared / 1000 * 1000);
    }
}

TEST_F(ExportFixture, FollowsPathsThroughDirectoriesAndNamesWhatIsWrong) {
    const Cid file = put(Codec::raw, testing::text_bytes("hello"));
    UnixfsData dir_data;
    dir_data.type = DataType::directory;
    const Cid dir = put(Codec::dag_pb, encode_dag_pb({{{file, std::string("hello.txt"), 5}}, encode_unixfs_data(dir_data)}));
    const Cid top = put(Codec::dag_pb, encode_dag_pb({{{dir, std::string("sub"), 60}}, encode_unixfs_data(dir_data)}));
    UnixfsData link_data;
    link_data.type = DataType::symlink;
    link_data.data = testing::text_bytes("hello.txt");
    const Cid symlink = put(Codec::dag_pb, encode_dag_pb({{}, encode_unixfs_data(link_data)}));
    // A valid dag-pb node with no data field, so there is nothing to decode as UnixFS.
    const Cid not_unixfs = put(Codec::dag_pb, encode_dag_pb({{}, std::nullopt}));
    // 0a opens the data field and 05 promises five bytes that do not follow. The block is stored
    // under the hash of just these two bytes, so the lookup works and decoding is what fails.
    const Cid broken = put(Codec::dag_pb, testing::from_hex("0a05"));
    // Only the CID is made here. The block is never put, so looking it up has to fail.
    const Cid missing = *Cid::create(1, Codec::raw, Multihash::sha2_256(testing::text_bytes("absent")));

    const Read ok = read("/ipfs/" + top.to_string() + "/sub/hello.txt");
    EXPECT_EQ(ok.error, "");
    EXPECT_EQ(std::string(ok.content.begin(), ok.content.end()), "hello");

    struct Case {
        std::string path;
        std::string error;
    };
    const std::string t = top.to_string(), f = file.to_string();
    // The missing-link messages name the block where the walk stopped, not the path asked for:
    // "nope" is reported under top, "more" under the raw file reached last.
    const Case cases[] = {
        {"/ipfs/" + t, t + " is a directory, not a file"},
        {"/ipfs/" + t + "/nope", "no link named \"nope\" under " + t},
        {"/ipfs/" + t + "/sub/hello.txt/more", "no link named \"more\" under " + f},
        {"/ipfs/" + symlink.to_string(), symlink.to_string() + " is a symbolic link, not a file"},
        {"/ipfs/" + not_unixfs.to_string(), "block " + not_unixfs.to_string() + " is not a UnixFS node"},
        {"/ipfs/" + broken.to_string(), "invalid dag-pb node: protobuf field is truncated"},
        {"/ipfs/" + missing.to_string(), "block " + missing.to_string() + " not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(read(c.path).error, c.error);
    }
}

TEST_F(ExportFixture, AMissingBlockMidwayFailsAfterTheContentBeforeItAndStaysFailed) {
    const auto file = tmp.path() / "in";
    const Bytes content = testing::pattern_bytes(100);
    testing::write_file(file, content);
    auto imported = import_file(file, *store, {10, 3});
    ASSERT_TRUE(imported) << imported.error();
    // The fifth chunk's leaf.
    Bytes leaf_block;
    UnixfsData leaf;
    leaf.data = Bytes(content.begin() + 40, content.begin() + 50);
    leaf.filesize = 10;
    // Rebuilds the leaf's CID by hand, as version 0 over a dag-pb node holding the chunk. The
    // check that the store has it proves that the import wrote this very block, without which
    // removing it would show nothing.
    const Cid fifth = *Cid::create(0, Codec::dag_pb, Multihash::sha2_256(encode_dag_pb({{}, encode_unixfs_data(leaf)})));
    ASSERT_TRUE(store->has(fifth));
    ASSERT_TRUE(store->remove(fifth));

    // The captures live in the lambda object and not in the coroutine frame, so run is a named
    // variable that outlasts run_sync. ASSERT macros use a plain return, which a coroutine may not
    // contain, hence EXPECT with explicit checks.
    auto run = [&]() -> asio::awaitable<void> {
        auto reader = co_await FileReader::open(local, IpfsPath::from_cid(imported->root));
        EXPECT_TRUE(reader);
        if (!reader) co_return;
        Bytes got;
        // Four pieces of 10 bytes, offsets 0 to 39, come before the removed leaf.
        for (int i = 0; i < 4; ++i) {
            auto piece = co_await reader->next();
            EXPECT_TRUE(piece && *piece);
            if (piece && *piece) got.insert(got.end(), (*piece)->begin(), (*piece)->end());
        }
        EXPECT_TRUE(got == Bytes(content.begin(), content.begin() + 40));
        const std::string expected = "block " + fifth.to_string() + " not found";
        auto failed = co_await reader->next();
        EXPECT_FALSE(failed);
        if (!failed) {
            EXPECT_EQ(failed.error().message(), expected);
        }
        // After a failure the reader must neither skip on to the sixth leaf nor report the end of
        // the file; it repeats the same error.
        auto again = co_await reader->next();
        EXPECT_FALSE(again);
        if (!again) {
            EXPECT_EQ(again.error().message(), expected);
        }
    };
    testing::run_sync(run());
}

// A source that answers later, as one that fetches from peers does, and records the hints it gets.
struct SlowSource : blockstore::BlockSource {
    // Not owned, so it has to outlive this source.
    blockstore::BlockSource& inner;
    std::size_t hinted = 0, asked = 0;
    explicit SlowSource(blockstore::BlockSource& i) : inner(i) {}
    asio::awaitable<Result<Bytes>> get_block(Cid cid) override {
        ++asked;
        // The timer makes the coroutine really suspend, so a reader that counted on blocks being
        // ready at once would fail here. cid is a by-value parameter and stays alive over the
        // wait.
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
        co_await t.async_wait(asio::use_awaitable);
        co_return co_await inner.get_block(std::move(cid));
    }
    // Counts CIDs and not calls, so the total does not depend on how the announcements are
    // grouped.
    void expect_blocks(std::span<const Cid> cids) override { hinted += cids.size(); }
};

TEST_F(ExportFixture, AwaitsASourceThatFetchesAndTellsItWhatComesNext) {
    const auto file = tmp.path() / "in";
    const Bytes content = testing::pattern_bytes(1000);
    testing::write_file(file, content);
    // 1000 bytes in chunks of 100 make 10 leaves; at four links to a node these need 3 inner
    // nodes, which fit under one root.
    auto imported = import_file(file, *store, {100, 4});
    ASSERT_TRUE(imported);
    SlowSource slow(local);
    const Read r = testing::run_sync(read_all(slow, IpfsPath::from_cid(imported->root)));
    EXPECT_EQ(r.error, "");
    EXPECT_TRUE(r.content == content);
    // 10 leaves under 3 inner nodes under the root: every block but the root was announced first.
    EXPECT_EQ(slow.asked, 14u);
    EXPECT_EQ(slow.hinted, 13u);
}

}  // namespace
}  // namespace p2p::unixfs
