/*
 * Decodes welcome messages, whose nested self, scope, filter, ICE server and IPFS parts make them
 * the most deeply structured text tested here. A table of valid members is turned into message
 * text, and each test replaces, drops or adds members, so that one deviation at a time meets the
 * reader. Filters get the closest look: how an untagged predicate picks its variant, how deep
 * filters may nest, and whether filters written by append_filter read back equal. Expected errors
 * are compared as full strings.
 */
#include <space_protocol/server_messages.hpp>

#include <map>

#include <gtest/gtest.h>

namespace {

using namespace space_protocol::messages;
using space_protocol::Json;
using P = SpacePredicate;

// The filter is inserted as raw text, so it may be malformed. The write part stays valid, so a
// fault reported with this scope comes from the read filter.
std::string scope_with(const std::string& read_filter) {
    return R"({"sessionId":"s1","read":{"dims":["space.position"],"filter":)" + read_filter +
           R"(},"write":{"dims":[],"filter":{},"canCreate":true,"canDelete":false,"maxEntities":500}})";
}

// Kept as a list and not a map because the text order matters: the first bad member in the text
// decides the error. The values are raw JSON, so strings bring their own quotes. "iceServers" is
// left out since it is optional, and tests add it through the changes.
const std::vector<std::pair<std::string, std::string>> base_members = {
    {"self", R"({"peerId":"p1","entityId":"e1","name":"Ann","color":"#ff0000"})"},
    {"sessionId", R"("s1")"},
    {"templateId", R"("qelmor-3d")"},
    {"schemaVersion", "1"},
    {"scope", scope_with(R"({"all":[{"dim":"session.id","eq":"s1"}]})")},
    {"dimensions", R"({"space.name":"Hall"})"},
    {"subscriptionId", R"("sub1")"},
    {"version", "10"},
    {"seq", "3"},
    {"at", "1700000000000.5"},
    {"entities", R"([{"id":"e1","version":1,"dimensions":{"entity.kind":"peer"}}])"},
    {"ipfs", R"({"peerId":"12D3KooWabc","wsPort":4002})"},
    {"tickRate", "20"},
};

// The base welcome with members replaced (a value), left out (none) or added; `extra` is raw text
// appended after the last member.
std::string welcome(const std::map<std::string, std::optional<std::string>>& changes = {}, const std::string& extra = "") {
    std::string out = R"({"type":"space_welcome")";
    // The comma can be written unconditionally because the type member already stands before
    // whatever is added.
    auto add = [&](const std::string& key, const std::string& value) { out += ",\"" + key + "\":" + value; };
    for (const auto& [key, value] : base_members) {
        // A change without a value matches neither branch below, and that is how a member is left
        // out. A replaced member keeps its place in the text, so the order of faults does not
        // shift.
        auto it = changes.find(key);
        if (it == changes.end()) {
            add(key, value);
        } else if (it->second) {
            add(key, *it->second);
        }
    }
    // Changes for keys outside the base table go after it, sorted by key as the map iterates. One
    // without a value is ignored, as there is nothing to leave out.
    for (const auto& [key, value] : changes) {
        const bool in_base = std::any_of(base_members.begin(), base_members.end(), [&](auto& m) { return m.first == key; });
        if (!in_base && value) add(key, *value);
    }
    // The extra text must bring its own leading comma. It can repeat a key, which the map of
    // changes cannot do.
    return out + extra + "}";
}

// Records a failure without stopping and returns an empty welcome, because fatal gtest assertions
// are not possible in a function with a return value. Tests that expect an error call from_json
// themselves.
SpaceWelcome decode(const std::string& text) {
    auto m = ServerMessage::from_json(text);
    EXPECT_TRUE(m) << text << ": " << (m ? "" : m.error());
    if (!m) return {};
    auto* w = std::get_if<ServerMessage::SpaceWelcome>(&m->value);
    EXPECT_NE(w, nullptr);
    return w ? *w : SpaceWelcome{};
}

TEST(Welcome, DecodesEveryMember) {
    const SpaceWelcome w = decode(welcome());
    EXPECT_EQ(w.self, (SpaceSelf{"p1", "e1", "Ann", "#ff0000"}));
    EXPECT_EQ(w.session_id, "s1");
    EXPECT_EQ(w.template_id, "qelmor-3d");
    EXPECT_EQ(w.schema_version, 1U);
    EXPECT_EQ(w.scope.session_id, "s1");
    EXPECT_EQ(w.scope.read.dims, std::vector<std::string>{"space.position"});
    // Fatal, as the next line dereferences the optional.
    ASSERT_TRUE(w.scope.read.filter.all);
    EXPECT_EQ(*w.scope.read.filter.all, (std::vector<P>{{P::Eq{"session.id", Json("s1")}}}));
    EXPECT_EQ(w.scope.write, (SpaceWriteScope{{}, {}, true, false, 500}));
    EXPECT_EQ(w.dimensions, (Json{{"space.name", "Hall"}}));
    EXPECT_EQ(w.subscription_id, "sub1");
    EXPECT_EQ(w.version, 10U);
    EXPECT_EQ(w.seq, 3U);
    // Exact comparison is fine here, since a double holds this number with its half precisely.
    EXPECT_EQ(w.at, 1700000000000.5);
    ASSERT_EQ(w.entities.size(), 1U);
    EXPECT_EQ(w.entities[0].id, "e1");
    EXPECT_EQ(w.ipfs, (IpfsInfo{"12D3KooWabc", 4002}));
    // The base text has no "iceServers", so the optional must stay unset.
    EXPECT_FALSE(w.ice_servers);
    EXPECT_EQ(w.tick_rate, 20U);
}

TEST(Welcome, AcceptedForms) {
    // Null leaves the list unset, whereas an empty array gives a list without entries; callers can
    // tell the two apart.
    EXPECT_FALSE(decode(welcome({{"iceServers", "null"}})).ice_servers);
    EXPECT_EQ(decode(welcome({{"iceServers", "[]"}})).ice_servers, std::vector<IceServer>{});
    // "urls" is required but may be empty. A null credential counts as absent even beside a given
    // username.
    EXPECT_EQ(decode(welcome({{"iceServers", R"([{"urls":[]},{"urls":["turn:a"],"username":"u","credential":null}])"}})).ice_servers,
              (std::vector<IceServer>{{{}, std::nullopt, std::nullopt}, {{"turn:a"}, "u", std::nullopt}}));
    EXPECT_EQ(decode(welcome({{"tickRate", "0"}})).tick_rate, 0U);
    // 65535 is the largest value for a 16-bit port; the fault cases send 65536.
    EXPECT_EQ(decode(welcome({{"ipfs", R"({"peerId":"p","wsPort":65535})"}})).ipfs.ws_port, 65535U);
    EXPECT_EQ(decode(welcome({{"at", "42"}})).at, 42.0);
    EXPECT_EQ(decode(welcome({{"dimensions", "{}"}})).dimensions, Json::object());
    // 4294967295 is the largest 32-bit value, and the fault cases send one more.
    EXPECT_EQ(decode(welcome({{"schemaVersion", "4294967295"}})).schema_version, 4294967295U);
    // The unknown member holds its own "peerId" with a wrong type. It is skipped as a whole, so
    // the outer "peerId" is neither replaced nor reported as a duplicate.
    EXPECT_EQ(decode(welcome({{"self", R"({"peerId":"p1","x":[{"a":1},{"peerId":5}],"entityId":"e1","name":"","color":""})"}})).self,
              (SpaceSelf{"p1", "e1", "", ""}));
    // Covers the largest 64-bit entity limit, a null "not" in the write filter, and both
    // permissions the other way round from the base scope.
    const std::string max_scope = R"({"sessionId":"s","read":{"dims":[],"filter":{}},"write":{"dims":["a"],"filter":{"not":null},"canCreate":false,"canDelete":true,"maxEntities":18446744073709551615}})";
    EXPECT_EQ(decode(welcome({{"scope", max_scope}})).scope.write.max_entities, 18446744073709551615ULL);
    // A key differing only in case is another key.
    EXPECT_EQ(decode(welcome({{"SessionId", R"("x")"}})).session_id, "s1");
}

TEST(Welcome, Faults) {
    // A faulty value beats a missing member: without "self" and with "tickRate" as a string, the
    // string is reported. With both missing, "self" is named. A number out of range is an invalid
    // value, as with 65536 for a u16, but one written with a point or exponent is an invalid type,
    // so 8e3 is shown as 8000.0. Faults deep inside the scope or the second entity are reported
    // without a path to them.
    const std::pair<std::string, std::string> cases[] = {
        {welcome({{"iceServers", "null"}}, R"(,"iceServers":[])"), "duplicate field `iceServers`"},
        {welcome({{"iceServers", "{}"}}), "invalid type: map, expected a sequence"},
        {welcome({{"iceServers", "[1]"}}), "invalid type: integer `1`, expected struct IceServer"},
        {welcome({{"iceServers", R"([{"username":"u"}])"}}), "missing field `urls`"},
        {welcome({{"iceServers", R"([{"urls":[],"credential":7}])"}}), "invalid type: integer `7`, expected a string"},
        {welcome({{"self", "null"}}), "invalid type: null, expected struct SpaceSelf"},
        {welcome({{"self", std::nullopt}, {"tickRate", std::nullopt}}), "missing field `self`"},
        {welcome({{"tickRate", std::nullopt}}), "missing field `tickRate`"},
        {welcome({{"self", std::nullopt}, {"tickRate", R"("x")"}}), R"(invalid type: string "x", expected u32)"},
        {welcome({{"tickRate", "20.0"}}), "invalid type: floating point `20.0`, expected u32"},
        {welcome({{"tickRate", "-3"}}), "invalid value: integer `-3`, expected u32"},
        {welcome({{"ipfs", R"({"peerId":"p","wsPort":65536})"}}), "invalid value: integer `65536`, expected u16"},
        {welcome({{"ipfs", R"({"peerId":"p","wsPort":-1})"}}), "invalid value: integer `-1`, expected u16"},
        {welcome({{"ipfs", R"({"peerId":"p","wsPort":8080.0})"}}), "invalid type: floating point `8080.0`, expected u16"},
        {welcome({{"ipfs", R"({"peerId":"p","wsPort":8e3})"}}), "invalid type: floating point `8000.0`, expected u16"},
        {welcome({{"ipfs", R"({"peerId":"p"})"}}), "missing field `wsPort`"},
        {welcome({{"ipfs", "1"}}), "invalid type: integer `1`, expected struct IpfsInfo"},
        {welcome({{"dimensions", "null"}}), "invalid type: null, expected a map"},
        {welcome({{"dimensions", "[]"}}), "invalid type: sequence, expected a map"},
        {welcome({{"schemaVersion", "4294967296"}}), "invalid value: integer `4294967296`, expected u32"},
        {welcome({{"sessionId", std::nullopt}, {"sessionid", R"("s1")"}}), "missing field `sessionId`"},
        {welcome({{"scope", "null"}}), "invalid type: null, expected struct SpaceScope"},
        {welcome({{"scope", R"({"sessionId":"s","read":"x","write":{}})"}}), R"(invalid type: string "x", expected struct SpaceReadScope)"},
        {welcome({{"scope", R"({"sessionId":"s","read":{"dims":[],"filter":{}},"write":[]})"}}), "invalid type: sequence, expected struct SpaceWriteScope"},
        {welcome({{"scope", R"({"sessionId":"s","read":{"dims":[],"filter":{}}})"}}), "missing field `write`"},
        {welcome({{"scope", scope_with(R"("x")")}}), R"(invalid type: string "x", expected struct SpaceFilter)"},
        {welcome({{"scope", scope_with(R"({"not":5})")}}), "invalid type: integer `5`, expected struct SpaceFilter"},
        {welcome({{"scope", scope_with(R"({"all":{}})")}}), "invalid type: map, expected a sequence"},
        {welcome({{"scope", scope_with(R"({"any":[],"any":[]})")}}), "duplicate field `any`"},
        {welcome({{"scope", R"({"sessionId":"s","read":{"dims":[1],"filter":{}},"write":{}})"}}), "invalid type: integer `1`, expected a string"},
        {welcome({{"scope", R"({"sessionId":"s","read":{"dims":[],"filter":{}},"write":{"dims":[],"filter":{},"canCreate":1,"canDelete":true,"maxEntities":1}})"}}),
         "invalid type: integer `1`, expected a boolean"},
        {welcome({{"scope", R"({"sessionId":"s","read":{"dims":[],"filter":{}},"write":{"dims":[],"filter":{},"canCreate":true,"canDelete":true,"maxEntities":-1}})"}}),
         "invalid value: integer `-1`, expected usize"},
        {welcome({{"scope", R"({"sessionId":"s","read":{"dims":[],"filter":{}},"write":{"dims":[],"filter":{},"canCreate":true,"canDelete":true}})"}}),
         "missing field `maxEntities`"},
        {welcome({{"entities", R"([{"id":"e","version":1,"dimensions":{}},{"id":"e"}])"}}), "missing field `version`"},
    };
    for (const auto& [text, error] : cases) {
        auto m = ServerMessage::from_json(text);
        // Stops before error() would be read from a message that decoded after all.
        ASSERT_FALSE(m) << text;
        EXPECT_EQ(m.error(), error) << text;
    }
}

// Predicates carry no tag: the first variant whose keys read wins.
TEST(Welcome, FilterPredicates) {
    // One text serves for every failed predicate; why each variant did not fit is not passed on.
    const char* no_match = "data did not match any variant of untagged enum SpacePredicate";
    // When several keys are present, "eq" wins over "in" and "range", and "range" wins over
    // "within". Keys the chosen variant does not use are not checked, so "eq" with "range":5 is
    // accepted. A variant that cannot be read is passed over: "range":"x" falls through to
    // "within". A null "eq" is a value to compare with, range limits may be missing or null, and
    // each corner of "within" needs exactly three numbers. A repeated "dim" spoils the match
    // altogether.
    const std::pair<std::string, std::optional<P>> cases[] = {
        {R"({"dim":"k","eq":null})", P{P::Eq{"k", Json(nullptr)}}},
        {R"({"dim":"k","eq":1,"in":[2]})", P{P::Eq{"k", Json(1U)}}},
        {R"({"eq":{"b":1,"a":[]},"dim":"k","range":5})", P{P::Eq{"k", Json{{"a", Json::array()}, {"b", 1U}}}}},
        {R"({"dim":"k","in":[2,"x",null]})", P{P::In{"k", {Json(2U), Json("x"), Json(nullptr)}}}},
        {R"({"dim":"k","in":5})", std::nullopt},
        {R"({"dim":"k"})", std::nullopt},
        {R"({"dim":5,"eq":1})", std::nullopt},
        {R"({"dim":"k","dim":"k","eq":1})", std::nullopt},
        {R"({"dim":"k","range":{"min":1}})", P{P::Range{"k", {1.0, std::nullopt}}}},
        {R"({"dim":"k","range":{"min":null,"max":2}})", P{P::Range{"k", {std::nullopt, 2.0}}}},
        {R"({"dim":"k","range":{}})", P{P::Range{"k", {}}}},
        {R"({"dim":"k","range":{"min":"1"}})", std::nullopt},
        {R"({"dim":"k","within":{"min":[0,0,0],"max":[1,1]}})", std::nullopt},
        {R"({"dim":"k","within":{"min":[0,0,0],"max":[1,1,1,1]}})", std::nullopt},
        {R"({"dim":"k","within":{"min":[0,0,0]}})", std::nullopt},
        {R"({"dim":"k","within":{"min":[0,-1.5,0],"max":[1,2,3]}})", P{P::Within{"k", {{0.0, -1.5, 0.0}, {1.0, 2.0, 3.0}}}}},
        {R"({"dim":"k","range":"x","within":{"min":[0,0,0],"max":[1,2,3]}})", P{P::Within{"k", {{0.0, 0.0, 0.0}, {1.0, 2.0, 3.0}}}}},
        {R"({"dim":"k","range":{"max":4},"within":{"min":[0,0,0],"max":[1,2,3]}})", P{P::Range{"k", {std::nullopt, 4.0}}}},
        {"5", std::nullopt},
        {"[\"k\",1]", std::nullopt},
    };
    for (const auto& [predicate, expected] : cases) {
        // Puts the predicate as the single entry of "all" in an otherwise valid welcome, so the
        // outcome depends on it alone.
        const std::string text = welcome({{"scope", scope_with(R"({"all":[)" + predicate + "]}")}});
        auto m = ServerMessage::from_json(text);
        if (!expected) {
            ASSERT_FALSE(m) << predicate;
            EXPECT_EQ(m.error(), no_match) << predicate;
            // Nothing was decoded, so the checks below have no filter to look at.
            continue;
        }
        ASSERT_TRUE(m) << predicate << ": " << m.error();
        const auto& filter = std::get<ServerMessage::SpaceWelcome>(m->value).scope.read.filter;
        ASSERT_TRUE(filter.all);
        ASSERT_EQ(filter.all->size(), 1U);
        EXPECT_EQ((*filter.all)[0], *expected) << predicate;
        // Checks the chosen variant by number too, since picking the wrong one is the likeliest
        // mistake when no tag tells them apart.
        EXPECT_EQ((*filter.all)[0].value.index(), expected->value.index()) << predicate;
    }
}

TEST(Welcome, NestedFilters) {
    // Combines an empty "any" with a "not" inside a "not", so that absent, empty and nested parts
    // appear in one filter.
    const SpaceWelcome w = decode(welcome({{"scope", scope_with(R"({"any":[],"not":{"not":{"all":[{"dim":"a","in":[]}]}}})")}}));
    // A reference into w, which has to outlive it.
    const SpaceFilter& f = w.scope.read.filter;
    EXPECT_FALSE(f.all);
    // The comparison needs a list that is present and empty; an unset "any" would not be equal.
    EXPECT_EQ(f.any, std::vector<P>{});
    ASSERT_TRUE(f.not_filter);
    EXPECT_FALSE(f.not_filter->all || f.not_filter->any);
    ASSERT_TRUE(f.not_filter->not_filter);
    EXPECT_EQ(f.not_filter->not_filter->all, (std::vector<P>{{P::In{"a", {}}}}));
    // A null "not" means no nested filter, the same as leaving it out.
    EXPECT_FALSE(decode(welcome({{"scope", scope_with(R"({"not":null})")}})).scope.read.filter.not_filter);

    // Filters nest as deep as the reading limit allows: the message, "scope", "read" and the first
    // filter take four levels, each further "not" one more.
    auto nested = [&](int nots) {
        // Builds from the inside out: it starts with the innermost empty filter and wraps it once
        // per round.
        std::string filter = "{}";
        for (int k = 0; k < nots; ++k) filter = R"({"not":)" + filter + "}";
        return welcome({{"scope", scope_with(filter)}});
    };
    // Four levels plus 123 make 127, the deepest text that is still read.
    EXPECT_TRUE(ServerMessage::from_json(nested(123)));
    // Four plus 124 make 128. find counts from 0 and columns from 1, hence the added 1 in the
    // expected text. The write filter is also "{}", but it comes later in the message, so the
    // search does not stop at it.
    const std::string too_deep = nested(124);
    // The innermost filter's brace opens the 128th level; it is the first "{}" of the text.
    EXPECT_EQ(ServerMessage::from_json(too_deep).error(),
              "recursion limit exceeded at line 1 column " + std::to_string(too_deep.find("{}") + 1));
}

// What the client writes as a filter, the welcome reader reads back as the same filter.
TEST(Welcome, FiltersRoundTrip) {
    // The first filter stays empty, so writing a filter with no parts is covered as well.
    std::vector<SpaceFilter> filters(4);
    filters[1].all = std::vector<P>{{P::Eq{"session.id", Json("s1")}}, {P::Eq{"k", Json(nullptr)}}};
    // The numbers mix integers, negatives, fractions and very large or small values. The filters
    // are compared exactly, so the written digits must read back as the same double, whichever
    // notation is used.
    filters[2].any = std::vector<P>{{P::In{"k", {Json(1U), Json(-2), Json(0.5), Json{{"a", Json::array()}}}}},
                                    {P::Range{"r", {-1e16, 0.00001}}},
                                    {P::Range{"r", {}}},
                                    {P::Within{"w", {{-24.0, 0.0, -24.0}, {24.0, 1e-6, 24.0}}}}};
    // An empty list must be written out and not dropped, or it would come back as unset.
    filters[3].all = std::vector<P>{};
    // Copies the third filter, so that one has to be filled before this line. The next line adds
    // an empty filter to the copy and leaves the original as it was.
    filters[3].not_filter = std::make_unique<SpaceFilter>(filters[2]);
    filters[3].not_filter->not_filter = std::make_unique<SpaceFilter>();
    for (const auto& filter : filters) {
        // append_filter adds to the string it is given, so every filter needs a fresh one.
        std::string text;
        append_filter(text, filter);
        EXPECT_EQ(decode(welcome({{"scope", scope_with(text)}})).scope.read.filter, filter) << text;
    }
}

} // namespace
