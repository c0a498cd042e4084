/*
 * Converts between UTF-8 and code points, checks a font's table directory, and draws one line of
 * text as white pixels with glyph coverage in alpha. rasterize_text decodes the string, has
 * is_readable_font check the bytes before it sets up stb_truetype, and then works in two passes.
 * The first places the glyphs along the line, which fixes the image width; the second merges their
 * bitmaps into one coverage buffer.
 */
#include "render/text_raster.hpp"

#include <stb_truetype.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace engine::detail {

std::u32string decode_utf8(std::string_view s) {
    std::u32string out;
    for (std::size_t i = 0; i < s.size();) {
        auto b = static_cast<unsigned char>(s[i]);
        // The lead byte gives the length, and 0 marks a byte that cannot start a character. For E2
        // 82 AC the length is 3 and cp goes 0x2, 0x82, 0x20AC.
        int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
        char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
        bool ok = len > 0 && i + len <= s.size();
        for (int k = 1; ok && k < len; ++k) {
            auto c = static_cast<unsigned char>(s[i + k]);
            if ((c >> 6) != 0x2) ok = false;
            else cp = (cp << 6) | (c & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are malformed too.
        if (ok && ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
                   (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF))
            ok = false;
        if (!ok) {
            out.push_back(U'\uFFFD');
            // Only one byte is skipped, so a good character after a broken one survives: C3 41
            // gives U+FFFD and then 'A'.
            ++i;
        } else {
            out.push_back(cp);
            i += len;
        }
    }
    return out;
}

// Expects a code point no higher than U+10FFFF and checks nothing itself.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += {char(0xC0 | (c >> 6)), char(0x80 | (c & 0x3F))};
    } else if (c < 0x10000) {
        out += {char(0xE0 | (c >> 12)), char(0x80 | ((c >> 6) & 0x3F)), char(0x80 | (c & 0x3F))};
    } else {
        out += {char(0xF0 | (c >> 18)), char(0x80 | ((c >> 12) & 0x3F)), char(0x80 | ((c >> 6) & 0x3F)), char(0x80 | (c & 0x3F))};
    }
}

bool is_readable_font(std::span<const std::uint8_t> font) {
    if (font.size() < 12) return false;
    stbtt_fontinfo info;
    int offset = stbtt_GetFontOffsetForIndex(font.data(), 0);
    // stb reads table offsets from the file without bounds checks: refuse ones that point outside.
    if (offset < 0 || std::size_t(offset) + 12 > font.size()) return false;
    // The font header is 12 bytes with a big-endian table count at byte 4; 16-byte records follow,
    // each with its table's offset at byte 8 and length at byte 12.
    const std::uint8_t* p = font.data() + offset;
    std::size_t tables = (std::size_t(p[4]) << 8) | p[5];
    if (std::size_t(offset) + 12 + tables * 16 > font.size()) return false;
    for (std::size_t i = 0; i < tables; ++i) {
        const std::uint8_t* rec = p + 12 + i * 16;
        // Widened to 64 bits so that offset plus length cannot wrap: in 32 bits, 0xFFFFFFF0 + 0x20
        // would come out as 0x10 and pass the check.
        auto u32 = [](const std::uint8_t* b) {
            return (std::uint64_t(b[0]) << 24) | (std::uint64_t(b[1]) << 16) | (std::uint64_t(b[2]) << 8) | b[3];
        };
        if (u32(rec + 8) + u32(rec + 12) > font.size()) return false;
    }
    return stbtt_InitFont(&info, font.data(), offset) != 0;
}

Image rasterize_text(std::span<const std::uint8_t> font, std::string_view utf8, float pixel_height) {
    Image empty = Image::from_rgba8(1, 1, {255, 255, 255, 0});
    std::u32string text = decode_utf8(utf8);
    // Written as a negated comparison so that NaN is refused along with zero and negative heights.
    if (text.empty() || !is_readable_font(font) || !(pixel_height > 0)) return empty;
    stbtt_fontinfo info;
    stbtt_InitFont(&info, font.data(), stbtt_GetFontOffsetForIndex(font.data(), 0));
    pixel_height = std::min(pixel_height, 256.0f);
    float scale = stbtt_ScaleForPixelHeight(&info, pixel_height);
    int ascent = 0, descent = 0, gap = 0;
    stbtt_GetFontVMetrics(&info, &ascent, &descent, &gap);
    const int baseline = static_cast<int>(std::ceil(ascent * scale));
    // stb gives descent as a negative number below the baseline. With ascent 1536, descent -512
    // and 32 pixels the scale is 1/64, so the baseline is at row 24 and the height is 32.
    const int height = std::max(1, baseline + static_cast<int>(std::ceil(-descent * scale)));

    struct Placed {
        int glyph;
        float x;
    };
    std::vector<Placed> placed;
    float x = 0;
    int previous = 0;
    for (char32_t cp : text) {
        int glyph = stbtt_FindGlyphIndex(&info, static_cast<int>(cp));
        // Kerning belongs to the pair, so it moves the pen before this glyph is placed. `previous`
        // is 0 at the start and after a missing glyph, where no kerning applies.
        if (previous) x += scale * stbtt_GetGlyphKernAdvance(&info, previous, glyph);
        placed.push_back({glyph, x});
        int advance = 0, lsb = 0;
        stbtt_GetGlyphHMetrics(&info, glyph, &advance, &lsb);
        x += advance * scale;
        previous = glyph;
    }
    // The two extra columns leave a margin of one on each side; the + 1 in `ox` below accounts for
    // the left one. Glyphs past the upper limit are cut off by the bounds test in the drawing
    // loop.
    const int width = std::clamp(static_cast<int>(std::ceil(x)) + 2, 1, 8192);
    std::vector<std::uint8_t> coverage(std::size_t(width) * height, 0);
    for (const Placed& p : placed) {
        int x0, y0, x1, y1;
        // The whole part of the position picks the column and the fraction goes to stb: a glyph at
        // 10.25 is rendered with a shift of 0.25 from column 10.
        float shift = p.x - std::floor(p.x);
        stbtt_GetGlyphBitmapBoxSubpixel(&info, p.glyph, scale, scale, shift, 0, &x0, &y0, &x1, &y1);
        int gw = x1 - x0, gh = y1 - y0;
        // Spaces have no bitmap; their advance was already counted in the first pass.
        if (gw <= 0 || gh <= 0) continue;
        std::vector<std::uint8_t> bitmap(std::size_t(gw) * gh);
        stbtt_MakeGlyphBitmapSubpixel(&info, bitmap.data(), gw, gh, gw, scale, scale, shift, 0, p.glyph);
        int ox = static_cast<int>(std::floor(p.x)) + x0 + 1, oy = baseline + y0;
        for (int row = 0; row < gh; ++row)
            for (int col = 0; col < gw; ++col) {
                int tx = ox + col, ty = oy + row;
                if (tx < 0 || ty < 0 || tx >= width || ty >= height) continue;
                auto& dst = coverage[std::size_t(ty) * width + tx];
                // Boxes of neighbouring glyphs may overlap, and plain assignment would let the
                // empty corner of one erase the other.
                dst = std::max(dst, bitmap[std::size_t(row) * gw + col]);
            }
    }
    std::vector<std::uint8_t> rgba(coverage.size() * 4);
    for (std::size_t i = 0; i < coverage.size(); ++i) {
        rgba[i * 4 + 0] = rgba[i * 4 + 1] = rgba[i * 4 + 2] = 255;
        rgba[i * 4 + 3] = coverage[i];
    }
    return Image::from_rgba8(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), std::move(rgba));
}

}  // namespace engine::detail
