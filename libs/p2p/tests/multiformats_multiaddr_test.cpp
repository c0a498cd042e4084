/*
 * Checks multiaddresses in their text and binary forms. Valid texts are parsed, written back in
 * canonical form and taken through binary and back, some against known bytes. Invalid texts and
 * invalid bytes have separate tables of exact error messages, as each form has its own parser and
 * its own ways to be cut short. The last test takes an address apart into components and puts it
 * together again.
 */
#include "p2p/multiformats/multiaddr.hpp"
#include "p2p/multiformats/multibase.hpp"

#include "fixtures/core_support.hpp"

namespace p2p::multiformats {
namespace {

using testing::from_hex;
using testing::to_hex;

// The form in which to_string() writes this peer id; the table below also gives it as a base32 CID
// and after the older "/ipfs/" name, and both come back as this text.
constexpr std::string_view peer = "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq";

// An identity multihash of `n` bytes, as a peer id that inlines a key of that length.
Multihash inlined_key(std::size_t n) { return Multihash::identity(Bytes(n, 1)); }

TEST(Multiaddr, ParsesAndWritesTextAndBinary) {
    struct Case {
        std::string text;
        std::string canonical;
        std::string hex;  // binary form; empty where not checked
    };
    const std::string p(peer);
    // In binary a component is a varint protocol code and its value. 047f000001060fa1 is ip4 (04)
    // with four address bytes, then tcp (06) with port 4001 as big-endian 0fa1. Codes above 127
    // take two bytes, as 9102 for udp (273). Names carry a length first: 37 01 68 is dns6 with the
    // one-byte name "h".
    const Case cases[] = {
        {"/ip4/127.0.0.1/tcp/4001", "/ip4/127.0.0.1/tcp/4001", "047f000001060fa1"},
        {"/ip4/127.0.0.1/udp/4001/quic-v1", "/ip4/127.0.0.1/udp/4001/quic-v1", "047f00000191020fa1cd03"},
        {"/ip6/::1/tcp/0", "/ip6/::1/tcp/0", "29000000000000000000000000000000010600" "00"},
        {"/ip6/2001:DB8::8/tcp/443/wss", "/ip6/2001:db8::8/tcp/443/wss", ""},
        {"/dns4/example.com/tcp/443/tls/sni/example.com/ws", "/dns4/example.com/tcp/443/tls/sni/example.com/ws",
         "360b6578616d706c652e636f6d0601bbc003c1030b6578616d706c652e636f6ddd03"},
        {"/dns/localhost/tcp/8080/ws", "/dns/localhost/tcp/8080/ws", ""},
        {"/dns6/h/udp/1", "/dns6/h/udp/1", "37016891020001"},
        {"/dnsaddr/bootstrap.example", "/dnsaddr/bootstrap.example", ""},
        {"/ip4/1.2.3.4/tcp/4001/p2p/" + p, "/ip4/1.2.3.4/tcp/4001/p2p/" + p, ""},
        {"/ip4/1.2.3.4/tcp/4001/ipfs/" + p, "/ip4/1.2.3.4/tcp/4001/p2p/" + p, ""},
        {"/ip4/1.2.3.4/tcp/4001/p2p/bafzaajaiaejcahwr5d5ofrfbis4l5d6uwr57hu5tjodrypfm6yaq6dsc2r2pzyt6",
         "/ip4/1.2.3.4/tcp/4001/p2p/" + p, ""},
        {"/ip4/1.2.3.4/tcp/80/", "/ip4/1.2.3.4/tcp/80", ""},
        {"/p2p/QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N", "/p2p/QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N",
         "a5032212209dff3b17d74cf4d38a50d8b6383e92d181a10395a5e73a726dcccbd21bf6f0b9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto ma = Multiaddr::parse(c.text);
        ASSERT_TRUE(ma) << ma.error();
        EXPECT_EQ(ma->to_string(), c.canonical);
        if (!c.hex.empty()) {
            EXPECT_EQ(to_hex(ma->to_bytes()), c.hex);
        }
        // Parsing the bytes again covers the rows without a hex value too, where a wrong encoding
        // would otherwise go unseen.
        auto back = Multiaddr::from_bytes(ma->to_bytes());
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, *ma);
    }
}

TEST(Multiaddr, RefusesInvalidText) {
    testing::expect_refusals(
        {
            {"", "empty multiaddress"},
            {"ip4/1.2.3.4", "multiaddress must start with \"/\""},
            {"/", "empty protocol name in multiaddress"},
            {"/ip4//tcp/1", "invalid ip4 address \"\""},
            {"/ip4/1.2.3.4//tcp/1", "empty protocol name in multiaddress"},
            {"/ip4", "multiaddress protocol \"ip4\" needs a value"},
            {"/ip4/1.2.3.4/tcp", "multiaddress protocol \"tcp\" needs a value"},
            {"/ip4/300.1.1.1/tcp/1", "invalid ip4 address \"300.1.1.1\""},
            {"/ip4/1.2.3/tcp/1", "invalid ip4 address \"1.2.3\""},
            {"/ip6/1.2.3.4", "invalid ip6 address \"1.2.3.4\""},
            {"/ip4/1.2.3.4/tcp/65536", "invalid tcp port \"65536\""},
            {"/ip4/1.2.3.4/tcp/-1", "invalid tcp port \"-1\""},
            {"/ip4/1.2.3.4/udp/12a", "invalid udp port \"12a\""},
            {"/ip4/1.2.3.4/tcp/ 1", "invalid tcp port \" 1\""},
            {"/ip4/1.2.3.4/quic", "unknown multiaddress protocol \"quic\""},
            {"/http/x", "unknown multiaddress protocol \"http\""},
            {"/p2p/12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3p0",
             "invalid peer id \"12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3p0\": invalid base58btc character '0'"},
            {"/p2p/12D3KooW", "invalid peer id \"12D3KooW\": multihash digest is truncated"},
            {"/p2p/bafybeihykld7uyxzogax6vgyvag42y7464eywpf55gxi5qpoisibh3c5wa",
             "invalid peer id \"bafybeihykld7uyxzogax6vgyvag42y7464eywpf55gxi5qpoisibh3c5wa\": CID is not a libp2p-key"},
            {"/p2p/Q" + std::string(93, 'z'), "peer id in multiaddress is longer than 93 characters"},
            {"/dns/" + std::string(1020, 'a'), "multiaddress is longer than 1024 characters"},
            // At the bound as given, past it as written back ("::ffff:10.10.10.10").
            {"/dns/" + std::string(1000, 'a') + "/ip6/::ffff:a0a:a0a", "multiaddress is longer than 1024 characters"},
            {"/p2p/" + base_encode(Base::base58btc, inlined_key(43).bytes()),
             "invalid peer id \"" + base_encode(Base::base58btc, inlined_key(43).bytes()) +
                 "\": inlined key is longer than 42 bytes"},
        },
        [](const std::string& input) { return Multiaddr::parse(input); });
}

TEST(Multiaddr, RefusesInvalidBinary) {
    // Inputs are hex. 3505616263 promises a name of 5 bytes and has 3; 35012f holds the name "/",
    // which would read as a separator in text. ff7f is the varint 127 + 127 * 128 = 16383, and 80
    // announces another byte that never comes. In the last row 2d is the value's length, 45: two
    // bytes of multihash header (00 2b) and a 43-byte key, written as 86 hex digits.
    testing::expect_refusals(
        {
            {"", "empty multiaddress"},
            {"047f0000", "multiaddress value is truncated"},
            {"06", "multiaddress value is truncated"},
            {"35", "multiaddress value length: varint is truncated"},
            {"3505616263", "multiaddress value is truncated"},
            {"3500", "invalid dns name in multiaddress"},
            {"35012f", "invalid dns name in multiaddress"},
            {"a5030412200000", "invalid peer id in multiaddress: multihash digest is truncated"},
            {"ff7f", "unknown multiaddress protocol code 16383"},
            {"80", "multiaddress protocol code: varint is truncated"},
            // 205 components of "/tcp/1": bytes whose text would pass the bound.
            {[] {
                 std::string h;
                 // Three bytes each make only 615 bytes, but the text would be 205 * 6 = 1230
                 // characters, so the limit has to be applied to the text form here as well.
                 for (int i = 0; i < 205; ++i) h += "060001";
                 return h;
             }(),
             "multiaddress is longer than 1024 characters"},
            {"a5032d002b" + std::string(86, '0'), "invalid peer id in multiaddress: inlined key is longer than 42 bytes"},
        },
        [](const std::string& input) { return Multiaddr::from_bytes(from_hex(input)); });
}

TEST(Multiaddr, ComponentsAndPeer) {
    auto ma = Multiaddr::parse("/dns4/example.com/tcp/4001/p2p/" + std::string(peer));
    ASSERT_TRUE(ma);
    // Fatal on a mismatch, because the lines below index the components up to 2.
    ASSERT_EQ(ma->components().size(), 3u);
    EXPECT_EQ(ma->components()[0].name(), "example.com");
    EXPECT_EQ(ma->components()[1].port(), 4001);
    ASSERT_TRUE(ma->peer());
    EXPECT_EQ(ma->without_peer().to_string(), "/dns4/example.com/tcp/4001");
    EXPECT_FALSE(ma->without_peer().peer());
    // with() appends at the end, so giving back the removed peer component must restore an equal
    // address.
    auto again = ma->without_peer().with(ma->components()[2]);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *ma);
    // A tcp value is a two-byte port. with() checks the component it is given and returns an error
    // instead of an address with a malformed value.
    EXPECT_EQ(ma->without_peer().with({Protocol::tcp, {1}}).error().message(), "invalid tcp value size 1");
    EXPECT_EQ(Multiaddr::create({}).error().message(), "empty multiaddress");
}

}  // namespace
}  // namespace p2p::multiformats
