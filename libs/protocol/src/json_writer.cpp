/*
 * Writes a Json tree as compact JSON text, appended to a string that the caller owns. append_json
 * walks the tree, calls itself for array elements and object members, and passes numbers and
 * strings to the helper writers; json_text starts it on an empty string. Nothing here clears the
 * output, so text already in it stays in front. Values that JSON cannot express are replaced
 * instead of reported, so the writers have no error result.
 */
#include <space_protocol/json.hpp>

#include <space_protocol/utf8.hpp>

#include <charconv>
#include <cmath>
#include <cstring>

namespace space_protocol {
namespace {

// Lays out the shortest round-trip digits of `value` (T is double or float) by the protocol's rule:
// positional for decimal exponents -5..15, exponent form otherwise.
template <class T>
void append_float_form(std::string& out, T value) {
    // JSON has no NaN or infinity, so both become null before any digits are produced.
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    // signbit also catches negative zero, which value < 0 would miss, so -0.0 is written as
    // "-0.0". From here on the value carries no sign, and buf starts with a digit.
    if (std::signbit(value)) {
        out += '-';
        value = -value;
    }
    if (value == 0) {
        out += "0.0";
        return;
    }
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    // buf holds d[.ddd]e[+-]XX
    char digits[32];
    // Drops the point and keeps the bare digits: 1234.5 arrives as 1.2345e+03 and leaves digits
    // 12345, n = 5 and exponent 3. A double needs at most 17 digits, so the array has room to
    // spare.
    int n = 0;
    const char* p = buf;
    for (; p < res.ptr && *p != 'e'; ++p) {
        if (*p != '.') digits[n++] = *p;
    }
    int exponent = 0;
    // from_chars accepts a minus sign but not a plus, so a plus has to be stepped over.
    std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), res.ptr, exponent);

    if (exponent >= -5 && exponent <= 15) {
        // All digits stand left of the point: 100.0 has the single digit 1 and exponent 2, so two
        // zeros are added and the result is "100.0". The ".0" keeps whole floats distinct from
        // integers. Negative exponents fail this test because n is at least 1.
        if (n <= exponent + 1) {
            out.append(digits, static_cast<std::size_t>(n));
            out.append(static_cast<std::size_t>(exponent + 1 - n), '0');
            out += ".0";
        } else if (exponent >= 0) {
            // The point falls inside the digits: 12345 with exponent 3 splits into "1234.5".
            out.append(digits, static_cast<std::size_t>(exponent + 1));
            out += '.';
            out.append(digits + exponent + 1, static_cast<std::size_t>(n - exponent - 1));
        } else {
            // Zeros fill the places before the first digit: digits 12 with exponent -4 get three
            // of them, giving "0.00012".
            out += "0.";
            out.append(static_cast<std::size_t>(-exponent - 1), '0');
            out.append(digits, static_cast<std::size_t>(n));
        }
        return;
    }
    // The exponent is written again from its integer value, without padding: 1.5e-07 becomes
    // "1.5e-7", and 1e16 becomes "1e+16".
    out += digits[0];
    if (n > 1) {
        out += '.';
        out.append(digits + 1, static_cast<std::size_t>(n - 1));
    }
    out += exponent < 0 ? "e-" : "e+";
    append_json_unsigned(out, static_cast<std::uint64_t>(exponent < 0 ? -exponent : exponent));
}

} // namespace

void append_json_unsigned(std::string& out, std::uint64_t value) {
    // The largest 64-bit value has 20 digits, so to_chars cannot run out of room.
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, res.ptr);
}

void append_json_float(std::string& out, double value) { append_float_form(out, value); }

// Kept apart from the double overload because shortest digits depend on the type: 0.1F gives
// "0.1", but widened to double first it would give "0.10000000149011612".
void append_json_float(std::string& out, float value) { append_float_form(out, value); }

void append_json_string(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    // Bytes from run up to p are accepted but not yet copied. They are flushed in one append when
    // a byte needs replacing and once more at the end, so every replacement must move run past the
    // bytes it consumed.
    const char* run = text.data();
    const char* end = text.data() + text.size();
    for (const char* p = run; p < end; ++p) {
        // Where char is signed, bytes from 0x80 up would be negative and fail the range tests
        // below.
        const auto c = static_cast<unsigned char>(*p);
        if (c >= 0x80) {
            const utf8::Scan r = utf8::scan(reinterpret_cast<const unsigned char*>(p), static_cast<std::size_t>(end - p));
            if (r.valid) {
                // The loop's own ++p supplies the last step, so only length - 1 is added. run
                // stays put, and the valid sequence is copied with its neighbours.
                p += r.length - 1;
                continue;
            }
            // The text must stay valid UTF-8 whatever the caller's bytes: what is not UTF-8 becomes U+FFFD.
            out.append(run, p);
            out += "\xEF\xBF\xBD";
            p += r.length - 1;
            run = p + 1;
            continue;
        }
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(run, p);
        run = p + 1;
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    out.append(run, end);
    out += '"';
}

void append_json(std::string& out, const Json& value) {
    switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded: out += "null"; break;
    case Json::value_t::boolean: out += value.get_ref<const Json::boolean_t&>() ? "true" : "false"; break;
    case Json::value_t::number_unsigned: append_json_unsigned(out, value.get_ref<const Json::number_unsigned_t&>()); break;
    case Json::value_t::number_integer: {
        const auto v = value.get_ref<const Json::number_integer_t&>();
        if (v < 0) {
            out += '-';
            // Negating the smallest int64 would overflow; unsigned subtraction wraps and yields
            // its magnitude, 9223372036854775808.
            append_json_unsigned(out, 0 - static_cast<std::uint64_t>(v));
        } else {
            append_json_unsigned(out, static_cast<std::uint64_t>(v));
        }
        break;
    }
    case Json::value_t::number_float: append_json_float(out, value.get_ref<const Json::number_float_t&>()); break;
    case Json::value_t::string: append_json_string(out, value.get_ref<const Json::string_t&>()); break;
    case Json::value_t::array: {
        out += '[';
        bool first = true;
        for (const auto& element : value.get_ref<const Json::array_t&>()) {
            if (!first) out += ',';
            first = false;
            append_json(out, element);
        }
        out += ']';
        break;
    }
    case Json::value_t::object: {
        // std::map with std::less<std::string>: iteration is ascending byte order already.
        out += '{';
        bool first = true;
        for (const auto& [key, element] : value.get_ref<const Json::object_t&>()) {
            if (!first) out += ',';
            first = false;
            append_json_string(out, key);
            out += ':';
            append_json(out, element);
        }
        out += '}';
        break;
    }
    case Json::value_t::binary: {
        // Never produced by the reader; written as its bytes so that the text stays valid JSON.
        out += '[';
        bool first = true;
        for (auto byte : value.get_ref<const Json::binary_t&>()) {
            if (!first) out += ',';
            first = false;
            append_json_unsigned(out, byte);
        }
        out += ']';
        break;
    }
    }
}

std::string json_text(const Json& value) {
    std::string out;
    append_json(out, value);
    return out;
}

} // namespace space_protocol
