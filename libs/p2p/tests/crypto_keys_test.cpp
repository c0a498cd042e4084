/*
 * Checks public keys, key pairs and peer ids against rows of a fixture file, literal encodings and
 * freshly generated keys. The good cases go round trip: bytes or text are parsed, written back and
 * compared, and signatures must stop verifying once a bit of the message or signature changes. The
 * refusal cases pair each bad input with its expected error message and hand the table to
 * expect_refusals with a lambda that runs the parser. The tests share no mutable state, so they
 * can run in any order.
 */
#include "p2p/crypto/keys.hpp"
#include "p2p/crypto/peer_id.hpp"

#include "fixtures/core_support.hpp"

#include <set>

namespace p2p::crypto {
namespace {

using testing::from_hex;
using testing::text_bytes;
using testing::to_hex;

struct SignedFixture {
    // In the column order of the fixture file, which load_signatures relies on. A peer_id of "-"
    // means the row has no id to check.
    std::string type, key_hex, message_hex, signature_hex, peer_id;
};

std::vector<SignedFixture> load_signatures() {
    // A file that cannot be opened gives no rows rather than an error, because the first getline
    // fails; the caller's row count catches it.
    std::ifstream in(testing::fixture("crypto/signatures.txt"));
    std::vector<SignedFixture> rows;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream s(line);
        SignedFixture f;
        // Extraction splits at whitespace, so a column left blank would shift the later ones to
        // the left. A row that is too short leaves its last fields empty and still counts as a
        // row.
        s >> f.type >> f.key_hex >> f.message_hex >> f.signature_hex >> f.peer_id;
        rows.push_back(f);
    }
    return rows;
}

TEST(PublicKey, VerifiesSignaturesMadeByOtherImplementations) {
    const auto rows = load_signatures();
    // Without this the loop below would pass on an empty list. Adding a row to the fixture means
    // raising the count here.
    ASSERT_EQ(rows.size(), 4u) << "fixture crypto/signatures.txt not found or incomplete";
    for (const auto& row : rows) {
        SCOPED_TRACE(row.type);
        auto key = PublicKey::from_protobuf(from_hex(row.key_hex));
        ASSERT_TRUE(key) << key.error();
        // Parsing and writing back must give the very bytes that were read, since a peer id is
        // derived from the encoded key.
        EXPECT_EQ(to_hex(key->to_protobuf()), row.key_hex);
        const Bytes msg = from_hex(row.message_hex);
        Bytes sig = from_hex(row.signature_hex);
        EXPECT_TRUE(key->verify(msg, sig));
        Bytes other = msg;
        // Flips the lowest bit of the last byte, so the fixture's messages must not be empty.
        other.back() ^= 1;
        EXPECT_FALSE(key->verify(other, sig));
        // Damages the signature in place, so the checks that need the good one come first. For a
        // signature of 64 bytes this is byte 32, the first of the second half.
        sig[sig.size() / 2] ^= 0x10;
        EXPECT_FALSE(key->verify(msg, sig));
        EXPECT_FALSE(key->verify(msg, {}));
        if (row.peer_id != "-") {
            const auto id = PeerId::from_public_key(*key);
            EXPECT_EQ(id.to_string(), row.peer_id);
            EXPECT_TRUE(id.matches(*key));
        }
    }
}

TEST(PublicKey, RefusesMalformedEncodings) {
    const std::string rsa_1024_bits =
        "080012a20130819f300d06092a864886f70d010101050003818d0030818902818100dbfa6962f829c03604860bb1a42a033a"
        "69c5be3b5b9e3736a43dcc7d0806bb10795a9f6aec837fcb5e340bc1faeb8164a2d1c136b94eb09303eef4d940c8f23795b6"
        "681fb57d8e80534b72d9bef180e7183151bc753bd88da92789331e23817c8423c8806913358b5f26eefaaef18d5715146075"
        "cfcd5990252e2d65d028817b0203010001";
    // The inputs are hex, which the lambda turns into bytes before parsing. Expected messages
    // differ by the stage that refuses, so a change in the order of the parser's checks can show
    // up here as a different message.
    testing::expect_refusals(
        {
            {"", "public key: missing key type"},
            {"1220", "public key: missing key type"},
            {"0801", "public key: missing key data"},
            {"0805122000", "unsupported public key type 5"},
            {"080112200102", "public key: key data is truncated"},
            {"08011202010203", "public key: trailing bytes"},
            {"0801120401020304", "invalid Ed25519 public key"},
            {"080212210200000000000000000000000000000000000000000000000000000000000000000000", "public key: trailing bytes"},
            {"08021221020000000000000000000000000000000000000000000000000000000000000005", "invalid secp256k1 public key"},
            {"0803120430020500", "invalid ECDSA public key"},
            {"0800120430020500", "invalid RSA public key"},
            {rsa_1024_bits, "invalid RSA public key"},  // below the 2048 bits that libp2p requires
            // Other spellings of a valid Ed25519 key: an overlong type, tag or length, each of
            // which would name another peer id for the same key.
            {"08810012201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e",
             "public key: protobuf varint is overlong"},
            {"88000112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e",
             "public key: protobuf varint is overlong"},
            {"08019200201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e",
             "public key: protobuf varint is overlong"},
            {"080112a0001ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e",
             "public key: protobuf varint is overlong"},
        },
        [](const std::string& input) { return PublicKey::from_protobuf(from_hex(input)); });
}

TEST(KeyPair, FreshEd25519KeysSignAndNameDistinctPeers) {
    // A set drops duplicates, so its final size of 3 shows that no two of the three keys gave the
    // same id.
    std::set<std::string> ids;
    for (int i = 0; i < 3; ++i) {
        auto kp = KeyPair::generate_ed25519();
        ASSERT_TRUE(kp) << kp.error();
        EXPECT_EQ(kp->public_key().type(), KeyType::ed25519);
        const Bytes pb = kp->public_key().to_protobuf();
        // Eight hex digits are the first four bytes: the encoding's header, which is the same for
        // every Ed25519 key.
        EXPECT_EQ(to_hex(pb).substr(0, 8), "08011220");
        const Bytes msg = text_bytes("noise-libp2p-static-key:abc");
        const Bytes sig = kp->sign(msg);
        EXPECT_EQ(sig.size(), 64u);
        EXPECT_TRUE(kp->public_key().verify(msg, sig));
        const auto id = PeerId::from_public_key(kp->public_key());
        const std::string text = id.to_string();
        // The id of an Ed25519 key starts with the same header bytes each time, which gives its
        // base58 text this fixed beginning.
        EXPECT_TRUE(text.starts_with("12D3KooW")) << text;
        auto parsed = PeerId::parse(text);
        ASSERT_TRUE(parsed) << parsed.error();
        EXPECT_EQ(*parsed, id);
        // The id carries the whole Ed25519 key rather than a hash of it, so the key comes back
        // from the text alone.
        auto inlined = parsed->public_key();
        ASSERT_TRUE(inlined) << inlined.error();
        EXPECT_EQ(*inlined, kp->public_key());
        ids.insert(text);
    }
    EXPECT_EQ(ids.size(), 3u);
}

TEST(PeerId, ParsesTextForms) {
    const std::string ed = "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq";
    struct Case {
        std::string_view text;
        std::string_view canonical;
    };
    // The first three texts spell one id, in plain base58 and as a CID in base32 and base36, and
    // must all print as the base58 form. The last is a hash of a key and prints unchanged.
    const Case cases[] = {
        {ed, ed},
        {"bafzaajaiaejcahwr5d5ofrfbis4l5d6uwr57hu5tjodrypfm6yaq6dsc2r2pzyt6", ed},
        {"k51qzi5uqu5dgy8qsq67hbz73jqkw87l3fgf4a91qb0d9b5173tir7n4vxk1oe", ed},
        {"QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N", "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto id = PeerId::parse(c.text);
        ASSERT_TRUE(id) << id.error();
        EXPECT_EQ(id->to_string(), c.canonical);
    }
    auto ed_id = PeerId::parse(ed);
    ASSERT_TRUE(ed_id);
    auto key = ed_id->public_key();
    ASSERT_TRUE(key) << key.error();
    // The same key appears in the overlong spellings of RefusesMalformedEncodings, where only the
    // header differs from this accepted form.
    EXPECT_EQ(to_hex(key->to_protobuf()), "080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e");
    // An id that is a hash cannot give its key back, so asking for it is an error and not an empty
    // key.
    EXPECT_EQ(PeerId::parse("QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N")->public_key().error().message(),
              "peer id does not inline its public key");
}

TEST(PeerId, RefusesInvalidText) {
    // The text one character over max_peer_id_text tests the edge of the limit. The one of 400,000
    // must be refused for its length too, not decoded first, as base58 decoding takes time that
    // grows with the square of the length.
    testing::expect_refusals(
        {
            {"", "invalid peer id: empty text"},
            {"12D3KooW0", "invalid peer id: invalid base58btc character '0'"},
            {"12D3KooW", "invalid peer id: multihash digest is truncated"},
            {"bafybeihykld7uyxzogax6vgyvag42y7464eywpf55gxi5qpoisibh3c5wa", "invalid peer id: CID is not a libp2p-key"},
            {"hello", "invalid peer id: unsupported multibase prefix 'h'"},
            {"1" + std::string(max_peer_id_text, 'z'), "invalid peer id: text is longer than 93 characters"},
            {"Q" + std::string(400000, 'z'), "invalid peer id: text is longer than 93 characters"},
        },
        [](const std::string& input) { return PeerId::parse(input); });
}

}  // namespace
}  // namespace p2p::crypto
