#pragma once
// The protocol's JSON text rules: a compact writer with the protocol's float and string forms, and a
// strict reader with positioned one-line errors, a nesting limit and exact number kinds.
//
// nlohmann::json is the value type: its objects are std::map (ascending byte order of keys) and its
// numbers keep their kind (unsigned, negative signed, float). Its own dump() and parse() are not used
// for protocol text: they format numbers differently and cannot report what the reader must report.
//
// Everything here is a pure function, safe to call from any thread. Nothing throws.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace space_protocol {

using Json = nlohmann::json;

// Arrays and objects nest at most this deep in one text; the next level fails the read.
inline constexpr int json_depth_limit = 127;

// --- Writing ---------------------------------------------------------------------------------------

// Appends `value` compactly: no whitespace, object keys in ascending byte order, floats in the
// protocol's form, non-finite floats as null.
void append_json(std::string& out, const Json& value);

// The compact text of `value`.
std::string json_text(const Json& value);

// Appends one JSON string literal: quotation marks around the bytes of `text`, escaping only the
// quotation mark, the backslash and U+0000..U+001F (\b \t \n \f \r, otherwise \u00xx in lower case).
void append_json_string(std::string& out, std::string_view text);

// Appends a float in the protocol's form: the shortest digits that read back as the same value,
// positional for decimal exponents -5..15 ("1.0", "0.00001", "1000000000000000.0"), otherwise
// exponent form ("1e+16", "1e-6"); NaN and infinities as null.
void append_json_float(std::string& out, double value);

// The same form with the shortest digits that read back as the same 32-bit float (0.8f is "0.8").
void append_json_float(std::string& out, float value);

void append_json_unsigned(std::string& out, std::uint64_t value);

// --- Reading ---------------------------------------------------------------------------------------

// Reads exactly one JSON value (RFC 8259), optionally surrounded by whitespace. Numbers without
// fraction or exponent that fit take the unsigned or negative signed kind, every other number is a
// float. An object key repeated in the text keeps its later value. Errors are one line ending in
// " at line L column C", for example "trailing comma at line 1 column 31".
std::expected<Json, std::string> parse_json(std::string_view text);

// One member of an object, as it stood in the text.
struct JsonMember {
    std::string key;
    Json value;
    bool skipped = false; // read but not built (see the second parse_json_object): `value` is null
};

// Reads one JSON object and returns its members in text order, repeated keys included, so that a
// caller reading a record can refuse a repeated key. The value of each member follows parse_json.
// A value that is not an object fails with "invalid type: {found}, expected a map at line L column C".
std::expected<std::vector<JsonMember>, std::string> parse_json_object(std::string_view text);

// The same, building only the values of the members whose key is in `wanted`. Every other value is
// read as strictly (a malformed one fails the read with the same error) but never built: its member
// comes back with `skipped` set. Time goes into reading what is ignored, memory only into what is kept.
std::expected<std::vector<JsonMember>, std::string> parse_json_object(std::string_view text,
                                                                      std::span<const std::string_view> wanted);

// What a value is, as decoding errors name it: "null", "boolean `true`", "integer `-1`",
// "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe_unexpected(const Json& value);

} // namespace space_protocol
