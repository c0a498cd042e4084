#pragma once

// One TrueType font read as ImGui's own baking reads it (stb_truetype, no oversampling, advances
// snapped to whole pixels), for the glyphs that the UI bakes into the atlas itself: the font's
// missing-glyph box, and characters that ImGui cannot hold and sees only as stand-ins.

#include <cstdint>
#include <memory>
#include <span>

namespace engine::detail {

class FontFace {
public:
    // The bytes must outlive the face. An unreadable font has no glyphs at all.
    explicit FontFace(std::span<const std::uint8_t> font);
    ~FontFace();
    FontFace(const FontFace&) = delete;
    FontFace& operator=(const FontFace&) = delete;

    bool readable() const { return info_ != nullptr; }
    // The glyph of a character; 0, the font's missing-glyph box, when the font lacks it.
    int glyph(char32_t c) const;
    bool has(char32_t c) const { return glyph(c) != 0; }

    // A glyph at a pixel height, placed as ImGui places its own: the bitmap's offset from the top
    // of the line, its size, and the advance.
    struct Placement {
        int x = 0, y = 0, width = 0, height = 0;
        float advance = 0;
    };
    Placement place(int glyph, float pixel_height) const;
    // Its coverage into `out`, a `stride`-wide 8-bit image, at the placement's size.
    void draw(int glyph, float pixel_height, std::uint8_t* out, int stride) const;

private:
    struct Info;
    std::unique_ptr<Info> info_;
};

}  // namespace engine::detail
