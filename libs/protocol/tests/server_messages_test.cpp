/*
 * Feeds JSON text to ServerMessage::from_json and checks either the exact error string or the
 * decoded struct. The cases show two stages: the object is read as a whole and its type settled,
 * and then the members are decoded for that type. Faults of the first stage end with a line and
 * column, faults of the second do not. Helpers splice raw text into otherwise valid messages, so
 * that a fault can only come from the spliced part. Error texts are compared in full, so a change
 * of wording or position breaks these tests.
 */
#include <space_protocol/server_messages.hpp>

#include <gtest/gtest.h>

namespace {

using namespace space_protocol::messages;
using space_protocol::Json;
using SM = ServerMessage;

// Follows the quoted name in an unknown type error. The names stand in a fixed order that the
// tests compare literally, so adding or moving a message type means changing this text too.
const std::string unknown_tail =
    ", expected one of `space_pong`, `space_welcome`, `space_snapshot`, `space_delta`, `space_query_result`, "
    "`space_ack`, `space_error`, `file_progress`, `file_failed`";

struct ErrorCase {
    std::string text;
    std::string error;
};

// The entities go in as raw text rather than as a Json value, because the cases need forms such as
// a duplicate key or 3.0 to reach the reader unchanged.
std::string snapshot_with(const std::string& entities) {
    return R"({"type":"space_snapshot","subscriptionId":"s","version":1,"seq":2,"at":3.5,"entities":)" + entities + "}";
}

// The delta counterpart of snapshot_with. "at" is written as the integer 3 here, so decoding it
// also covers the step to a floating-point value.
std::string delta_with(const std::string& changes) {
    return R"({"type":"space_delta","subscriptionId":"s","version":1,"seq":2,"at":3,"changes":)" + changes + "}";
}

// Columns count from 1 and name the last character read. In {"type":"space_pong","id":42}x the
// object ends at column 29, so the stray x is reported at 30. A refused string or number is placed
// at its end, a refused array or object at its opening bracket, and empty input at column 0.
TEST(ServerMessage, ReadingFaultsCarryAPosition) {
    // Stops where the value of the ignored member "x" begins, so the column of a bracket appended
    // after it is the prefix length plus its number in the row.
    const std::string deep_prefix = R"({"type":"space_pong","id":1,"x":)";
    // The type is checked as soon as its value is read: "bogus" is reported although the text
    // breaks off later. The other members wait until the object has closed, so in
    // {"type":"space_pong","id":"1",} the trailing comma is reported and not the string id. In the
    // nesting case the message object is level 1 and the 127th bracket opens level 128, which is
    // the one refused.
    const ErrorCase cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {" \n ", "EOF while parsing a value at line 2 column 1"},
        {"null", "invalid type: null, expected internally tagged enum ServerMessage at line 1 column 4"},
        {"[1]", "invalid type: sequence, expected internally tagged enum ServerMessage at line 1 column 1"},
        {R"("x")", R"(invalid type: string "x", expected internally tagged enum ServerMessage at line 1 column 3)"},
        {"12", "invalid type: integer `12`, expected internally tagged enum ServerMessage at line 1 column 2"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {R"({"type":"space_pong","id":42}x)", "trailing characters at line 1 column 30"},
        {R"({"id":42})", "missing field `type` at line 1 column 9"},
        {"{}", "missing field `type` at line 1 column 2"},
        {R"({"type":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
        {R"({"type":null})", "invalid type: null, expected variant identifier at line 1 column 12"},
        {R"({"type":{"a":1}})", "invalid type: map, expected variant identifier at line 1 column 9"},
        {R"({"type":["space_pong"]})", "invalid type: sequence, expected variant identifier at line 1 column 9"},
        {R"({"type":"space_ping","id":1})", "unknown variant `space_ping`" + unknown_tail + " at line 1 column 20"},
        {R"({"type":"SPACE_PONG","id":1})", "unknown variant `SPACE_PONG`" + unknown_tail + " at line 1 column 20"},
        {R"({"type":"bogus","id":)", "unknown variant `bogus`" + unknown_tail + " at line 1 column 15"},
        // Received text inside an error keeps the error on one line.
        {R"({"type":"a\nb\u0001"})", "unknown variant `a\\nb\\u{1}`" + unknown_tail + " at line 1 column 20"},
        {R"({"id":[1,{"a":2}],"type":"bogus",)", "unknown variant `bogus`" + unknown_tail + " at line 1 column 32"},
        {R"({"type":"space_pong","id":1,"type":"space_pong"})", "duplicate field `type` at line 1 column 34"},
        {R"({"type":"space_pong","id":"1",})", "trailing comma at line 1 column 31"},
        {R"({"type":"space_pong","id":1,"x":[})", "expected value at line 1 column 34"},
        {R"({"type":"space_pong","id":1e400})", "number out of range at line 1 column 31"},
        {R"({"type":"space_pong","id")", "EOF while parsing an object at line 1 column 25"},
        {R"({"type":"space_pong","id":1)", "EOF while parsing an object at line 1 column 27"},
        {R"({"type":"space_pong" "id":1})", "expected `,` or `}` at line 1 column 22"},
        {R"({type:"space_pong"})", "key must be a string at line 1 column 2"},
        {"{\"type\":\"space_pong\",\n\"id\":1,\n\"x\":tru}", "expected ident at line 3 column 8"},
        {deep_prefix + std::string(127, '[') + std::string(127, ']') + "}",
         "recursion limit exceeded at line 1 column " + std::to_string(deep_prefix.size() + 127)},
        {R"({"type":"space_pong","id":1} {)", "trailing characters at line 1 column 30"},
    };
    for (const auto& c : cases) {
        auto m = ServerMessage::from_json(c.text);
        // Fatal, because error() may only be read when decoding has failed.
        ASSERT_FALSE(m) << c.text;
        EXPECT_EQ(m.error(), c.error) << c.text;
    }
}

// These texts hold a complete object with a known type, so the fault appears while its members are
// decoded and no position is added. Text after the object is looked at later still:
// {"type":"space_pong"} x reports the missing id and not the trailing x.
TEST(ServerMessage, MemberFaultsHaveNoPosition) {
    // Members are decoded in text order and missing ones are looked for at the end. So
    // "id":null,"id":2 reports the null, while "id":1,"id":2 gets as far as the duplicate. A
    // repeated optional member is a duplicate even when both values are null. Whole numbers
    // written as 1.0 or 5e0 are floating point and not u64, and 18446744073709551616, one above
    // the largest u64, is read as floating point too. A negative integer has the right type but an
    // invalid value.
    const ErrorCase cases[] = {
        {R"({"type":"space_pong"})", "missing field `id`"},
        {R"({"type":"space_pong"} x)", "missing field `id`"},
        {R"({"type":"space_pong","id":1,"id":2})", "duplicate field `id`"},
        {R"({"type":"space_ack","commandId":"c","version":1,"entityId":null,"entityId":null})", "duplicate field `entityId`"},
        {R"({"type":"space_pong","id":null,"id":2})", "invalid type: null, expected u64"},
        {R"({"type":"space_pong","id":-1})", "invalid value: integer `-1`, expected u64"},
        {R"({"type":"space_pong","id":1.0})", "invalid type: floating point `1.0`, expected u64"},
        {R"({"type":"space_pong","id":5e0})", "invalid type: floating point `5.0`, expected u64"},
        {R"({"type":"space_pong","id":18446744073709551616})", "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
        {R"({"type":"space_pong","id":null})", "invalid type: null, expected u64"},
        {R"({"type":"space_pong","id":"1"})", R"(invalid type: string "1", expected u64)"},
        {R"({"type":"space_pong","id":true})", "invalid type: boolean `true`, expected u64"},
        {R"({"type":"space_snapshot"})", "missing field `subscriptionId`"},
        {R"({"type":"space_snapshot","subscriptionId":"s","version":1,"seq":2,"at":"x","entities":[]})", R"(invalid type: string "x", expected f64)"},
        {R"({"type":"space_delta","subscriptionId":"s","version":1,"seq":2,"at":3})", "missing field `changes`"},
        {R"({"type":"space_query_result","requestId":"r","version":1,"entities":{}})", "invalid type: map, expected a sequence"},
        {R"({"type":"space_ack","commandId":7,"version":1})", "invalid type: integer `7`, expected a string"},
        {R"({"type":"space_ack","version":1})", "missing field `commandId`"},
        {R"({"type":"space_error","code":"E","message":"m","commandId":null,"commandId":"c"})", "duplicate field `commandId`"},
        {R"({"type":"space_error","commandId":"c","code":"E"})", "missing field `message`"},
        {R"({"type":"file_progress"})", "missing field `loaded`"},
        {R"({"type":"file_progress","loaded":1,"queued":1})", "invalid type: integer `1`, expected a boolean"},
        {R"({"type":"file_failed","message":["m"]})", "invalid type: sequence, expected a string"},
        // Entities.
        {snapshot_with(R"([{"id":"e1","version":1}])"), "missing field `dimensions`"},
        {snapshot_with(R"([{"dimensions":{}}])"), "missing field `id`"},
        {snapshot_with(R"([{"id":"e1","version":3.0,"dimensions":{}}])"), "invalid type: floating point `3.0`, expected u64"},
        {snapshot_with(R"([{"id":"e1","version":-1,"dimensions":{}}])"), "invalid value: integer `-1`, expected u64"},
        {snapshot_with(R"([{"id":"e1","version":"3","dimensions":{}}])"), R"(invalid type: string "3", expected u64)"},
        {snapshot_with(R"([{"id":"e1","id":"e2","version":1,"dimensions":{}}])"), "duplicate field `id`"},
        {snapshot_with(R"([{"id":"e1","version":1,"dimensions":null}])"), "invalid type: null, expected a map"},
        {snapshot_with(R"([1])"), "invalid type: integer `1`, expected struct SpaceEntity"},
        {snapshot_with(R"(null)"), "invalid type: null, expected a sequence"},
        // Changes.
        {delta_with(R"([{"id":"e1"}])"), "missing field `op`"},
        {delta_with(R"([{"op":"Upsert"}])"), "unknown variant `Upsert`, expected `upsert` or `remove`"},
        {delta_with(R"([{"op":"delete"}])"), "unknown variant `delete`, expected `upsert` or `remove`"},
        {delta_with(R"([{"op":0}])"), "invalid type: integer `0`, expected string or map"},
        {delta_with(R"([{"op":"up\r\nsert"}])"), "unknown variant `up\\r\\nsert`, expected `upsert` or `remove`"},
        {delta_with(R"([{"op":"upsert","entity":{"id":"e1","version":1}}])"), "missing field `dimensions`"},
        {delta_with(R"([{"op":"remove","op":"remove"}])"), "duplicate field `op`"},
        {delta_with(R"([{"op":"remove","version":-2}])"), "invalid value: integer `-2`, expected u64"},
        {delta_with(R"(["x"])"), R"(invalid type: string "x", expected struct SpaceChange)"},
        // The first fault in text order wins over members missing after it.
        {R"({"type":"space_snapshot","entities":[1]})", "invalid type: integer `1`, expected struct SpaceEntity"},
    };
    for (const auto& c : cases) {
        auto m = ServerMessage::from_json(c.text);
        ASSERT_FALSE(m) << c.text;
        EXPECT_EQ(m.error(), c.error) << c.text;
    }
}

// Decodes the text and returns the alternative T, which must be one of the message structs and
// default-constructible. Fatal gtest assertions cannot be used in a function that returns a value,
// so a failure is recorded and an empty T returned, and the caller's own comparisons still run.
template <class T>
T decode_as(const std::string& text) {
    auto m = ServerMessage::from_json(text);
    EXPECT_TRUE(m) << text << ": " << (m ? "" : m.error());
    if (!m) return T{};
    // get_if gives null for another message type instead of throwing. The pointer refers into the
    // local m, which is why the value is returned as a copy.
    const T* v = std::get_if<T>(&m->value);
    EXPECT_NE(v, nullptr) << text;
    return v ? *v : T{};
}

TEST(ServerMessage, PongInAnyMemberOrder) {
    for (const char* text : {R"({"type":"space_pong","id":42})", R"({"id":42,"type":"space_pong"})",
                             R"({"type":"space_pong","id":42,"extra":[1,{"type":null}]})",
                             " \t{\"type\" : \"space\\u005fpong\" , \"id\" : 42 }  \n",
                             R"({"type":"space_pong","id":42,"Type":"x","ID":"y"})"}) {
        EXPECT_EQ(decode_as<SM::SpacePong>(text).id, 42U) << text;
    }
    // The largest u64 must arrive exactly; a detour through a double would round it up to
    // 18446744073709551616.
    EXPECT_EQ(decode_as<SM::SpacePong>(R"({"type":"space_pong","id":18446744073709551615})").id, 18446744073709551615ULL);
}

// For an optional member, null means the same as leaving it out. An empty string or false is a
// value and must stay distinguishable from absence, which is why the expectations compare with a
// filled optional.
TEST(ServerMessage, OptionalMembers) {
    auto ack = decode_as<SM::SpaceAck>(R"({"type":"space_ack","commandId":"c1","version":7})");
    EXPECT_EQ(ack.command_id, "c1");
    EXPECT_EQ(ack.version, 7U);
    EXPECT_FALSE(ack.entity_id);
    EXPECT_FALSE(decode_as<SM::SpaceAck>(R"({"type":"space_ack","commandId":"c1","version":7,"entityId":null})").entity_id);
    EXPECT_EQ(decode_as<SM::SpaceAck>(R"({"type":"space_ack","commandId":"c1","version":7,"entityId":""})").entity_id,
              std::optional<std::string>(""));

    auto p = decode_as<SM::FileProgress>(R"({"type":"file_progress","loaded":10})");
    EXPECT_EQ(p.loaded, 10U);
    // Tests presence and not content: a "queued" of false would count as set here.
    EXPECT_FALSE(p.entity_id || p.cid || p.total || p.queued || p.role);
    // p is replaced as a whole, so nothing from the previous message can carry over into these
    // checks.
    p = decode_as<SM::FileProgress>(R"({"type":"file_progress","loaded":10,"total":null,"queued":true})");
    EXPECT_FALSE(p.total);
    EXPECT_EQ(p.queued, std::optional<bool>(true));
    p = decode_as<SM::FileProgress>(R"({"type":"file_progress","entityId":"e","cid":"k","loaded":1,"total":9,"queued":false,"role":"r"})");
    EXPECT_EQ(p.entity_id, std::optional<std::string>("e"));
    EXPECT_EQ(p.cid, std::optional<std::string>("k"));
    EXPECT_EQ(p.total, std::optional<std::uint64_t>(9));
    EXPECT_EQ(p.queued, std::optional<bool>(false));
    EXPECT_EQ(p.role, std::optional<std::string>("r"));

    auto e = decode_as<SM::SpaceError>(R"({"type":"space_error","code":"E1","message":"bad \"x\"","commandId":null})");
    EXPECT_FALSE(e.command_id);
    EXPECT_EQ(e.code, "E1");
    EXPECT_EQ(e.message, "bad \"x\"");

    auto f = decode_as<SM::FileFailed>(R"({"type":"file_failed","message":"gone","cid":"k"})");
    EXPECT_EQ(f.message, "gone");
    EXPECT_EQ(f.cid, std::optional<std::string>("k"));
    EXPECT_FALSE(f.entity_id);
}

// Inside "dimensions" the keys are free data, so a repeated key is no fault and the later value
// wins: "a" ends as "later" and not 2.0. The entity's own members are stricter, as a second "id"
// is refused in the fault cases. Unknown entity members are skipped, and an empty id and version 0
// are accepted.
TEST(ServerMessage, SnapshotsQueryResultsAndEntities) {
    auto s = decode_as<SM::SpaceSnapshot>(snapshot_with(
        R"([{"id":"e1","version":4,"dimensions":{"b":1,"a":2.0,"a":"later","c":{"type":"x"}},"extra":[{}]},)"
        R"({"dimensions":{},"version":0,"id":""}])"));
    EXPECT_EQ(s.subscription_id, "s");
    EXPECT_EQ(s.seq, 2U);
    EXPECT_EQ(s.at, 3.5);
    ASSERT_EQ(s.entities.size(), 2U);
    EXPECT_EQ(s.entities[0].id, "e1");
    EXPECT_EQ(s.entities[0].version, 4U);
    // json_text writes the keys in sorted order, so "a" comes first although the text began with
    // "b". The nested "type" is plain data and is not mistaken for a message tag.
    EXPECT_EQ(space_protocol::json_text(s.entities[0].dimensions), R"({"a":"later","b":1,"c":{"type":"x"}})");
    EXPECT_EQ(s.entities[1].id, "");
    // An empty map must stay an object and not turn into null.
    EXPECT_TRUE(s.entities[1].dimensions.is_object());

    // An integer "at" becomes a float.
    auto at = decode_as<SM::SpaceSnapshot>(R"({"type":"space_snapshot","subscriptionId":"s","version":1,"seq":2,"at":12,"entities":[]})");
    EXPECT_EQ(at.at, 12.0);
    EXPECT_TRUE(at.entities.empty());
    EXPECT_EQ(decode_as<SM::SpaceSnapshot>(R"({"type":"space_snapshot","subscriptionId":"s","version":1,"seq":2,"at":-1,"entities":[]})").at, -1.0);

    auto q = decode_as<SM::SpaceQueryResult>(R"({"type":"space_query_result","requestId":"r","version":9,"entities":[]})");
    EXPECT_EQ(q.request_id, "r");
    EXPECT_EQ(q.version, 9U);
}

// A change does not need the members its op has no use for, and null ones count as absent: the
// first removal sends a null entity and version and equals one without them.
TEST(ServerMessage, DeltaChanges) {
    auto d = decode_as<SM::SpaceDelta>(delta_with(
        R"([{"op":"upsert","entity":{"id":"e1","version":2,"dimensions":{"k":null}}},)"
        R"({"op":"remove","id":"e1","entity":null,"version":null},{"op":"remove","id":"e2","version":5}])"));
    ASSERT_EQ(d.changes.size(), 3U);
    EXPECT_EQ(d.changes[0].op, ChangeOp::Upsert);
    ASSERT_TRUE(d.changes[0].entity);
    EXPECT_EQ(d.changes[0].entity->version, 2U);
    // Null is an ordinary value inside dimensions, so the key is kept, unlike a null optional
    // member.
    EXPECT_TRUE(d.changes[0].entity->dimensions.at("k").is_null());
    EXPECT_EQ(d.changes[1], (SpaceChange{ChangeOp::Remove, std::nullopt, "e1", std::nullopt}));
    EXPECT_EQ(d.changes[2], (SpaceChange{ChangeOp::Remove, std::nullopt, "e2", 5U}));
    EXPECT_EQ(d.at, 3.0);
}

// Nesting also counts inside members that are thrown away. The message object plus 126 arrays
// makes 127 levels, the deepest accepted; one more is refused in the position cases above.
TEST(ServerMessage, NestingLimitInsideIgnoredMembers) {
    const std::string prefix = R"({"type":"space_pong","id":1,"x":)";
    EXPECT_EQ(decode_as<SM::SpacePong>(prefix + std::string(126, '[') + std::string(126, ']') + "}").id, 1U);
    const std::string object_prefix = R"({"type":"space_pong","id":1,"x":)";
    std::string nested;
    // The same depth with objects. Each level has its own "type" key, which must neither replace
    // the message's type nor count as a duplicate of it.
    for (int k = 0; k < 126; ++k) nested += "{\"type\":";
    nested += "1";
    for (int k = 0; k < 126; ++k) nested += "}";
    EXPECT_EQ(decode_as<SM::SpacePong>(object_prefix + nested + "}").id, 1U);
}

} // namespace
