/*
 * Cleans typed and received text by code point or by UTF-8 lead byte, so a character is never
 * split. The field rules build on the trimming, and `shown_name` joins the cut with the control
 * filter.
 */
#include "ui/text.hpp"

#include <space_protocol/utf8.hpp>

namespace ui {

namespace {

using space_protocol::utf8::append;
using space_protocol::utf8::decode;

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
           c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Half-open range: `to` itself is not encoded, and equal bounds give an empty string.
std::string encode(const std::u32string& cps, std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to; ++i) append(out, cps[i]);
    return out;
}

}  // namespace

std::string trim_white_space(std::string_view text) {
    const auto cps = decode(text);
    // For text of white space alone `from` reaches the end, the second loop stops at once and the
    // result is empty.
    std::size_t from = 0, to = cps.size();
    while (from < to && is_white_space(cps[from])) ++from;
    while (to > from && is_white_space(cps[to - 1])) --to;
    return encode(cps, from, to);
}

std::string clean_name(std::string_view typed) {
    std::string name;
    std::size_t kept = 0;
    for (char32_t c : decode(trim_white_space(typed))) {
        if (is_control(c)) continue;
        append(name, c);
        // Counts kept characters only, so dropped controls use up none of the limit.
        if (++kept == name_limit) break;
    }
    return name.empty() ? "Guest" : name;
}

std::string clean_server(std::string_view typed, const std::string& configured) {
    std::string url = trim_white_space(typed);
    return url.empty() ? configured : url;
}

std::string first_characters(std::string_view text, std::size_t limit) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Continuation bytes (10xxxxxx) are not counted. With limit 2, "aéb" is cut at byte 3,
        // where the third character starts, giving "aé".
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (count++ == limit) return std::string(text.substr(0, i));
    }
    return std::string(text);
}

std::string without_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : decode(text))
        if (!is_control(c)) append(out, c);
    return out;
}

// Cutting first bounds the decoding; controls among the first 32 characters make the result
// shorter.
std::string shown_name(std::string_view name) { return without_controls(first_characters(name, shown_name_limit)); }

}  // namespace ui
