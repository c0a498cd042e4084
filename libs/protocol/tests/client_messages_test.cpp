/*
 * Pins down the exact JSON text that client messages and filters are written as. One test runs a
 * table of messages through to_json, the other runs filters through append_filter, and both
 * compare whole strings, so member order, number spelling and the choice between leaving out and
 * writing null all count. The table concentrates on edges: largest integers, non-finite numbers,
 * empty lists and absent optionals. The filter test also checks that a copied filter equals its
 * source and is written alike.
 */
#include <space_protocol/client_messages.hpp>
#include <space_protocol/projection.hpp>

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace {

using namespace space_protocol::messages;
using space_protocol::Json;
using M = SpaceMutation;
using C = ClientMessage;

constexpr double inf = std::numeric_limits<double>::infinity();

// Passing `{}` or nullopt for a list leaves the member out of the text, while an empty vector is
// written as `[]`. The nested filter is owned through a unique_ptr, so it is moved in.
SpaceFilter filter_with(std::optional<std::vector<SpacePredicate>> all, std::optional<std::vector<SpacePredicate>> any,
                        std::unique_ptr<SpaceFilter> not_filter = nullptr) {
    SpaceFilter f;
    f.all = std::move(all);
    f.any = std::move(any);
    f.not_filter = std::move(not_filter);
    return f;
}

Json dims_yaw_then_kind() {
    Json d = Json::object();
    // Inserted in reverse of alphabetical order on purpose for the sorting case, whose expected
    // text has `entity.kind` first.
    d["space.yaw"] = 0.5;
    d["entity.kind"] = "box";
    return d;
}

// The entries are filled by position, so the order of these members matters. `name` only labels
// failures.
struct Case {
    const char* name;
    ClientMessage message;
    const char* text;
};

std::vector<Case> cases() {
    std::vector<Case> c;
    c.push_back({"ping", C::SpacePing{7}, R"({"type":"space_ping","id":7})"});
    // The largest 64-bit value must come out digit for digit, which a detour through a double
    // would not preserve.
    c.push_back({"ping max", C::SpacePing{std::numeric_limits<std::uint64_t>::max()},
                 R"({"type":"space_ping","id":18446744073709551615})"});
    // An absent session id leaves no trace in the text; in the next case it appears between name
    // and templateId.
    c.push_back({"join main", C::SpaceJoin{"Ann", std::nullopt, "qelmor-3d", 1},
                 R"({"type":"space_join","name":"Ann","templateId":"qelmor-3d","schemaVersion":1})"});
    c.push_back({"join session", C::SpaceJoin{"Ann", "s2", "qelmor-3d", 4294967295U},
                 R"({"type":"space_join","name":"Ann","sessionId":"s2","templateId":"qelmor-3d","schemaVersion":4294967295})"});
    c.push_back({"query without limit, empty filter", C::SpaceQuery{"r1", {}, std::nullopt},
                 R"({"type":"space_query","requestId":"r1","filter":{}})"});
    c.push_back({"query with limit", C::SpaceQuery{"r1", {}, std::numeric_limits<std::uint64_t>::max()},
                 R"({"type":"space_query","requestId":"r1","filter":{},"limit":18446744073709551615})"});
    // Also ties the projection helper to the text: session_filter has to yield a single equality
    // test on `session.id`.
    c.push_back({"subscribe", C::SpaceSubscribe{"sub1", space_protocol::projection::session_filter("s1")},
                 R"({"type":"space_subscribe","subscriptionId":"sub1","filter":{"all":[{"dim":"session.id","eq":"s1"}]}})"});
    c.push_back({"unsubscribe", C::SpaceUnsubscribe{"sub1"}, R"({"type":"space_unsubscribe","subscriptionId":"sub1"})"});
    // Whole doubles keep their fraction, so 1.0 is written as `1.0` and not `1`. The absent pitch
    // is left out.
    c.push_back({"import without pitch", C::SpaceImportUrl{"c1", "e1", "http://x/a.png", {1.0, 2.5, -3.0}, 0.25, std::nullopt},
                 R"({"type":"space_import_url","commandId":"c1","entityId":"e1","url":"http://x/a.png","position":[1.0,2.5,-3.0],"yaw":0.25})"});
    // Infinity and NaN become null, since JSON has no spelling for them. The pitch holds a value
    // here, minus infinity, so its member is written as null, whereas an absent pitch is omitted.
    // 1e16 shows the switch to exponent form.
    c.push_back({"import non-finite", C::SpaceImportUrl{"c1", "e1", "u", {inf, 0.0, 1e16}, std::nan(""), -inf},
                 R"({"type":"space_import_url","commandId":"c1","entityId":"e1","url":"u","position":[null,0.0,1e+16],"yaw":null,"pitch":null})"});
    c.push_back({"import with pitch", C::SpaceImportUrl{"c1", "e1", "u", {0.0, 0.0, 0.0}, 0.0, 0.00001},
                 R"({"type":"space_import_url","commandId":"c1","entityId":"e1","url":"u","position":[0.0,0.0,0.0],"yaw":0.0,"pitch":0.00001})"});
    // Unlike other absent optionals in this table, a missing cid is written as an explicit null.
    c.push_back({"avatar without key", C::SpaceSetAvatar{"c2", std::nullopt},
                 R"({"type":"space_set_avatar","commandId":"c2","cid":null})"});
    c.push_back({"avatar with key", C::SpaceSetAvatar{"c2", "bafy"},
                 R"({"type":"space_set_avatar","commandId":"c2","cid":"bafy"})"});
    c.push_back({"file request", C::FileRequest{"c3", "e3"}, R"({"type":"file_request","commandId":"c3","entityId":"e3"})"});

    c.push_back({"create sorts dimensions", C::SpaceMutate{M::Create{"c1", "e1", dims_yaw_then_kind()}},
                 R"({"type":"space_mutate","mutation":{"op":"create","commandId":"c1","entityId":"e1","dimensions":{"entity.kind":"box","space.yaw":0.5}}})"});
    c.push_back({"create empty dimensions", C::SpaceMutate{M::Create{"c1", "e1", Json::object()}},
                 R"({"type":"space_mutate","mutation":{"op":"create","commandId":"c1","entityId":"e1","dimensions":{}}})"});
    // The trailing `{}` arguments are absent optionals, so unset, if and ifVersion are omitted.
    // The members of `set` come out sorted, crouch before lean.
    c.push_back({"patch with set only",
                 C::SpaceMutate{M::Patch{"c1", "e1", Json{{"space.lean", 0.0}, {"space.crouch", 0.5}}, {}, {}, {}}},
                 R"({"type":"space_mutate","mutation":{"op":"patch","commandId":"c1","entityId":"e1","set":{"space.crouch":0.5,"space.lean":0.0}}})"});
    // Present but empty differs from absent: the empty vector gives `"unset":[]`, while the two
    // optionals after it vanish.
    c.push_back({"patch with empty set and unset", C::SpaceMutate{M::Patch{"c1", "e1", Json::object(), std::vector<std::string>{}, {}, {}}},
                 R"({"type":"space_mutate","mutation":{"op":"patch","commandId":"c1","entityId":"e1","set":{},"unset":[]}})"});
    // The condition compares with a JSON null, which is a value that is present, so `"eq":null`
    // must be written. The unsigned 1 stays an integer, without a fraction.
    c.push_back({"patch with every member",
                 C::SpaceMutate{M::Patch{"c1", "e1", Json{{"k", 1U}}, std::vector<std::string>{"a", "b"},
                                         std::vector<SpaceCondition>{{"d", Json(nullptr), std::nullopt}},
                                         std::numeric_limits<std::uint64_t>::max()}},
                 R"({"type":"space_mutate","mutation":{"op":"patch","commandId":"c1","entityId":"e1","set":{"k":1},"unset":["a","b"],"if":[{"dim":"d","eq":null}],"ifVersion":18446744073709551615}})"});
    c.push_back({"delete plain", C::SpaceMutate{M::Delete{"c1", "e1", {}, {}}},
                 R"({"type":"space_mutate","mutation":{"op":"delete","commandId":"c1","entityId":"e1"}})"});
    // Version 0 and an empty condition list are values, so both are written. A writer testing for
    // non-zero or non-empty would fail here.
    c.push_back({"delete with version zero and empty conditions", C::SpaceMutate{M::Delete{"c1", "e1", std::vector<SpaceCondition>{}, 0U}},
                 R"({"type":"space_mutate","mutation":{"op":"delete","commandId":"c1","entityId":"e1","if":[],"ifVersion":0}})"});
    // Covers a bare condition, then isAbsent false, which must still be written, then both members
    // together with `eq` first.
    c.push_back({"delete conditions",
                 C::SpaceMutate{M::Delete{"c1", "e1",
                                          std::vector<SpaceCondition>{{"k", std::nullopt, std::nullopt},
                                                                      {"k", std::nullopt, false},
                                                                      {"k", Json("v"), true}},
                                          std::nullopt}},
                 R"({"type":"space_mutate","mutation":{"op":"delete","commandId":"c1","entityId":"e1","if":[{"dim":"k"},{"dim":"k","isAbsent":false},{"dim":"k","eq":"v","isAbsent":true}]}})"});
    c.push_back({"duplicate", C::SpaceMutate{M::Duplicate{"c1", "e1", "e2"}},
                 R"({"type":"space_mutate","mutation":{"op":"duplicate","commandId":"c1","entityId":"e1","newEntityId":"e2"}})"});
    c.push_back({"claim", C::SpaceMutate{M::Claim{"c1", "e1"}},
                 R"({"type":"space_mutate","mutation":{"op":"claim","commandId":"c1","entityId":"e1"}})"});
    c.push_back({"release", C::SpaceMutate{M::Release{"c1", "e1"}},
                 R"({"type":"space_mutate","mutation":{"op":"release","commandId":"c1","entityId":"e1"}})"});
    c.push_back({"strings are escaped", C::SpaceJoin{"a\"b\\\t\x01/", std::nullopt, "", 0},
                 R"({"type":"space_join","name":"a\"b\\\t\u0001/","templateId":"","schemaVersion":0})"});
    return c;
}

TEST(ClientMessage, ExactText) {
    for (const auto& c : cases()) {
        auto text = c.message.to_json();
        // Has to stop the test on failure, because the next line dereferences the result.
        ASSERT_TRUE(text) << c.name;
        EXPECT_EQ(*text, c.text) << c.name;
    }
}

TEST(ClientMessage, Filters) {
    using P = SpacePredicate;
    const std::vector<std::pair<SpaceFilter, const char*>> filters = [] {
        std::vector<std::pair<SpaceFilter, const char*>> f;
        f.emplace_back(SpaceFilter{}, "{}");
        // An empty filter inside `not` still counts as present and gives `{}`; a null pointer
        // would drop the member.
        f.emplace_back(filter_with({}, {}, std::make_unique<SpaceFilter>()), R"({"not":{}})");
        f.emplace_back(filter_with(std::vector<P>{}, std::vector<P>{}), R"({"all":[],"any":[]})");
        // A range with neither bound is written as an empty object.
        f.emplace_back(filter_with(std::vector<P>{{P::Range{"k", {}}}}, {}), R"({"all":[{"dim":"k","range":{}}]})");
        f.emplace_back(filter_with(std::vector<P>{{P::Eq{"k", Json(nullptr)}}}, {}), R"({"all":[{"dim":"k","eq":null}]})");
        // An absent bound is omitted, but an infinite one is present and becomes null: compare the
        // range with only a max of 2.0 to the one from minus infinity to 1e16. In the `in` list,
        // 1U stays `1` and 2.0 stays `2.0`.
        f.emplace_back(filter_with({}, std::vector<P>{{P::In{"k", {Json(1U), Json("a"), Json(2.0)}}},
                                                      {P::Range{"k", {0.5, std::nullopt}}},
                                                      {P::Range{"k", {std::nullopt, 2.0}}},
                                                      {P::Range{"k", {-inf, 1e16}}},
                                                      {P::Within{"p", {{0.0, 0.0, 0.0}, {1.0, inf, 2.5}}}}}),
                       R"({"any":[{"dim":"k","in":[1,"a",2.0]},{"dim":"k","range":{"min":0.5}},{"dim":"k","range":{"max":2.0}},)"
                       R"({"dim":"k","range":{"min":null,"max":1e+16}},{"dim":"p","within":{"min":[0.0,0.0,0.0],"max":[1.0,null,2.5]}}]})");
        // Builds a filter whose `not` holds an empty filter, then moves it into the `not` of
        // another, which gives `"not":{"not":{}}`. The compared object lists y before x, yet the
        // text has x first.
        auto inner = std::make_unique<SpaceFilter>(filter_with({}, {}, std::make_unique<SpaceFilter>()));
        f.emplace_back(filter_with(std::vector<P>{{P::Eq{"a", Json::object({{"y", 1U}, {"x", Json::array()}})}}},
                                   std::vector<P>{}, std::move(inner)),
                       R"({"all":[{"dim":"a","eq":{"x":[],"y":1}}],"any":[],"not":{"not":{}}})");
        return f;
    }();
    for (const auto& [filter, text] : filters) {
        std::string out;
        append_filter(out, filter);
        EXPECT_EQ(out, text);
        // A copy is deep and writes the same text.
        SpaceFilter copy = filter;
        std::string again;
        append_filter(again, copy);
        EXPECT_EQ(again, text);
        // Equality has to look through the owned nested filter, since the copy holds its own
        // pointer.
        EXPECT_EQ(copy, filter);
    }
}

} // namespace
