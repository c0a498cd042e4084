#pragma once

// Pictures from encoded bytes (PNG, JPEG, GIF, BMP, ... as stb_image knows them; the format is
// guessed from the first bytes). The size is read from the header before anything is decoded, so
// a small file that declares a huge picture is refused without allocating or inflating it.

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "engine/render/material.hpp"

namespace engine {

// The largest side of a picture that is decoded (256 MiB of pixels); the renderer's textures are
// smaller still (`max_texture_side`: scale a decoded picture with `scaled_to_fit`).
inline constexpr std::uint32_t max_image_side = 8192;

// An sRGB RGBA8 image, rows top-down. Errors: "cannot read picture header: <reason>" when no
// format reads it (the decoder's own limit of 2^30 bytes included), "picture too large: <w>x<h>"
// past `max_image_side`, "cannot decode picture: <reason>".
std::expected<Image, std::string> decode_image(std::span<const std::uint8_t> bytes);

}  // namespace engine
