#include "engine/render/material.hpp"

#include <cmath>

namespace engine {

float srgb_to_linear(float c) {
    return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f);
}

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

}  // namespace engine
