/*
 * Prepares colours and pixel data for the renderer: sRGB to linear conversion, wrapping of RGBA8
 * bytes, images that stand for render targets, and downscaling. An image made by from_rgba8 holds
 * exactly width * height * 4 bytes, and a downscaled result passes through it too.
 */
#include "engine/render/material.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace engine {

float srgb_to_linear(float c) {
    return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f);
}

// Alpha is a blend weight, not a light intensity, so it passes through unconverted.
Color Color::srgb(float r, float g, float b, float a) {
    return {srgb_to_linear(r), srgb_to_linear(g), srgb_to_linear(b), a};
}

Image Image::from_rgba8(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t> rgba, bool srgb) {
    Image image;
    image.width = width;
    image.height = height;
    image.srgb = srgb;
    // A short buffer would make the upload read past its end: pad it with transparent pixels.
    rgba.resize(std::size_t{width} * height * 4, 0);
    image.rgba = std::move(rgba);
    return image;
}

Image Image::render_target_of(std::uint32_t width, std::uint32_t height) {
    Image image;
    image.width = width;
    image.height = height;
    image.srgb = false;
    image.render_target = true;
    return image;
}

// Returns the image unchanged if it is a render target, if it fits, or if max_side is 0, which
// means no limit. Otherwise the longer side becomes max_side: 4000x1000 with a limit of 1024 has
// scale 0.256 and gives 1024x256.
Image scaled_to_fit(Image image, std::uint32_t max_side) {
    const std::uint32_t w = image.width, h = image.height;
    if (image.render_target || max_side == 0 || (w <= max_side && h <= max_side)) return image;
    const double scale = double(max_side) / double(std::max(w, h));
    // The lower bound keeps thin pictures alive: one row at scale 0.256 would round to 0 rows.
    const auto side = [&](std::uint32_t n) { return std::clamp<std::uint32_t>(std::uint32_t(std::lround(n * scale)), 1, max_side); };
    const std::uint32_t dw = side(w), dh = side(h);
    // Source columns of each target column: [from[x], from[x + 1]), never empty.
    const auto spans = [](std::uint32_t src, std::uint32_t dst) {
        std::vector<std::uint32_t> from(dst + 1);
        // Five columns into two give the edges 0, 2, 5, so the targets average columns 0-1 and
        // 2-4. The product is 64-bit because i * src can pass 32 bits.
        for (std::uint32_t i = 0; i <= dst; ++i) from[i] = std::uint32_t(std::uint64_t(i) * src / dst);
        for (std::uint32_t i = 1; i <= dst; ++i) from[i] = std::max(from[i], from[i - 1] + 1);
        return from;
    };
    const std::vector<std::uint32_t> xs = spans(w, dw), ys = spans(h, dh);
    image.rgba.resize(std::size_t(w) * h * 4, 0);
    std::vector<std::uint8_t> out(std::size_t(dw) * dh * 4);
    const std::uint8_t* src = image.rgba.data();
    for (std::uint32_t y = 0; y < dh; ++y) {
        for (std::uint32_t x = 0; x < dw; ++x) {
            std::uint64_t r = 0, g = 0, b = 0, a = 0, n = 0;
            for (std::uint32_t sy = ys[y]; sy < ys[y + 1]; ++sy) {
                const std::uint8_t* row = src + (std::size_t(sy) * w) * 4;
                for (std::uint32_t sx = xs[x]; sx < xs[x + 1]; ++sx) {
                    const std::uint8_t* p = row + std::size_t(sx) * 4;
                    // Colours are weighted by alpha so that transparent pixels do not darken
                    // edges: opaque red beside transparent black stays at red 255, with alpha 128.
                    r += std::uint64_t(p[0]) * p[3];
                    g += std::uint64_t(p[1]) * p[3];
                    b += std::uint64_t(p[2]) * p[3];
                    a += p[3];
                    ++n;
                }
            }
            std::uint8_t* q = out.data() + (std::size_t(y) * dw + x) * 4;
            // A fully transparent block has no weight to divide by; its colour stays at the zeros
            // `out` was filled with.
            if (a > 0) {
                q[0] = std::uint8_t((r + a / 2) / a);
                q[1] = std::uint8_t((g + a / 2) / a);
                q[2] = std::uint8_t((b + a / 2) / a);
            }
            q[3] = std::uint8_t((a + n / 2) / n);
        }
    }
    // The source goes before the result is wrapped: only one large buffer at a time beyond `out`.
    const bool srgb = image.srgb;
    image = Image{};
    return Image::from_rgba8(dw, dh, std::move(out), srgb);
}

}  // namespace engine
