/*
 * Checks the low-level encodings: varints, multibase text and multihashes are compared with fixed
 * vectors and read back, and malformed input must give one exact error text. Bad input goes
 * through testing::expect_refusals as pairs of input and message, so rewording an error in the
 * library breaks these tables.
 */
#include "p2p/multiformats/multibase.hpp"
#include "p2p/multiformats/multihash.hpp"
#include "p2p/multiformats/varint.hpp"

#include "fixtures/core_support.hpp"

namespace p2p::multiformats {
namespace {

using testing::from_hex;
using testing::text_bytes;
using testing::to_hex;

TEST(Varint, EncodesAndDecodesBoundaries) {
    struct Case {
        std::uint64_t value;
        std::string_view hex;
    };
    // Seven bits a byte, low group first, with the top bit set on all but the last byte: 300 is 2
    // * 128 + 44, so 44 | 0x80 gives ac and then 02. The largest value here has 63 bits, which
    // fill exactly nine bytes.
    const Case cases[] = {
        {0, "00"},          {1, "01"},         {127, "7f"},       {128, "8001"},
        {255, "ff01"},      {300, "ac02"},     {16384, "808001"}, {(1ull << 63) - 1, "ffffffffffffffff7f"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(to_hex(encode_varint(c.value)), c.hex);
        const Bytes b = from_hex(c.hex);
        auto d = decode_varint(b);
        ASSERT_TRUE(d) << d.error();
        EXPECT_EQ(d->value, c.value);
        EXPECT_EQ(d->size, b.size());
    }
}

TEST(Varint, ReadsOnlyTheFirstVarint) {
    // The ff would start an unfinished varint, yet it does not matter: size 2 tells the caller
    // where the next field begins.
    auto d = decode_varint(from_hex("ac02ff"));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->value, 300u);
    EXPECT_EQ(d->size, 2u);
}

// 8000 and ff00 spell 0 and 127 with a needless second byte; refusing them leaves each number a
// single spelling. Nine bytes that all ask for another are truncated; only a tenth byte makes the
// input too long.
TEST(Varint, RefusesMalformedInput) {
    testing::expect_refusals(
        {
            {"", "varint is truncated"},
            {"80", "varint is truncated"},
            {"ffff", "varint is truncated"},
            {"8000", "varint is overlong"},
            {"ff00", "varint is overlong"},
            {"ffffffffffffffff80", "varint is truncated"},
            {"ffffffffffffffffff01", "varint is longer than 9 bytes"},
        },
        [](const std::string& input) { return decode_varint(from_hex(input)); });
}

TEST(Multibase, EncodesTheReferenceVectors) {
    struct Case {
        std::string_view input;
        Base base;
        std::string_view text;
    };
    using namespace std::string_view_literals;
    // Each leading zero byte becomes one '1' in base58btc or one '0' in base36, as a number alone
    // would lose it. The sv suffix keeps those zeros, where a plain literal would end at the
    // first. Base32 has no padding characters: "f" is 8 bits, so two characters, the second filled
    // up with two zero bits.
    const Case cases[] = {
        {"yes mani !", Base::base58btc, "z7paNL19xttacUY"},
        {"yes mani !", Base::base32, "bpfsxgidnmfxgsibb"},
        {"yes mani !", Base::base36, "k2lcpzo5yikidynfl"},
        {"yes mani !", Base::base16, "f796573206d616e692021"},
        {"\0yes mani !"sv, Base::base58btc, "z17paNL19xttacUY"},
        {"\0yes mani !"sv, Base::base36, "k02lcpzo5yikidynfl"},
        {"\0yes mani !"sv, Base::base32, "bab4wk4zanvqw42jaee"},
        {"\0\0yes mani !"sv, Base::base58btc, "z117paNL19xttacUY"},
        {"\0\0yes mani !"sv, Base::base36, "k002lcpzo5yikidynfl"},
        {"hello world", Base::base58btc, "zStV1DL6CwTryKyV"},
        {"", Base::base58btc, "z"},
        {"", Base::base32, "b"},
        {"f", Base::base32, "bmy"},
        {"fo", Base::base32, "bmzxq"},
        {"foo", Base::base32, "bmzxw6"},
        {"foob", Base::base32, "bmzxw6yq"},
        {"fooba", Base::base32, "bmzxw6ytb"},
        {"foobar", Base::base32, "bmzxw6ytboi"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const Bytes in = text_bytes(c.input);
        EXPECT_EQ(multibase_encode(c.base, in), c.text);
        auto back = multibase_decode(c.text);
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, in);
    }
}

// An upper-case prefix selects the upper-case alphabet. base58btc is absent because case carries
// value there.
TEST(Multibase, DecodesUpperCaseForms) {
    const Bytes expected = text_bytes("yes mani !");
    for (std::string_view text : {"BPFSXGIDNMFXGSIBB", "K2LCPZO5YIKIDYNFL", "F796573206D616E692021"}) {
        SCOPED_TRACE(text);
        auto b = multibase_decode(text);
        ASSERT_TRUE(b) << b.error();
        EXPECT_EQ(*b, expected);
    }
}

// Bits left over in base32 must be zero: "bmz" holds 10 bits and its last two are 01, so it fails,
// while "bmy" above ends in 00 and decodes. The prefix fixes the case of the text, so 'P' after b
// and 'p' after B are both refused.
TEST(Multibase, RefusesBadText) {
    testing::expect_refusals(
        {
            {"", "empty multibase text"},
            {"x123", "unsupported multibase prefix 'x'"},
            {"z0OIl", "invalid base58btc character '0'"},
            {"zStV1DL6CwTryKyl", "invalid base58btc character 'l'"},
            {"bPFSX", "invalid base32 character 'P'"},
            {"bpfsxgidnmfxgsibb=", "invalid base32 character '='"},
            {"b1", "invalid base32 character '1'"},
            {"bm", "unexpected end of base32 data"},
            {"bmz", "unexpected end of base32 data"},
            {"bmzxw7", "unexpected end of base32 data"},
            {"f7", "unexpected end of base16 data"},
            {"f7g", "invalid base16 character 'g'"},
            {"fAB", "invalid base16 character 'A'"},
            {"k2lcpzo5yikidynfL", "invalid base36 character 'L'"},
            {"Bpfsx", "invalid base32 character 'p'"},
            {"z\x01", "invalid base58btc character '\\x01'"},
            // The radix bases are quadratic to decode: their texts have a bound.
            {"z" + std::string(max_radix_text + 1, 'z'), "base58btc text is longer than 1024 characters"},
            {"k" + std::string(max_radix_text + 1, 'z'), "base36 text is longer than 1024 characters"},
        },
        [](const std::string& input) { return multibase_decode(input); });
}

TEST(Multibase, RoundTripsRandomBytesInEveryBase) {
    // The largest size stays under the 1024-character bound of the radix bases: 600 bytes need
    // about 930 characters in base36.
    for (std::size_t n : {1u, 2u, 5u, 31u, 32u, 33u, 100u, 600u}) {
        Bytes data = testing::pattern_bytes(n, std::uint32_t(n));
        // Zero bytes at the front and inside the number.
        if (n > 4) data[0] = data[1] = data[n / 2] = 0;
        for (Base base : {Base::base58btc, Base::base32, Base::base36, Base::base16}) {
            auto back = multibase_decode(multibase_encode(base, data));
            ASSERT_TRUE(back) << back.error();
            EXPECT_EQ(*back, data) << n << " bytes in base " << char(base);
        }
    }
}

TEST(Multihash, HashesAndParses) {
    const auto mh = Multihash::sha2_256(text_bytes("hello world"));
    // 12 is the code for sha2-256 and 20 its length in hex, 32 bytes; the digest follows.
    EXPECT_EQ(to_hex(mh.bytes()), "1220b94d27b9934d3e08a52e52d7da7dabfac484efe37a5380ee9088f7ace2efcde9");
    EXPECT_TRUE(mh.matches(text_bytes("hello world")));
    EXPECT_FALSE(mh.matches(text_bytes("hello world!")));
    auto parsed = Multihash::parse(mh.bytes());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, mh);
    EXPECT_EQ(parsed->code(), HashCode::sha2_256);

    // Identity keeps the data itself as the digest: code 00, length 03, then the three bytes of
    // "abc".
    const auto id = Multihash::identity(text_bytes("abc"));
    EXPECT_EQ(to_hex(id.bytes()), "0003616263");
    EXPECT_TRUE(id.matches(text_bytes("abc")));
    EXPECT_FALSE(id.matches(text_bytes("abd")));
    EXPECT_EQ(to_hex(id.digest()), "616263");
}

// A complete 4-byte digest is still refused under code 12, which demands 32. The last case claims
// 2^63 - 1 digest bytes and has none, which must end as plain truncation.
TEST(Multihash, RefusesMalformedBytes) {
    testing::expect_refusals(
        {
            {"", "multihash code: varint is truncated"},
            {"12", "multihash length: varint is truncated"},
            {"1220b94d", "multihash digest is truncated"},
            {"1204b94d27b9", "sha2-256 digest must be 32 bytes, not 4"},
            {"130400000000", "unsupported multihash code 0x13"},
            {"b2400400000000", "unsupported multihash code 0x2032"},
            {"000361626364", "multihash has trailing bytes"},
            {"0080", "multihash length: varint is truncated"},
            {"00ffffffffffffffff7f", "multihash digest is truncated"},
        },
        [](const std::string& input) { return Multihash::parse(from_hex(input)); });
}

}  // namespace
}  // namespace p2p::multiformats
