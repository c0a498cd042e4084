/*
 * Checks the JSON writer and reader by exact text: what a value is written as, what a text is read
 * as, and which message a bad text gives, down to its line and column. Many of the tests walk a
 * table of inputs and expected results, so a new case there is one more row. Writer tests append
 * to a fresh string or write a whole value, while reader tests parse a text and compare the value
 * or the error. Two reader tests compare values by writing them back with json_text, so they
 * depend on the writer too. No state passes from one test to another.
 */
#include <space_protocol/json.hpp>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

namespace {

using space_protocol::Json;

struct FloatCase {
    double value;
    const char* text;
};

// The rows fix where the notation changes: 1e15 is still written out in full and 1e16 takes an
// exponent, 0.00001 is written out and 0.000001 becomes 1e-6. Whole values keep ".0", so that they
// read back as floats and not as integers, and negative zero keeps its sign. NaN and the
// infinities have no JSON form and become null. 0.8F widened to double shows the digits of the
// double, 0.800000011920929.
const FloatCase float_cases[] = {
    {1.0, "1.0"},
    {0.1, "0.1"},
    {100.0, "100.0"},
    {250.0, "250.0"},
    {2.5, "2.5"},
    {123456.789, "123456.789"},
    {1e15, "1000000000000000.0"},
    {1e16, "1e+16"},
    {123456789012345680.0, "1.2345678901234568e+17"},
    {0.00001, "0.00001"},
    {0.000123, "0.000123"},
    {0.000001, "1e-6"},
    {1.5e-7, "1.5e-7"},
    {0.0, "0.0"},
    {-0.0, "-0.0"},
    {-2.0, "-2.0"},
    {-0.5, "-0.5"},
    {static_cast<double>(0.8F), "0.800000011920929"},
    {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
    {5e-324, "5e-324"},
    {std::nan(""), "null"},
    {std::numeric_limits<double>::infinity(), "null"},
    {-std::numeric_limits<double>::infinity(), "null"},
};

TEST(JsonWriter, FloatsStandAloneAndInsideADimensionMap) {
    for (const auto& c : float_cases) {
        std::string out;
        space_protocol::append_json_float(out, c.value);
        EXPECT_EQ(out, c.text) << "value " << c.value;

        Json dims = Json::object();
        // The keys go in as "space.yaw", then "a", and must come out sorted. The unsigned 1 beside
        // the float is written without ".0", so the two kinds stay distinct inside one object.
        dims["space.yaw"] = c.value;
        dims["a"] = 1U;
        EXPECT_EQ(space_protocol::json_text(dims), std::string("{\"a\":1,\"space.yaw\":") + c.text + "}");
    }
}

TEST(JsonWriter, ThirtyTwoBitFloatsUseTheirOwnShortestDigits) {
    const std::pair<float, const char*> cases[] = {
        {0.8F, "0.8"},
        {1.0F, "1.0"},
        {1e16F, "1e+16"},
        {std::numeric_limits<float>::max(), "3.4028235e+38"},
        {-0.0F, "-0.0"},
        {std::numeric_limits<float>::quiet_NaN(), "null"},
    };
    // The binding keeps value a float, which matters: 0.8F must give "0.8" here, while the same
    // number widened to double gives "0.800000011920929" in float_cases.
    for (const auto& [value, text] : cases) {
        std::string out;
        space_protocol::append_json_float(out, value);
        EXPECT_EQ(out, text);
    }
}

TEST(JsonWriter, IntegersKeysAndCompactLayout) {
    Json v = Json::object();
    // Holds both ends of the integer range: the largest unsigned value does not fit a signed
    // 64-bit integer, and the smallest signed one does not fit an unsigned one, so each must be
    // written from its own kind.
    v["b"] = Json::array({Json(0U), Json(std::numeric_limits<std::uint64_t>::max()),
                          Json(std::numeric_limits<std::int64_t>::min()), Json(-7)});
    v["a"] = Json::object();
    // Keys sort by byte value, so "B" (0x42) comes before "a" (0x61), and "a" comes before the
    // longer "a.b". The expected text below relies on this order, not on the order of insertion.
    v["B"] = Json::array();
    v["a.b"] = nullptr;
    v["c"] = Json::object({{"z", true}, {"y", false}});
    EXPECT_EQ(space_protocol::json_text(v),
              R"({"B":[],"a":{},"a.b":null,"b":[0,18446744073709551615,-9223372036854775808,-7],)"
              R"("c":{"y":false,"z":true}})");
}

TEST(JsonWriter, StringEscapes) {
    const std::pair<std::string, const char*> cases[] = {
        {"\t\"\x1f/", R"("\t\"\u001f/")"},
        {std::string("a\0b", 3), R"("a\u0000b")"},
        {"\\\b\f\n\r", R"("\\\b\f\n\r")"},
        {"\x7f\xc3\xa9\xe3\x81\x82", "\"\x7f\xc3\xa9\xe3\x81\x82\""},
        {"", R"("")"},
        // Bytes that are not UTF-8 cannot reach the wire as they are: each maximal ill-formed
        // subpart becomes U+FFFD.
        {"a\xff" "b", "\"a\xef\xbf\xbd" "b\""},
        {"\xe3\x81", "\"\xef\xbf\xbd\""},
        {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
        {"\xf0\x9f\x98\x80\xc0", "\"\xf0\x9f\x98\x80\xef\xbf\xbd\""},
    };
    for (const auto& [text, expected] : cases) {
        std::string out;
        space_protocol::append_json_string(out, text);
        EXPECT_EQ(out, expected);
    }
}

// The kind a number was read as, with its value written out.
std::string kind_of(const Json& v) {
    // An unsigned 2 and a signed 2 are written alike, so the prefix is what tells the kinds apart.
    switch (v.type()) {
    case Json::value_t::number_unsigned: return "u:" + space_protocol::json_text(v);
    case Json::value_t::number_integer: return "i:" + space_protocol::json_text(v);
    case Json::value_t::number_float: return "f:" + space_protocol::json_text(v);
    default: return "other:" + space_protocol::json_text(v);
    }
}

TEST(JsonReader, NumberKinds) {
    // Without a sign, point or exponent a number is unsigned, and with a minus it is signed. "-0"
    // is a float because an integer would lose the sign. An integer one past either limit becomes
    // the nearest float instead of failing: 18446744073709551616 reads as 1.8446744073709552e+19.
    // Underflow gives a zero that keeps its sign; overflow is refused, as ErrorsCarryTheirPosition
    // checks.
    const std::pair<const char*, const char*> cases[] = {
        {"2", "u:2"},
        {"2.0", "f:2.0"},
        {"0", "u:0"},
        {"-1", "i:-1"},
        {"-0", "f:-0.0"},
        {"18446744073709551615", "u:18446744073709551615"},
        {"18446744073709551616", "f:1.8446744073709552e+19"},
        {"-9223372036854775808", "i:-9223372036854775808"},
        {"-9223372036854775809", "f:-9.223372036854776e+18"},
        {"1E2", "f:100.0"},
        {"1e-400", "f:0.0"},
        {"-1e-400", "f:-0.0"},
        {"0.0000000000000000000000000000001e-400", "f:0.0"},
        {"1.7976931348623157e308", "f:1.7976931348623157e+308"},
    };
    for (const auto& [text, expected] : cases) {
        auto v = space_protocol::parse_json(text);
        // The streamed v.error() is evaluated only when the assertion fails, so it is not called
        // on a result that holds a value.
        ASSERT_TRUE(v) << text << ": " << v.error();
        EXPECT_EQ(kind_of(*v), expected) << text;
    }
}

// Every float the reader gives has the bits from_chars gives for the same text: at the edges of the
// short exact path (2^53 digits, 19 digits, powers of ten up to 22, digits split around the point)
// and for random doubles written with 1 to 17 significant digits in both notations.
TEST(JsonReader, FloatsReadExactlyAsFromChars) {
    // 9007199254740993 is 2^53 + 1, which a double cannot hold: it lies halfway between two
    // doubles and rounds to the even one, 9007199254740992. 1e22 is the largest power of ten that
    // a double holds exactly, so 1e23 is the first beyond it.
    std::vector<std::string> texts = {
        "0.0", "-0.0", "0.1", "0.3", "-2.5", "1e22", "1e23", "-1e22", "1e-22", "1e-23", "9007199254740992.0",
        "9007199254740993.0", "9007199254740991e-22", "9007199254740993e-22", "1234567890123456789.0",
        "1234567890123456789e-3", "12345678901234567890e-3", "0.00000000000000000001", "1.000000000000000000001",
        "4.35", "0.3826834323650898", "1766300000123.5", "123456.789e3", "0.000123E+5", "5e-324", "2.2250738585072014e-308",
    };
    std::mt19937_64 random(7);
    for (int k = 0; k < 20000; ++k) {
        // Random bits cover the whole range of exponents, NaN and infinity included; those two
        // have no JSON number form and are left out.
        double v = std::bit_cast<double>(random());
        if (!std::isfinite(v)) continue;
        // Odd rounds use a 53-bit integer divided by a power of two from 2^0 to 2^79 instead,
        // since random bits alone seldom give numbers of ordinary size.
        if (k % 2) v = std::ldexp(static_cast<double>(random() >> 11), -static_cast<int>(random() % 80));
        char buffer[400];
        const int digits = 1 + static_cast<int>(random() % 17);
        // Two rounds in three use exponent notation with the chosen count of significant digits,
        // the third uses 1 to 8 decimals. Either way the text has a point or an exponent, so it
        // must read as a float. The longest fixed text is a sign, 309 digits, a point and 8
        // decimals, 319 characters, which fits the buffer.
        std::snprintf(buffer, sizeof buffer, k % 3 ? "%.*e" : "%.*f", k % 3 ? digits - 1 : 1 + digits % 8, v);
        texts.emplace_back(buffer);
    }
    for (const std::string& text : texts) {
        double expected = 0.0;
        // Underflow to zero has a case of its own above.
        if (std::from_chars(text.data(), text.data() + text.size(), expected).ec != std::errc()) continue;
        auto read = space_protocol::parse_json(text);
        ASSERT_TRUE(read) << text << ": " << read.error();
        ASSERT_TRUE(read->is_number_float()) << text;
        // Comparing bits also tells -0.0 from 0.0, which == treats as equal.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(read->get<double>()), std::bit_cast<std::uint64_t>(expected)) << text;
    }
}

TEST(JsonReader, ValuesAndRepeatedKeys) {
    auto v = space_protocol::parse_json(" {\"b\":[true,null,\"x\\u00e9\\ud83d\\ude00\"],\"a\":1,\"a\":{\"c\":-2}} \n");
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(space_protocol::json_text(*v), "{\"a\":{\"c\":-2},\"b\":[true,null,\"x\xc3\xa9\xf0\x9f\x98\x80\"]}");
}

TEST(JsonReader, ErrorsCarryTheirPosition) {
    const std::pair<std::string, const char*> cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  ", "EOF while parsing a value at line 1 column 2"},
        {"[1,2", "EOF while parsing a list at line 1 column 4"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
        {R"("abc)", "EOF while parsing a string at line 1 column 4"},
        {R"({"a" 1})", "expected `:` at line 1 column 6"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {R"({"a":1 "b"})", "expected `,` or `}` at line 1 column 8"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {"trux", "expected ident at line 1 column 4"},
        {"nul1", "expected ident at line 1 column 4"},
        {"@", "expected value at line 1 column 1"},
        {"NaN", "expected value at line 1 column 1"}, {"nan", "expected ident at line 1 column 2"},
        {"[Infinity]", "expected value at line 1 column 2"},
        {R"("\x")", "invalid escape at line 1 column 3"},
        {R"("\u12g4")", "invalid escape at line 1 column 6"},
        {"01", "invalid number at line 1 column 2"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"-a", "invalid number at line 1 column 2"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"[1.]", "invalid number at line 1 column 4"},
        {"[1e]", "invalid number at line 1 column 4"},
        {"1.e5", "invalid number at line 1 column 3"},
        {"1e+", "EOF while parsing a value at line 1 column 3"},
        {"1e400", "number out of range at line 1 column 5"},
        {"-" + std::string(400, '9'), "number out of range at line 1 column 401"},
        {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
        {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
        {R"("\ud800x")", "unexpected end of hex escape at line 1 column 8"},
        {R"("\ud800\n")", "unexpected end of hex escape at line 1 column 9"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {R"({"a":1,})", "trailing comma at line 1 column 8"},
        {"1 2", "trailing characters at line 1 column 3"},
        {"[\n1,\n]", "trailing comma at line 3 column 1"},
        {"{}\n\n  x", "trailing characters at line 3 column 3"},
    };
    for (const auto& [text, expected] : cases) {
        auto v = space_protocol::parse_json(text);
        ASSERT_FALSE(v) << text;
        EXPECT_EQ(v.error(), expected) << text;
    }
}

TEST(JsonReader, BytesThatAreNotUtf8AreRefusedInsideStrings) {
    // The reader refuses what the writer would replace, using the message for control characters.
    // The column is that of the first byte of the bad sequence: for ab followed by c0 af it is 4,
    // after the quotation mark and two letters. Outside a string the same kind of byte is just not
    // the start of a value.
    const std::pair<std::string, const char*> cases[] = {
        {"\"\xff\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
        {"\"ab\xc0\xaf\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
        {"\"\xed\xa0\x80\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
        {"\"\xe3\x81\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
        {"\"\xf4\x90\x80\x80\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
        {"\xff", "expected value at line 1 column 1"},
    };
    for (const auto& [text, expected] : cases) {
        auto v = space_protocol::parse_json(text);
        ASSERT_FALSE(v) << text;
        EXPECT_EQ(v.error(), expected);
    }
    auto ok = space_protocol::parse_json("\"\xf0\x9f\x98\x80\xe3\x81\x82\xc3\xa9\"");
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->get<std::string>(), "\xf0\x9f\x98\x80\xe3\x81\x82\xc3\xa9");
}

// Long strings are scanned several bytes at a time: a byte that needs a look is found wherever it
// stands among the plain ones, with the column of that byte.
TEST(JsonReader, EveryBytePositionOfALongString) {
    const std::string plain(24, 'a');
    const std::string control_error = "control character (\\u0000-\\u001F) found while parsing a string at line 1 column ";
    // Includes at == 24, where the byte under test stands right before the closing quotation mark.
    for (std::size_t at = 0; at <= plain.size(); ++at) {
        SCOPED_TRACE(at);
        const std::string head = plain.substr(0, at), tail = plain.substr(at);
        const std::string column = std::to_string(at + 2);  // the opening quotation mark is column 1
        // 0x80 has no lead byte before it, and 0xc3 is a lead byte followed by an a or the closing
        // quotation mark instead of a continuation byte.
        for (const char* bad : {"\x01", "\x1f", "\x80", "\xc3"}) {
            auto v = space_protocol::parse_json("\"" + head + bad + tail + "\"");
            ASSERT_FALSE(v);
            EXPECT_EQ(v.error(), control_error + column);
        }
        for (const std::string& good : {std::string("\x7f"), std::string(" "), std::string("\xc3\xa9"), std::string("\xf0\x9f\x98\x80")}) {
            auto v = space_protocol::parse_json("\"" + head + good + tail + "\"");
            ASSERT_TRUE(v) << v.error();
            EXPECT_EQ(v->get<std::string>(), head + good + tail);
        }
        auto escaped = space_protocol::parse_json("\"" + head + "\\n\\\"" + tail + "\"");
        ASSERT_TRUE(escaped) << escaped.error();
        EXPECT_EQ(escaped->get<std::string>(), head + "\n\"" + tail);
        // A quotation mark ends the string where it stands.
        auto ended = space_protocol::parse_json("[\"" + head + "\"," + std::to_string(at) + "]");
        ASSERT_TRUE(ended) << ended.error();
        EXPECT_EQ((*ended)[0].get<std::string>(), head);
        auto open = space_protocol::parse_json("\"" + head);
        ASSERT_FALSE(open);
        // No closing mark is counted here: the opening one and at letters make at + 1.
        EXPECT_EQ(open.error(), "EOF while parsing a string at line 1 column " + std::to_string(at + 1));
    }
}

TEST(JsonReader, NestingLimit) {
    const std::string deepest = std::string(127, '[') + std::string(127, ']');
    EXPECT_TRUE(space_protocol::parse_json(deepest));
    // 127 levels are accepted, and the bracket that opens the 128th is refused at its own column.
    const std::string too_deep = std::string(128, '[') + std::string(128, ']');
    EXPECT_EQ(space_protocol::parse_json(too_deep).error(), "recursion limit exceeded at line 1 column 128");
    std::string objects;
    // Each round adds 5 characters, so the 128th brace stands at 127 * 5 + 1 = 636. Objects count
    // toward the same limit as arrays.
    for (int k = 0; k < 128; ++k) objects += "{\"a\":";
    EXPECT_EQ(space_protocol::parse_json(objects).error(), "recursion limit exceeded at line 1 column 636");
    // Far deeper input is refused just as quickly, without exhausting the stack.
    EXPECT_EQ(space_protocol::parse_json(std::string(1'000'000, '[')).error(),
              "recursion limit exceeded at line 1 column 128");
}

TEST(JsonReader, ObjectMembersKeepTextOrderAndRepeats) {
    // Unlike parse_json, which keeps the last of repeated keys, parse_json_object returns one
    // entry for each member, in text order.
    auto members = space_protocol::parse_json_object(R"({"name":"A","x":[1],"name":null})");
    ASSERT_TRUE(members) << members.error();
    ASSERT_EQ(members->size(), 3U);
    EXPECT_EQ((*members)[0].key, "name");
    EXPECT_EQ((*members)[0].value, Json("A"));
    EXPECT_EQ((*members)[1].key, "x");
    EXPECT_EQ((*members)[2].key, "name");
    EXPECT_TRUE((*members)[2].value.is_null());

    // A valid value that is not an object is refused after it has been read, at the last character
    // of null.
    EXPECT_EQ(space_protocol::parse_json_object("null").error(), "invalid type: null, expected a map at line 1 column 4");
    EXPECT_EQ(space_protocol::parse_json_object("{} x").error(), "trailing characters at line 1 column 4");
    EXPECT_EQ(space_protocol::parse_json_object(R"({"a":)").error(), "EOF while parsing a value at line 1 column 5");
}

TEST(JsonReader, ObjectMembersOutsideTheWantedKeysAreReadButNotBuilt) {
    const std::string_view wanted[] = {"name", "zA"};
    auto members = space_protocol::parse_json_object(
        R"({"name":"A","x":{"a":[1,"\u00e9\"",{"b":null}],"name":2},"name":{"k":[true]},"y":-1e5,"z\u0041":1})",
        wanted);
    ASSERT_TRUE(members) << members.error();
    // A skipped member keeps its key and place but holds a null value, so the skipped flag is what
    // tells it from a member whose text was null.
    const std::vector<std::tuple<std::string, Json, bool>> want = {
        {"name", Json("A"), false}, {"x", Json(), true},  {"name", Json{{"k", {true}}}, false},
        {"y", Json(), true},        {"zA", Json(1U), false},
    };
    ASSERT_EQ(members->size(), want.size());
    for (std::size_t k = 0; k < want.size(); ++k) {
        const auto& [key, value, skipped] = want[k];
        EXPECT_EQ((*members)[k].key, key) << k;
        EXPECT_EQ((*members)[k].value, value) << k;
        EXPECT_EQ((*members)[k].skipped, skipped) << k;
    }

    // A value that is not built still fails the read, with the error that building it gives.
    const std::string malformed[] = {
        R"({"x":[1,],"name":"A"})",
        R"({"x":{"a" 1},"name":"A"})",
        R"({"x":{1:2}})",
        R"({"x":{"a":1,}})",
        R"({"x":"\q"})",
        R"({"x":"\udc00"})",
        R"({"x":"\ud800x"})",
        R"({"x":"\u12"})",
        "{\"x\":\"a\tb\"}",
        "{\"x\":\"\xc3\"}",
        R"({"x":"open)",
        R"({"x":1e400})",
        R"({"x":01})",
        R"({"x":-})",
        R"({"x":1.})",
        R"({"x":tru})",
        R"({"x":nul)",
        R"({"x":[1 2]})",
        R"({"x":)",
        R"({"x":{"name":})",
        "{\"x\":" + std::string(127, '[') + std::string(127, ']') + "}",
        "{\"x\":" + std::string(1'000'000, '[') + "}",
        "{\"x\":" + std::string(200'000, '{') + "}",
        R"({"x":1} x)",
    };
    for (const std::string& text : malformed) {
        // The same text goes through the skipping and the building reader, and the whole message
        // must match, position included. The nesting limit therefore holds for skipped values too:
        // 127 arrays inside the outer object already reach level 128.
        auto skipped = space_protocol::parse_json_object(text, wanted);
        auto built = space_protocol::parse_json(text);
        ASSERT_FALSE(skipped) << text.substr(0, 40);
        ASSERT_FALSE(built) << text.substr(0, 40);
        // Some of these texts are up to a million characters long, so only the first 40 are
        // printed on failure.
        EXPECT_EQ(skipped.error(), built.error()) << text.substr(0, 40);
    }
}

TEST(JsonReader, DescribesValuesAsErrorsName) {
    // Scalars are named with their value and containers by kind alone. Signed and unsigned numbers
    // are both "integer", a whole float keeps its ".0", and a string is shown quoted with its
    // escapes, so a line feed in it cannot break the error into two lines.
    const std::pair<Json, const char*> cases[] = {
        {Json(nullptr), "null"},
        {Json(true), "boolean `true`"},
        {Json(false), "boolean `false`"},
        {Json(5U), "integer `5`"},
        {Json(-1), "integer `-1`"},
        {Json(5.0), "floating point `5.0`"},
        {Json(1.5), "floating point `1.5`"},
        {Json("a\"b\\c\n"), R"(string "a\"b\\c\n")"},
        {Json::array(), "sequence"},
        {Json::object(), "map"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(space_protocol::describe_unexpected(value), text);
}

} // namespace
