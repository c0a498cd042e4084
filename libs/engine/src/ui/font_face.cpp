/*
 * Finds, measures and draws single glyphs of one font for the UI's atlas. info_ is set only once
 * the font has passed its checks, and the methods test it first, so an unreadable font yields
 * glyph 0, an empty placement and no drawing. A caller reserves room with place() and then calls
 * draw() with the same glyph and height, since draw() takes its bitmap size from place().
 */
#include "ui/font_face.hpp"

#include <stb_truetype.h>

#include <cmath>

#include "render/text_raster.hpp"

namespace engine::detail {

struct FontFace::Info {
    stbtt_fontinfo font;
    int ascent = 0;  // unscaled
};

FontFace::FontFace(std::span<const std::uint8_t> font) {
    if (!is_readable_font(font)) return;
    auto info = std::make_unique<Info>();
    if (!stbtt_InitFont(&info->font, font.data(), stbtt_GetFontOffsetForIndex(font.data(), 0))) return;
    int descent = 0, gap = 0;
    stbtt_GetFontVMetrics(&info->font, &info->ascent, &descent, &gap);
    info_ = std::move(info);
}

// Defined here, where Info is complete: unique_ptr cannot delete an incomplete type.
FontFace::~FontFace() = default;

int FontFace::glyph(char32_t c) const {
    return info_ && c <= 0x10FFFF ? stbtt_FindGlyphIndex(&info_->font, static_cast<int>(c)) : 0;
}

FontFace::Placement FontFace::place(int glyph, float pixel_height) const {
    if (!info_) return {};
    const float scale = stbtt_ScaleForPixelHeight(&info_->font, pixel_height);
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0, advance = 0, lsb = 0;
    stbtt_GetGlyphBitmapBox(&info_->font, glyph, scale, scale, &x0, &y0, &x1, &y1);
    stbtt_GetGlyphHMetrics(&info_->font, glyph, &advance, &lsb);
    // ImGui's line top lies this far above the baseline.
    const float ascent = std::floor(float(info_->ascent) * scale + (info_->ascent > 0 ? 1.0f : -1.0f));
    return {x0, int(ascent) + y0, x1 - x0, y1 - y0, std::round(float(advance) * scale)};
}

void FontFace::draw(int glyph, float pixel_height, std::uint8_t* out, int stride) const {
    if (!info_) return;
    const Placement p = place(glyph, pixel_height);
    if (p.width <= 0 || p.height <= 0) return;
    const float scale = stbtt_ScaleForPixelHeight(&info_->font, pixel_height);
    stbtt_MakeGlyphBitmap(&info_->font, out, p.width, p.height, stride, scale, scale, glyph);
}

}  // namespace engine::detail
