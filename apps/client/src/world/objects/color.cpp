/*
 * Turns box colour text into an engine colour, with one grey for every malformed input so that the
 * caller has no error case to handle.
 */
#include "world/objects/color.hpp"

#include <optional>

namespace world::objects {

namespace {

std::optional<unsigned> hex_digit(char c) {
    if (c >= '0' && c <= '9') return unsigned(c - '0');
    if (c >= 'a' && c <= 'f') return unsigned(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return unsigned(c - 'A' + 10);
    return std::nullopt;
}

// Two bytes as an unsigned number: two digits, or a plus sign and one digit; no blanks, no minus.
std::optional<unsigned> pair_value(char first, char second) {
    auto low = hex_digit(second);
    if (!low) return std::nullopt;
    // The second character has already been checked, so "+f" gives 15 while "f+" and "++" give
    // nothing.
    if (first == '+') return *low;
    auto high = hex_digit(first);
    if (!high) return std::nullopt;
    // "4a" gives 4 * 16 + 10 = 74; a pair stays within 0 to 255.
    return *high * 16 + *low;
}

}  // namespace

engine::Color parse_color(std::string_view text) {
    const engine::Color grey = engine::Color::srgb(0.5f, 0.5f, 0.5f);
    while (text.starts_with('#')) text.remove_prefix(1);
    // This also makes the indices 0 to 5 below valid.
    if (text.size() != 6) return grey;
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return grey;
    auto r = pair_value(text[0], text[1]);
    auto g = pair_value(text[2], text[3]);
    auto b = pair_value(text[4], text[5]);
    if (!r || !g || !b) return grey;
    return engine::Color::srgb(float(*r) / 255.0f, float(*g) / 255.0f, float(*b) / 255.0f);
}

}  // namespace world::objects
