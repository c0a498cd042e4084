/*
 * Turns encoded picture bytes in memory into an RGBA8 Image marked as sRGB, or into an error text.
 * Data with a WebP signature goes to libwebp and everything else to stb_image. Both paths read the
 * header first and refuse a side above max_image_side before any pixel memory is allocated.
 */
#include "engine/render/image_decode.hpp"

#include <stb_image.h>
#include <webp/decode.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <vector>

namespace engine {

namespace {

std::string failure_reason() {
    // stb keeps just the latest failure, so this has to be called right after the stb call that
    // failed.
    const char* reason = stbi_failure_reason();
    return reason ? reason : "unknown";
}

std::unexpected<std::string> too_large(int w, int h) {
    return std::unexpected("picture too large: " + std::to_string(w) + "x" + std::to_string(h));
}

std::expected<Image, std::string> decode_webp(std::span<const std::uint8_t> bytes) {
    const auto size = webp_header_size(bytes);
    if (!size) return std::unexpected(std::string("cannot read picture header: bad WebP header"));
    const auto [w, h] = *size;
    if (w > max_image_side || h > max_image_side) return too_large(int(w), int(h));
    // Decoded straight into the image's own buffer, sized from the header the decoder goes by:
    // one copy of the pixels, not two.
    std::vector<std::uint8_t> rgba(std::size_t(w) * h * 4);
    // The last argument is the row stride in bytes: rows are packed, so a picture 100 pixels wide
    // has a stride of 400.
    if (!WebPDecodeRGBAInto(bytes.data(), bytes.size(), rgba.data(), rgba.size(), int(w * 4)))
        return std::unexpected(std::string("cannot decode picture: bad WebP data"));
    return Image::from_rgba8(w, h, std::move(rgba), true);
}

}  // namespace

bool is_webp(std::span<const std::uint8_t> head) {
    // The form type sits at byte 8, after the 4-byte tag and the 4-byte chunk size, so fewer than
    // 12 bytes cannot decide.
    return head.size() >= 12 && std::memcmp(head.data(), "RIFF", 4) == 0 && std::memcmp(head.data() + 8, "WEBP", 4) == 0;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> webp_header_size(std::span<const std::uint8_t> head) {
    if (!is_webp(head)) return std::nullopt;
    head = head.first(std::min(head.size(), webp_header_bytes));
    int w = 0, h = 0;
    if (!WebPGetInfo(head.data(), head.size(), &w, &h) || w <= 0 || h <= 0) return std::nullopt;
    return std::pair{std::uint32_t(w), std::uint32_t(h)};
}

std::expected<Image, std::string> decode_image(std::span<const std::uint8_t> bytes) {
    // stb takes the length as an int, so a size above INT_MAX is refused here, before the cast
    // below could change its value.
    if (bytes.empty() || bytes.size() > std::size_t(INT_MAX))
        return std::unexpected(std::string("cannot read picture header: no data"));
    if (is_webp(bytes)) return decode_webp(bytes);
    const auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
    const int length = int(bytes.size());
    int w = 0, h = 0, channels = 0;
    if (!stbi_info_from_memory(data, length, &w, &h, &channels) || w <= 0 || h <= 0)
        return std::unexpected("cannot read picture header: " + failure_reason());
    // Checked before decoding: the declared size is what the decoder would allocate and inflate.
    if (std::uint32_t(w) > max_image_side || std::uint32_t(h) > max_image_side) return too_large(w, h);
    int dw = 0, dh = 0;
    // The final 4 asks for RGBA whatever the file holds; `channels` still receives the file's own
    // count, so it must not be used to size the buffer.
    std::unique_ptr<stbi_uc, decltype(&stbi_image_free)> pixels(stbi_load_from_memory(data, length, &dw, &dh, &channels, 4),
                                                                 stbi_image_free);
    if (!pixels) return std::unexpected("cannot decode picture: " + failure_reason());
    // The header was read again by the decoder; trust only what it produced.
    if (dw != w || dh != h) return std::unexpected(std::string("cannot decode picture: size changed"));
    const std::size_t size = std::size_t(w) * std::size_t(h) * 4;
    std::vector<std::uint8_t> rgba(pixels.get(), pixels.get() + size);
    return Image::from_rgba8(std::uint32_t(w), std::uint32_t(h), std::move(rgba), true);
}

}  // namespace engine
