#pragma once

// Materials and images. Colours are stored linear; `Color::srgb` converts from the sRGB values that
// designers pick.

#include <cstdint>
#include <optional>
#include <vector>

#include "engine/math.hpp"
#include "engine/render/assets.hpp"

namespace engine {

struct Color {
    float r = 1, g = 1, b = 1, a = 1;  // linear

    static Color srgb(float r, float g, float b, float a = 1.0f);
    static Color linear(float r, float g, float b, float a = 1.0f) { return {r, g, b, a}; }
    Vec4 to_vec4() const { return {r, g, b, a}; }
    friend bool operator==(const Color&, const Color&) = default;
};

float srgb_to_linear(float c);

// An RGBA8 picture, or a render target that a camera draws into (no pixels on the CPU side).
struct Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool srgb = true;
    std::vector<std::uint8_t> rgba;  // width * height * 4 bytes, rows top-down
    bool render_target = false;

    static Image from_rgba8(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t> rgba, bool srgb = true);
    static Image render_target_of(std::uint32_t width, std::uint32_t height);
};

// The largest side of an image that the renderer makes a texture of (a larger one draws as plain
// white): a picture of that size takes 64 MiB as RGBA8.
inline constexpr std::uint32_t max_texture_side = 4096;

// `image` itself when neither side passes `max_side`; otherwise the picture scaled down to fit,
// keeping its proportions (each side at least 1), each pixel the mean of the pixels it covers
// (colours weighted by their alpha). Render targets are returned as they are.
Image scaled_to_fit(Image image, std::uint32_t max_side = max_texture_side);

enum class AlphaMode : std::uint8_t { Opaque, Blend };

// Every asset is a material of its own; the renderer draws assets that compare equal (and
// sample the same picture) with one GPU instance.
struct StandardMaterial {
    Color base_color = Color::linear(1, 1, 1, 1);
    std::optional<Handle<Image>> base_color_texture;
    float perceptual_roughness = 0.5f;
    float metallic = 0.0f;
    float reflectance = 0.5f;
    bool unlit = false;
    bool double_sided = false;  // drawn without face culling
    AlphaMode alpha_mode = AlphaMode::Opaque;

    friend bool operator==(const StandardMaterial&, const StandardMaterial&) = default;
};

}  // namespace engine
