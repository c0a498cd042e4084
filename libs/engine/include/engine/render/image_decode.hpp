#pragma once

// Pictures from encoded bytes (WebP through libwebp; PNG, JPEG, GIF, BMP, ... as stb_image knows
// them; the format is guessed from the first bytes). The size is read from the header before
// anything is decoded, so a small file that declares a huge picture is refused without allocating
// or inflating it.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "engine/render/material.hpp"

namespace engine {

// The largest side of a picture that is decoded (256 MiB of pixels); the renderer's textures are
// smaller still (`max_texture_side`: scale a decoded picture with `scaled_to_fit`).
inline constexpr std::uint32_t max_image_side = 8192;

// Whether the bytes begin as a WebP file does: "RIFF", a size, "WEBP".
bool is_webp(std::span<const std::uint8_t> head);

// Every WebP header (lossy, lossless or extended) lies within this many first bytes.
inline constexpr std::size_t webp_header_bytes = 64;

// The width and height that a WebP file's header declares, from its first `webp_header_bytes`
// (or all of a shorter file); none when they are no readable WebP header.
std::optional<std::pair<std::uint32_t, std::uint32_t>> webp_header_size(std::span<const std::uint8_t> head);

// An sRGB RGBA8 image, rows top-down. Errors: "cannot read picture header: <reason>" when no
// format reads it (the decoder's own limit of 2^30 bytes included), "picture too large: <w>x<h>"
// past `max_image_side`, "cannot decode picture: <reason>".
std::expected<Image, std::string> decode_image(std::span<const std::uint8_t> bytes);

}  // namespace engine
