#pragma once

// Rasterises one line of text for a world-space label: white glyphs with coverage in alpha, so the
// material's colour tints it.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "engine/render/material.hpp"

namespace engine::detail {

// `pixel_height` is the line height in pixels. An empty text or unreadable font gives a 1x1
// transparent image; characters the font lacks draw as its missing glyph.
Image rasterize_text(std::span<const std::uint8_t> font, std::string_view utf8, float pixel_height);

// Whether the bytes hold a TrueType/OpenType font with the tables glyph drawing needs. ImGui
// asserts on a font it cannot read, so fonts are checked here first.
bool is_readable_font(std::span<const std::uint8_t> font);

// UTF-8 to code points; each malformed byte becomes U+FFFD.
std::u32string decode_utf8(std::string_view utf8);
// A code point to UTF-8, appended to `out`.
void append_utf8(std::string& out, char32_t c);

}  // namespace engine::detail
