/*
 * Checks that the importer turns bytes into the same blocks and root CIDs as the npm importer, and
 * that the dag-pb and UnixFS codecs under it are exact. The fixture tests import real files into a
 * store in a temporary directory and compare roots. The plain Importer tests use small sinks that
 * record blocks or fail on purpose, to look at single leaves and at error handling. The codec
 * tests compare encodings with hex written out by hand, then feed the decoders malformed, cut-off
 * and junk input.
 */
#include "p2p/blockstore/blockstore.hpp"
#include "p2p/unixfs/dag_pb.hpp"
#include "p2p/unixfs/data.hpp"
#include "p2p/unixfs/importer.hpp"

#include "fixtures/core_support.hpp"

namespace p2p::unixfs {
namespace {

using multiformats::Cid;
using multiformats::Codec;
using multiformats::Multihash;
using testing::from_hex;
using testing::to_hex;

constexpr std::size_t chunk = default_chunk_size;

struct ImportFixture : ::testing::Test {
    testing::TempDir tmp;
    std::unique_ptr<blockstore::Blockstore> store = *blockstore::Blockstore::open(tmp.path() / "repo");

    // The name depends on the size alone, so two files of one size but different seeds would share
    // a path within a test.
    std::filesystem::path make_file(std::size_t size, std::uint32_t seed = 7) {
        const auto p = tmp.path() / ("input-" + std::to_string(size));
        testing::write_file(p, testing::pattern_bytes(size, seed));
        return p;
    }
};

TEST_F(ImportFixture, CidsEqualTheNpmImporterConfiguredLikeTheDaemonAdd) {
    // The empty file, sizes on both sides of a chunk boundary, and a last one of 176 chunks, whose
    // final chunk holds a single byte.
    const std::size_t sizes[] = {0, 1, chunk - 1, chunk, chunk + 1, 3 * chunk + 7, 175 * chunk + 1};
    for (std::size_t size : sizes) {
        SCOPED_TRACE(size);
        const auto file = make_file(size);
        std::vector<ImportProgress> progress;
        auto ours = import_file(file, *store, {}, [&](const ImportProgress& p) { progress.push_back(p); });
        ASSERT_TRUE(ours) << ours.error();
        EXPECT_EQ(ours->bytes, size);
        EXPECT_EQ(ours->root.version(), 0);
        EXPECT_EQ(ours->path(), "/ipfs/" + ours->root.to_string());
        const std::string reference = testing::npm_import(file);
        ASSERT_FALSE(reference.empty());
        EXPECT_EQ(ours->root.to_string(), reference);
        EXPECT_EQ(ours->root.to_string(), testing::debian_cid_v0(file));
        // One report per chunk, growing to the whole file, each with the file's size as total.
        EXPECT_EQ(progress.size(), (size + chunk - 1) / chunk);
        for (std::size_t i = 0; i < progress.size(); ++i) {
            // For chunk + 1 bytes the two reports are chunk and chunk + 1, since the last one is
            // capped at the file's size. The empty file has no reports, so the loop does not run.
            EXPECT_EQ(progress[i].bytes, std::min<std::uint64_t>((i + 1) * chunk, size));
            EXPECT_EQ(progress[i].total, size);
        }
        // The result wraps an optional, so both layers are checked: the lookup has to work and the
        // block has to be there.
        auto root = store->get(ours->root);
        ASSERT_TRUE(root && *root) << "root block not stored";
    }
}

TEST_F(ImportFixture, SmallChunksAndFewLinksBuildTheSameDeepTreeAsNpm) {
    struct Case {
        std::size_t size, chunk_size, max_links;
    };
    // 1000 bytes in chunks of 10 make 100 leaves, and at three links to a node the levels above
    // hold 34, 12, 4, 2 and 1 nodes. 4096 in chunks of 16 makes 256 leaves, exactly four to the
    // fourth power, so each node is full. The last two cases sit on either side of the step from
    // one chunk to two.
    const Case cases[] = {{1000, 10, 3}, {4096, 16, 4}, {12345, 100, 2}, {10, 10, 2}, {11, 10, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " bytes, chunks of " + std::to_string(c.chunk_size) + ", " +
                     std::to_string(c.max_links) + " links");
        const auto file = make_file(c.size, 3);
        auto ours = import_file(file, *store, {c.chunk_size, c.max_links});
        ASSERT_TRUE(ours) << ours.error();
        EXPECT_EQ(ours->root.to_string(),
                  testing::npm_import(file, "--chunk-size " + std::to_string(c.chunk_size) + " --max-links " +
                                                std::to_string(c.max_links)));
    }
}

TEST_F(ImportFixture, WritesInAnyPiecesGiveTheSameRoot) {
    const Bytes data = testing::pattern_bytes(3 * chunk + 7);
    // A lambda keeps this importer's life apart from the one below. It returns a value, so the
    // check inside must be EXPECT; ASSERT would return nothing.
    auto whole = [&] {
        Importer imp(*store);
        EXPECT_TRUE(imp.write(data));
        return imp.finish();
    }();
    Importer pieces(*store);
    // The last write is cut to the bytes that remain, as subspan must not reach past the end of
    // the data.
    for (std::size_t at = 0; at < data.size(); at += 1000)
        ASSERT_TRUE(pieces.write(ByteView(data).subspan(at, std::min<std::size_t>(1000, data.size() - at))));
    auto split = pieces.finish();
    ASSERT_TRUE(whole && split);
    EXPECT_EQ(whole->root, split->root);
    EXPECT_EQ(split->bytes, data.size());
}

TEST_F(ImportFixture, ReportsTheOperatingSystemsTextForAFileItCannotRead) {
    struct Case {
        std::filesystem::path path;
        std::string error;
    };
    // The first path fails with ENOENT. The second exists but is a directory, so it fails with
    // EISDIR, and the caller has to see that text too.
    const Case cases[] = {
        {tmp.path() / "missing", "No such file or directory"},
        {tmp.path(), "Is a directory"},
    };
    for (const auto& c : cases) {
        auto r = import_file(c.path, *store);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.error);
    }
}

struct FailingSink : blockstore::BlockSink {
    int calls = 0;
    Result<void> store_block(const Cid&, ByteView) override {
        // Only the second call fails; a third would succeed. An importer that carried on or tried
        // again would therefore show up in the count or in a missing error.
        if (++calls == 2) return std::unexpected(error_code(ENOSPC, boost::system::system_category()));
        return {};
    }
};

struct RecordingSink : blockstore::BlockSink {
    std::vector<Bytes> blocks;
    Result<void> store_block(const Cid&, ByteView b) override {
        // Copies the bytes, because the view does not own them. The CID is ignored and blocks are
        // kept in order of arrival, which the leaf test relies on.
        blocks.emplace_back(b.begin(), b.end());
        return {};
    }
};

TEST(Importer, LeavesFramedInPlaceEqualTheGenericEncodingAtVarintBoundaries) {
    // Chunk sizes and last-chunk sizes on both sides of one- and two-byte length varints.
    const std::pair<std::size_t, std::size_t> cases[] = {
        {127, 127}, {128, 127}, {128, 128}, {130, 1}, {16383, 16383}, {16384, 16383}, {16384, 120}, {20000, 16384},
    };
    for (auto [chunk_size, last] : cases) {
        SCOPED_TRACE(std::to_string(chunk_size) + "/" + std::to_string(last));
        RecordingSink sink;
        Importer imp(sink, {chunk_size, 174});
        const Bytes data = testing::pattern_bytes(chunk_size + last);
        ASSERT_TRUE(imp.write(data));
        ASSERT_TRUE(imp.finish());
        // The leaves have to reach the sink first and in file order, so blocks 0 and 1 are the two
        // chunks. Blocks after them are not compared.
        ASSERT_GE(sink.blocks.size(), 2u);
        for (std::size_t i = 0; i < 2; ++i) {
            const std::size_t n = i == 0 ? chunk_size : last;
            UnixfsData leaf;
            leaf.data = Bytes(data.begin() + std::ptrdiff_t(i * chunk_size), data.begin() + std::ptrdiff_t(i * chunk_size + n));
            leaf.filesize = n;
            // Lengths are nested, so the outer one can grow before the inner one. A 127-byte chunk
            // has a one-byte length of its own, but the UnixFS message around it takes 2 bytes for
            // the type, 2 + 127 for the data and 2 for the file size, 133 in all, which needs a
            // two-byte length.
            EXPECT_EQ(to_hex(sink.blocks[i]), to_hex(encode_dag_pb({{}, encode_unixfs_data(leaf)}))) << "leaf " << i;
        }
    }
}

TEST(Importer, StopsAtTheFirstFailureOfTheSink) {
    FailingSink sink;
    // 35 bytes hold three full chunks of 10, so the second one already fails inside write, before
    // finish is called.
    Importer imp(sink, {10, 174});
    const Bytes data = testing::pattern_bytes(35);
    auto w = imp.write(data);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message(), "No space left on device");
    // The sink would accept another block by now, so the error has to come from the importer,
    // which remembers it. The count of 2 at the end shows that neither this write nor finish
    // reached the sink again.
    EXPECT_EQ(imp.write(data).error().message(), "No space left on device");
    EXPECT_EQ(imp.finish().error().message(), "No space left on device");
    EXPECT_EQ(sink.calls, 2);
}

TEST_F(ImportFixture, AFileImportEndsWithTheSinksFailure) {
    FailingSink sink;
    // The file has five chunks, yet the sink sees two calls: reading on after the failure must not
    // hand over more blocks.
    auto r = import_file(make_file(5 * chunk), sink);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "No space left on device");
    EXPECT_EQ(sink.calls, 2);
}

TEST(DagPb, EncodesLinksBeforeDataInCanonicalForm) {
    // The empty file of the daemon's add: QmbFMke1KXqnYyBBWxB74N4c5SBnJMVAiMNRcGu6x1AwQH.
    UnixfsData empty;
    // Zero is set on purpose: a present file size of 0 is written out as 1800, while the data,
    // left unset, adds no bytes.
    empty.filesize = 0;
    const Bytes leaf = encode_dag_pb({{}, encode_unixfs_data(empty)});
    EXPECT_EQ(to_hex(leaf), "0a0408021800");
    EXPECT_EQ(Cid::create(0, Codec::dag_pb, Multihash::sha2_256(leaf))->to_string(),
              "QmbFMke1KXqnYyBBWxB74N4c5SBnJMVAiMNRcGu6x1AwQH");

    const Cid child = *Cid::parse("Qmf412jQZiuVUtdgnB36FXFX7xg5V6KEbSJ4dpQuhkLyfD");
    UnixfsData parent;
    parent.filesize = 22;
    parent.blocksizes = {11, 11};
    // The two links differ in what is absent: the first has an empty name and a size, the second a
    // name and no size.
    const PbNode node{{{child, std::string(), 19}, {child, std::string("b"), std::nullopt}}, encode_unixfs_data(parent)};
    const Bytes bytes = encode_dag_pb(node);
    const std::string child_hex = to_hex(child.to_bytes());
    // Links are field 2 yet come before the data, field 1. The first link is 0x28 = 40 bytes: 2 +
    // 34 for the hash, 2 for the empty name, which is still written, and 2 for size 0x13 = 19. The
    // second is 39: the same 36 and 3 for the name "b", with no size field. In the data, 16 is the
    // file size 22 in hex and each 200b a block size of 11.
    EXPECT_EQ(to_hex(bytes), "1228" "0a22" + child_hex + "1200" "1813" +
                                 "1227" "0a22" + child_hex + "120162" +
                                 "0a08" "08021816" "200b" "200b");
    auto back = decode_dag_pb(bytes);
    ASSERT_TRUE(back) << back.error();
    ASSERT_EQ(back->links.size(), 2u);
    EXPECT_EQ(back->links[0].hash, child);
    EXPECT_EQ(back->links[0].name, "");
    EXPECT_EQ(back->links[0].tsize, 19u);
    EXPECT_EQ(back->links[1].name, "b");
    EXPECT_EQ(back->links[1].tsize, std::nullopt);
    // Encoding the decoded node again has to give the same bytes, so an absent size must not come
    // back as zero.
    EXPECT_EQ(encode_dag_pb(*back), bytes);
    auto data = decode_unixfs_data(*back->data);
    ASSERT_TRUE(data) << data.error();
    EXPECT_EQ(data->type, DataType::file);
    EXPECT_EQ(data->filesize, 22u);
    EXPECT_EQ(data->blocksizes, (std::vector<std::uint64_t>{11, 11}));
}

TEST(DagPb, RefusesMalformedNodes) {
    // The decoder is strict about fields as well as lengths. 0801 has field 1 with the wrong wire
    // type, and 0a000a00 has the data field twice; both are refused as an unexpected field 1. In
    // the link whose hash is 1220, two bytes are too few for a version 0 CID, so the leading 0x12
    // is read as version 18.
    testing::expect_refusals(
        {
            {"0a", "invalid dag-pb node: protobuf varint is truncated"},
            {"0a05", "invalid dag-pb node: protobuf field is truncated"},
            {"0801", "invalid dag-pb node: unexpected field 1"},
            {"1a00", "invalid dag-pb node: unexpected field 3"},
            {"0a000a00", "invalid dag-pb node: unexpected field 1"},
            {"1200", "invalid dag-pb link: no hash"},
            {"12020a00", "invalid dag-pb link hash: empty CID"},
            {"1204" "0a021220", "invalid dag-pb link hash: unsupported CID version 18"},
            {"1202" "1800", "invalid dag-pb link: no hash"},
            {"1202" "2000", "invalid dag-pb link: unexpected field 4"},
            {"0f", "invalid dag-pb node: unsupported protobuf wire type 7"},
            {"00", "invalid dag-pb node: invalid protobuf field number"},
            {"0affffffffffffffffffff01", "invalid dag-pb node: protobuf varint is too long"},
        },
        [](const std::string& hex) { return decode_dag_pb(from_hex(hex)); });
}

TEST(UnixfsData, DecodesEveryFieldAndRefusesBadOnes) {
    UnixfsData d;
    d.type = DataType::directory;
    d.data = Bytes{1, 2};
    d.hash_type = 0x22;
    d.fanout = 256;
    d.mode = 0755;
    d.mtime = UnixTime{1700000000, 5};
    auto back = decode_unixfs_data(encode_unixfs_data(d));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->type, DataType::directory);
    EXPECT_EQ(back->data, d.data);
    EXPECT_EQ(back->hash_type, 0x22u);
    EXPECT_EQ(back->fanout, 256u);
    EXPECT_EQ(back->mode, 0755u);
    ASSERT_TRUE(back->mtime);
    EXPECT_EQ(back->mtime->seconds, 1700000000);
    EXPECT_EQ(back->mtime->nanoseconds, 5u);

    // Block sizes in packed form: 22 is field 4 as a run of bytes, here three one-byte varints.
    // The encoder writes one 20 field for each size instead, and the decoder has to take both
    // forms.
    auto packed = decode_unixfs_data(from_hex("0802" "2203" "0a0b0c"));
    ASSERT_TRUE(packed) << packed.error();
    EXPECT_EQ(packed->blocksizes, (std::vector<std::uint64_t>{10, 11, 12}));
    // 68 is field 13 as a varint. An unknown field is passed over here, whereas a dag-pb node with
    // one is refused.
    auto unknown_field = decode_unixfs_data(from_hex("0802" "6805"));
    ASSERT_TRUE(unknown_field) << unknown_field.error();

    // The type is required, so a message with only a file size fails like an empty one. The last
    // two rows differ in what runs out: 2202ff promises two bytes and has one, while 2201ff has
    // its one byte, but that byte says the varint goes on.
    testing::expect_refusals(
        {
            {"", "invalid UnixFS data: no type"},
            {"1801", "invalid UnixFS data: no type"},
            {"0806", "invalid UnixFS data: unknown type 6"},
            {"0a00", "invalid UnixFS data: field 1 has the wrong wire type"},
            {"08021801" "1a00", "invalid UnixFS data: field 3 has the wrong wire type"},
            {"0802" "2202ff", "invalid UnixFS data: protobuf field is truncated"},
            {"0802" "2201ff", "invalid UnixFS data: protobuf varint is truncated"},
        },
        [](const std::string& hex) { return decode_unixfs_data(from_hex(hex)); });
}

TEST(DagPb, NoPrefixOfAValidNodeCrashesOrDecodesToSomethingElse) {
    const Cid child = *Cid::parse("bafkreifzjut3te2nhyekklss27nh3k72ysco7y32koao5eei66wof36n5e");
    UnixfsData data;
    data.data = testing::pattern_bytes(40);
    data.filesize = 51;
    data.blocksizes = {11};
    const Bytes full = encode_dag_pb({{{child, std::string("x"), 11}}, encode_unixfs_data(data)});
    // Runs from the empty prefix up to and including the whole node. A prefix may be refused, so
    // only those that decode are compared.
    for (std::size_t n = 0; n <= full.size(); ++n) {
        const ByteView prefix = ByteView(full).first(n);
        auto node = decode_dag_pb(prefix);
        // The canonical form means that whatever a prefix decodes to re-encodes to that prefix.
        if (node) {
            EXPECT_EQ(to_hex(encode_dag_pb(*node)), to_hex(prefix)) << n;
        }
        // The result is dropped on purpose: damaged data may decode or be refused, and the call
        // only has to return.
        if (node && node->data) (void)decode_unixfs_data(*node->data);
    }
    // Junk of 0 to 63 bytes, made from the seed so that a failing input can be produced again.
    // Nothing is compared; the decoders only have to come through all 1,999 inputs.
    for (std::uint32_t seed = 1; seed < 2000; ++seed) {
        const Bytes junk = testing::pattern_bytes(seed % 64, seed);
        auto node = decode_dag_pb(junk);
        if (node && node->data) (void)decode_unixfs_data(*node->data);
    }
}

}  // namespace
}  // namespace p2p::unixfs
