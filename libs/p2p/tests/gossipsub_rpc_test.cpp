// The pubsub RPC codec: a round trip of every part, the bytes a signature covers, the limits an
// RPC is held to, and the strict signing rule.
#include "p2p/crypto/peer_id.hpp"
#include "p2p/protocols/gossipsub/router.hpp"
#include "p2p/protocols/gossipsub/rpc.hpp"

#include <gtest/gtest.h>

#include "fixtures/core_support.hpp"
#include "gossipsub_support.hpp"

namespace p2p::test {
namespace {
using namespace gossipsub;
using testing::text_bytes;

// The message as a peer receives it inside an RPC.
Message received(const Message& m) {
    // The message goes through encode and decode, so its signed_bytes are the ones the decoder
    // cuts from the wire, not anything the caller set. The result is dereferenced with no test, so
    // the message has to decode under the default limits.
    Rpc rpc;
    rpc.publish.push_back(m);
    return decode(encode(rpc))->publish.at(0);
}

// Fields are compared one by one because the decoded message also carries signed_bytes, which need
// a check of their own.
TEST(GossipsubRpc, RoundTripsEveryPart) {
    auto key = crypto::KeyPair::generate_ed25519();
    Rpc rpc;
    rpc.subscriptions = {{true, "a"}, {false, "b"}};
    // The last argument fills the key field, so that optional part makes the trip too.
    rpc.publish.push_back(signed_message(*key, "a", "hello", 7, true));
    rpc.control.ihave.push_back({"a", {text_bytes("id1"), text_bytes("id2")}});
    rpc.control.iwant.push_back({text_bytes("id3")});
    rpc.control.graft = {"a", "c"};
    rpc.control.prune.push_back({"b", {{text_bytes("peer"), text_bytes("record")}}, 60});
    // No peers and no backoff, next to a prune that has both: an absent backoff has to come back
    // as absent, not as zero.
    rpc.control.prune.push_back({"d", {}, std::nullopt});

    auto back = decode(encode(rpc));
    // An ASSERT, since the lines below dereference the result; the size checks further down guard
    // the indexing in the same way.
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->subscriptions, rpc.subscriptions);
    ASSERT_EQ(back->publish.size(), 1u);
    const auto& m = back->publish[0];
    const auto& sent = rpc.publish[0];
    EXPECT_EQ(m.from, sent.from);
    EXPECT_EQ(m.data, sent.data);
    EXPECT_EQ(m.seqno, sent.seqno);
    EXPECT_EQ(m.topic, sent.topic);
    EXPECT_EQ(m.signature, sent.signature);
    EXPECT_EQ(m.key, sent.key);
    // For a message this codec encoded itself, cutting signature and key out of the wire leaves
    // the same bytes as encoding without them.
    EXPECT_EQ(m.signed_bytes, encode_unsigned(sent));
    ASSERT_EQ(back->control.ihave.size(), 1u);
    EXPECT_EQ(back->control.ihave[0].topic, "a");
    EXPECT_EQ(back->control.ihave[0].message_ids, rpc.control.ihave[0].message_ids);
    EXPECT_EQ(back->control.iwant, rpc.control.iwant);
    EXPECT_EQ(back->control.graft, rpc.control.graft);
    ASSERT_EQ(back->control.prune.size(), 2u);
    EXPECT_EQ(back->control.prune[0].topic, "b");
    EXPECT_EQ(back->control.prune[0].backoff, std::optional<std::uint64_t>(60));
    ASSERT_EQ(back->control.prune[0].peers.size(), 1u);
    EXPECT_EQ(back->control.prune[0].peers[0].peer_id, text_bytes("peer"));
    EXPECT_EQ(back->control.prune[0].peers[0].signed_peer_record, text_bytes("record"));
    EXPECT_EQ(back->control.prune[1].backoff, std::nullopt);
}

// A signature covers the message's bytes as the author encoded them, fields we do not know
// included, signature and key left out wherever they stand.
TEST(GossipsubRpc, KeepsTheSignedBytesAsTheyCame) {
    const Bytes unknown{0x4a, 0x02, 'z', 'z'};  // field 9, two bytes
    // A tag byte is the field number times 8 plus the wire type, 2 for length-delimited: 0x2a is
    // field 5, 0x12 field 2, 0x32 field 6 and 0x22 field 4. The length follows, then the content.
    Bytes msg{0x2a, 0x03, 's', 'i', 'g'};        // signature first
    msg.insert(msg.end(), {0x12, 0x01, 'd'});   // data
    msg.insert(msg.end(), unknown.begin(), unknown.end());
    msg.insert(msg.end(), {0x32, 0x01, 'k'});   // key
    msg.insert(msg.end(), {0x22, 0x01, 't'});   // topic
    // In the outer RPC, 0x12 is field 2, a published message. Its length is 18 here, and one byte
    // can hold a varint only up to 127, so a longer message would need a real varint.
    Bytes rpc{0x12, std::uint8_t(msg.size())};
    rpc.insert(rpc.end(), msg.begin(), msg.end());
    auto back = decode(rpc);
    ASSERT_TRUE(back) << back.error();
    // The 18 bytes less 5 of signature and 3 of key leave these 10, in the order they came.
    // Encoding again from the parsed fields could lose field 9 or move it, and the author's
    // signature would no longer match.
    const Bytes expected{0x12, 0x01, 'd', 0x4a, 0x02, 'z', 'z', 0x22, 0x01, 't'};
    EXPECT_EQ(back->publish.at(0).signed_bytes, expected);
    EXPECT_EQ(back->publish.at(0).signature, text_bytes("sig"));
    EXPECT_EQ(back->publish.at(0).key, text_bytes("k"));
}

// Each limit with the first RPC past it; the RPC just within it decodes.
TEST(GossipsubRpc, RefusesAnRpcPastItsLimits) {
    // Small limits let a case reach its bound with a few entries. Each case goes past one limit
    // only, so the error it expects is unambiguous.
    DecodeLimits limits;
    limits.subscriptions = 2;
    limits.messages = 2;
    limits.control = 3;
    limits.message_ids = 4;
    limits.prune_peers = 1;
    limits.topic_length = 5;
    limits.id_length = 3;
    struct Case {
        const char* name;
        std::function<void(Rpc&, int extra)> fill;  // extra = 0: at the limit, 1: one past it
        std::string error;
    };
    // The control limit is a sum over kinds: two grafts and one iwant make 3 and pass, a second
    // iwant makes 4. Empty messages count as messages and still decode, so a missing field is no
    // decoding error.
    const std::vector<Case> cases{
        {"subscriptions", [](Rpc& r, int x) { for (int i = 0; i < 2 + x; ++i) r.subscriptions.push_back({true, "t"}); },
         "too many subscriptions"},
        {"messages", [](Rpc& r, int x) { for (int i = 0; i < 2 + x; ++i) r.publish.push_back(Message{}); },
         "too many messages"},
        {"control", [](Rpc& r, int x) { r.control.graft = {"a", "b"}; for (int i = 0; i < 1 + x; ++i) r.control.iwant.push_back({}); },
         "too many control messages"},
        {"message ids", [](Rpc& r, int x) {
             // Ids are counted over ihave and iwant together: 2 here, 1 in the iwant and 1 from
             // the loop make 4, the limit; the extra one makes 5.
             r.control.ihave.push_back({"t", {text_bytes("1"), text_bytes("2")}});
             r.control.iwant.push_back({text_bytes("3")});
             for (int i = 0; i < 1 + x; ++i) r.control.iwant.back().push_back(text_bytes("4"));
         },
         "too many message ids"},
        {"id length", [](Rpc& r, int x) { r.control.iwant.push_back({Bytes(3 + x, 'i')}); }, "message id too long"},
        {"prune peers", [](Rpc& r, int x) { r.control.prune.push_back({"t", std::vector<PeerInfo>(1 + x), 1}); },
         "too many peers in a prune"},
        {"topic of a subscription", [](Rpc& r, int x) { r.subscriptions.push_back({true, std::string(5 + x, 't')}); },
         "topic too long"},
        {"topic of a graft", [](Rpc& r, int x) { r.control.graft.push_back(std::string(5 + x, 't')); }, "topic too long"},
        {"topic of a message", [](Rpc& r, int x) { Message m; m.topic = std::string(5 + x, 't'); r.publish.push_back(m); },
         "topic too long"},
    };
    for (const auto& c : cases) {
        Rpc within, past;
        c.fill(within, 0);
        c.fill(past, 1);
        EXPECT_TRUE(decode(encode(within), limits)) << c.name;
        auto r = decode(encode(past), limits);
        // A past-limit RPC that decodes shows up as "decoded" in the failure, and the error is
        // never read from a result that has none.
        EXPECT_EQ(r ? std::string("decoded") : r.error().message(), c.error) << c.name;
    }
}

TEST(GossipsubRpc, RefusesMalformedBytes) {
    // In the first case 0x0a opens field 1 and claims 5 bytes where one is left. 0x0f is field 1
    // with wire type 7, which protobuf does not define. The last case has ten bytes with the
    // continuation bit set, while a 64-bit varint ends by its tenth.
    const std::vector<std::pair<Bytes, std::string>> cases{
        {{0x0a, 0x05, 0x08}, "protobuf field is truncated"},
        {{0x12, 0x02, 0x2a, 0x09}, "protobuf field is truncated"},  // a message whose signature runs past it
        {{0x1a, 0x02, 0x1a, 0x7f}, "protobuf field is truncated"},  // a control whose graft runs past it
        {{0x0f}, "unsupported protobuf wire type 7"},
        {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}, "protobuf varint is too long"},
    };
    for (const auto& [wire, error] : cases) {
        auto r = decode(wire);
        EXPECT_EQ(r ? std::string("decoded") : r.error().message(), error) << testing::to_hex(wire);
    }
}

TEST(GossipsubSigning, AcceptsOnlyMessagesSignedByTheirAuthor) {
    auto author = crypto::KeyPair::generate_ed25519();
    auto other = crypto::KeyPair::generate_ed25519();
    struct Case {
        const char* name;
        // Called in the loop below, so each case signs a fresh message and its edits reach no
        // other case.
        std::function<Message()> make;
        bool valid;
    };
    // Most cases edit a message after signing it, so the signature still covers the old content.
    // Replacing the key field is different: the key is left out of the signed bytes, so they stay
    // the same and the refusal has to come from the key not being the author's.
    const std::vector<Case> cases{
        {"inlined key", [&] { return signed_message(*author, "t", "x"); }, true},
        {"key field", [&] { return signed_message(*author, "t", "x", 7, true); }, true},
        {"data changed", [&] { auto m = signed_message(*author, "t", "x"); m.data = text_bytes("y"); return m; }, false},
        {"topic changed", [&] { auto m = signed_message(*author, "t", "x"); m.topic = std::string("u"); return m; }, false},
        {"no signature", [&] { auto m = signed_message(*author, "t", "x"); m.signature.reset(); return m; }, false},
        {"no sequence number", [&] { auto m = signed_message(*author, "t", "x"); m.seqno.reset(); return m; }, false},
        {"no author", [&] { auto m = signed_message(*author, "t", "x"); m.from.reset(); return m; }, false},
        {"short sequence number",
         [&] { auto m = signed_message(*author, "t", "x"); m.seqno = Bytes(7, 1); return m; }, false},
        {"another key in the key field",
         [&] { auto m = signed_message(*author, "t", "x"); m.key = other->public_key().to_protobuf(); return m; }, false},
        {"signed by another key as this author",
         [&] { auto m = signed_message(*other, "t", "x"); m.from = crypto::PeerId::from_public_key(author->public_key()).bytes(); return m; },
         false},
        {"author that is no peer id", [&] { auto m = signed_message(*author, "t", "x"); m.from = Bytes{1, 2, 3}; return m; }, false},
    };
    for (const auto& c : cases) {
        // Through the wire, as it arrives: the signed bytes are those of the encoded message.
        EXPECT_EQ(strictly_signed(received(c.make())), c.valid) << c.name;
    }
}

}  // namespace
}  // namespace p2p::test
