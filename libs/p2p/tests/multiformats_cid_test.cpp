/*
 * Checks how CIDs and /ipfs/ paths are read from text and written back. Valid inputs sit in tables
 * that are parsed, compared field by field and compared with their canonical text. Invalid inputs
 * go to expect_refusals as pairs of input and exact error message, together with the parser to
 * run, so rewording an error in the library means changing these tables too. The remaining tests
 * cover the rules between version, codec and hash, the size limits, and equality and ordering.
 */
#include "p2p/multiformats/cid.hpp"
#include "p2p/multiformats/path.hpp"

#include "fixtures/core_support.hpp"

#include <unordered_set>

namespace p2p::multiformats {
namespace {

using testing::from_hex;
using testing::text_bytes;
using testing::to_hex;

// The first two hold the same multihash, once as version 0 and once as version 1 with dag-pb; the
// tests rely on that pairing. The third is version 1 with the raw codec and another digest.
constexpr std::string_view hello_v0 = "Qmf412jQZiuVUtdgnB36FXFX7xg5V6KEbSJ4dpQuhkLyfD";
constexpr std::string_view hello_v1_dagpb = "bafybeihykld7uyxzogax6vgyvag42y7464eywpf55gxi5qpoisibh3c5wa";
constexpr std::string_view hello_raw = "bafkreifzjut3te2nhyekklss27nh3k72ysco7y32koao5eei66wof36n5e";

TEST(Cid, ParsesValidTexts) {
    struct Case {
        std::string_view text;
        int version;
        Codec codec;
        std::string_view canonical;  // to_string()
    };
    // A version 1 CID is written back in lower-case base32 whatever base it came in: the base36
    // (k), base16 (f), base58btc (z) and upper-case base32 (B) rows all return hello_v1_dagpb.
    // Version 0 keeps its base58btc text and is not upgraded.
    const Case cases[] = {
        {hello_v0, 0, Codec::dag_pb, hello_v0},
        {hello_v1_dagpb, 1, Codec::dag_pb, hello_v1_dagpb},
        {"k2jmtxxjx680ilhsrqa17naba9p2kewfty2nst7f1hppbe7ne9b9ki40", 1, Codec::dag_pb, hello_v1_dagpb},
        {"f01701220f852c7fa62f971817f54d8a80dcd63fcf7098b3cbde9ae8ec1ee449013ec5db0", 1, Codec::dag_pb, hello_v1_dagpb},
        {"zdj7Wn9FQAURCP6MbwcWuzi7u65kAsXCdjNTkhbJcoaXBusq9", 1, Codec::dag_pb, hello_v1_dagpb},
        {"BAFYBEIHYKLD7UYXZOGAX6VGYVAG42Y7464EYWPF55GXI5QPOISIBH3C5WA", 1, Codec::dag_pb, hello_v1_dagpb},
        {hello_raw, 1, Codec::raw, hello_raw},
        {"bafkqac3imvwgy3zao5xxe3de", 1, Codec::raw, "bafkqac3imvwgy3zao5xxe3de"},  // identity "hello world"
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto cid = Cid::parse(c.text);
        ASSERT_TRUE(cid) << cid.error();
        EXPECT_EQ(cid->version(), c.version);
        EXPECT_EQ(cid->codec(), c.codec);
        EXPECT_EQ(cid->to_string(), c.canonical);
        // The binary form does not record the text's base, so the round trip is compared by value
        // and not by text.
        auto again = Cid::from_bytes(cid->to_bytes());
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(*again, *cid);
    }
}

TEST(Cid, RefusesInvalidTexts) {
    // Cutting the valid 59-character text shows which check speaks. After the prefix, 58 base32
    // characters carry 290 bits: 36 bytes and 2 spare bits. One character less leaves 35 bytes and
    // 5 bits, which is broken base32; two less leave exactly 35 bytes, so the digest is short.
    // With "aa" added there are 37 bytes, hence trailing bytes.
    testing::expect_refusals(
        {
            {"", "empty CID"},
            {"Qmf412jQZiuVUtdgnB36FXFX7xg5V6KEbSJ4dpQuhkLyf0", "invalid base58btc character '0'"},
            {"QmShort", "invalid CIDv0: multihash digest is truncated"},
            {"hello", "unsupported multibase prefix 'h'"},
            {"bafybeihykld7uyxzogax6vgyvag42y7464eywpf55gxi5qpoisibh3c5w", "unexpected end of base32 data"},
            {"bafybeihykld7uyxzogax6vgyvag42y7464eywpf55gxi5qpoisibh3c5", "multihash digest is truncated"},
            {"bafyreihykld7uyxzogax6vgyvag42y7464eywpf55gxi5qpoisibh3c5wa", "unsupported CID codec 0x71"},
            {"banybeihykld7uyxzogax6vgyvag42y7464eywpf55gxi5qpoisibh3c5wa", "unsupported CID version 3"},
            {"bciqpquwh7jrps4mbp5kn3kan3vr7z4ejrm6l32noo3a64repcpwf3ma", "a CIDv0 must be written in base58btc"},
            {"bafybeihykld7uyxzogax6vgyvag42y7464eywpf55gxi5qpoisibh3c5waaa", "multihash has trailing bytes"},
            {"b", "empty CID"},
        },
        [](const std::string& input) { return Cid::parse(input); });
}

TEST(Cid, CreateChecksVersionRules) {
    const auto sha = Multihash::sha2_256(text_bytes("x"));
    const auto id = Multihash::identity(text_bytes("x"));
    EXPECT_TRUE(Cid::create(0, Codec::dag_pb, sha));
    // Each refused call breaks a single rule, so the message shows which check fired. The cast
    // further down is needed to pass a codec number that the library does not accept.
    EXPECT_EQ(Cid::create(0, Codec::raw, sha).error().message(), "CIDv0 must use the dag-pb codec");
    EXPECT_EQ(Cid::create(0, Codec::dag_pb, id).error().message(), "CIDv0 must use a sha2-256 multihash");
    EXPECT_EQ(Cid::create(2, Codec::raw, sha).error().message(), "unsupported CID version 2");
    EXPECT_EQ(Cid::create(1, Codec(0x71), sha).error().message(), "unsupported CID codec 0x71");
    auto v1 = Cid::create(1, Codec::raw, sha);
    ASSERT_TRUE(v1);
    // Four header bytes: version 1, raw codec 0x55, sha2-256 code 0x12 and digest length 0x20,
    // which is 32.
    EXPECT_EQ(to_hex(v1->to_bytes()).substr(0, 8), "01551220");
}

// The longest CID parses in every base; one character or digest byte more is refused before any
// decoding, however long the text.
TEST(Cid, TextAndDigestLengthsAreBounded) {
    const Bytes digest = testing::pattern_bytes(max_identity_digest, 7);
    auto largest = Cid::create(1, Codec::raw, Multihash::identity(digest));
    ASSERT_TRUE(largest) << largest.error();
    // With a 128-byte digest the CID takes 133 bytes: one each for version, codec and hash code,
    // two for the length varint, then the digest. Base16 is the longest text, at two characters a
    // byte plus the prefix: 2 * 133 + 1 = 267.
    EXPECT_EQ(largest->to_bytes().size(), max_cid_bytes);
    EXPECT_EQ(largest->to_string(Base::base16).size(), max_cid_text);
    for (Base base : {Base::base16, Base::base32, Base::base36, Base::base58btc}) {
        auto back = Cid::parse(largest->to_string(base));
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, *largest);
    }

    Bytes over = digest;
    over.push_back(1);
    const std::string digest_error = "identity CID digest is longer than 128 bytes";
    EXPECT_EQ(Cid::create(1, Codec::raw, Multihash::identity(over)).error().message(), digest_error);
    // Cid::v1 returns a CID and not a result, so it can build the over-long bytes that from_bytes
    // must refuse.
    EXPECT_EQ(Cid::from_bytes(Cid::v1(Codec::raw, Multihash::identity(over)).to_bytes()).error().message(), digest_error);

    const std::string length_error = "CID text is longer than 267 characters";
    // The first and third texts have 268 characters, one over the limit. The first also has an odd
    // number of hex digits, yet the length is what gets reported.
    testing::expect_refusals(
        {
            {largest->to_string(Base::base16) + "0", length_error},
            {"Q" + std::string(400000, 'z'), length_error},
            {"k" + std::string(max_cid_text, 'z'), length_error},
            {"b" + std::string(5 << 20, 'a'), length_error},
        },
        [](const std::string& input) { return Cid::parse(input); });
}

TEST(Cid, HashAndOrderTellVersionsApart) {
    auto v0 = *Cid::parse(hello_v0);
    auto v1 = *Cid::parse(hello_v1_dagpb);
    EXPECT_NE(v0, v1);
    // The multihash is equal although the CIDs are not, so equality has to weigh more than the
    // hash. The set drops the repeated v0 but keeps both versions, giving 2.
    EXPECT_EQ(v0.hash(), v1.hash());
    std::unordered_set<Cid> set{v0, v1, v0};
    EXPECT_EQ(set.size(), 2u);
    EXPECT_TRUE(v0 < v1);
}

TEST(IpfsPath, ParsesValidPaths) {
    struct Case {
        std::string text;
        std::string_view root;
        std::vector<std::string> segments;
        std::string canonical;
    };
    const std::string v0(hello_v0);
    // A bare CID counts as a path with no segments. Empty segments from doubled or trailing
    // slashes are dropped, so "//a//b/" after the root gives "a" and "b".
    const Case cases[] = {
        {v0, hello_v0, {}, "/ipfs/" + v0},
        {"/ipfs/" + v0, hello_v0, {}, "/ipfs/" + v0},
        {"/ipfs/" + v0 + "/", hello_v0, {}, "/ipfs/" + v0},
        {"/ipfs/" + v0 + "/dir/file.txt", hello_v0, {"dir", "file.txt"}, "/ipfs/" + v0 + "/dir/file.txt"},
        {"/ipfs/" + v0 + "//a//b/", hello_v0, {"a", "b"}, "/ipfs/" + v0 + "/a/b"},
        {std::string("/ipfs/") + std::string(hello_raw), hello_raw, {}, std::string("/ipfs/") + std::string(hello_raw)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto p = IpfsPath::parse(c.text);
        ASSERT_TRUE(p) << p.error();
        EXPECT_EQ(p->root().to_string(), c.root);
        EXPECT_EQ(p->segments(), c.segments);
        EXPECT_EQ(p->to_string(), c.canonical);
    }
}

TEST(IpfsPath, RefusesInvalidPaths) {
    const std::string v0(hello_v0);
    // A bare CID is a path by itself, but with "/file" after it the "/ipfs/" prefix is required.
    // Slashes are not skipped before the root, so "/ipfs//x" has no CID. A ".." segment is refused
    // and not resolved. CID errors are passed on behind a prefix that names the path.
    testing::expect_refusals(
        {
            {"", "empty IPFS path"},
            {"/ipns/example.com", "IPFS path must start with \"/ipfs/\""},
            {"/ipfs", "IPFS path must start with \"/ipfs/\""},
            {"/ipfs/", "IPFS path has no CID"},
            {"/ipfs//x", "IPFS path has no CID"},
            {"/ipfs/nonsense", "invalid CID in IPFS path: unsupported multibase prefix 'n'"},
            {v0 + "/file", "IPFS path must start with \"/ipfs/\""},
            {"/ipfs/" + v0 + "/../etc", "IPFS path segment \"..\" is not allowed"},
            {"ipfs://" + v0, "IPFS path must start with \"/ipfs/\""},
            {"Qmf412", "invalid CID in IPFS path: invalid CIDv0: multihash digest is truncated"},
        },
        [](const std::string& input) { return IpfsPath::parse(input); });
}

}  // namespace
}  // namespace p2p::multiformats
