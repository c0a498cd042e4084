/*
 * Finds an image's width and height from its header without decoding the pixels. The first bytes
 * and the file name decide the route: WebP goes to the engine's header reader, other candidates to
 * stb_image, which reads through callbacks on the open stream. Files that fit neither, or whose
 * header cannot be read, give no size.
 */
#include "net/image_size.hpp"

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_NO_STDIO
#include <stb/stb_image.h>

#include <engine/render/image_decode.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace net {

namespace {

// A head shorter than a signature simply does not match. Short signatures such as "BM" also match
// unrelated files, so a match only admits the file to the real header check.
bool signature_known(std::string_view head) {
    static constexpr std::string_view signatures[] = {
        "\x89PNG\r\n\x1a\n", "\xff\xd8\xff", "GIF87a", "GIF89a", "BM", "8BPS", "#?RADIANCE", "#?RGBE",
        "P5", "P6", std::string_view("\x53\x80\xf6\x34", 4)};
    return std::ranges::any_of(signatures, [&](std::string_view s) { return head.starts_with(s); });
}

std::string extension_of(const std::filesystem::path& path) {
    std::string ext = path.extension().string();
    // The unsigned char parameter matters: tolower is undefined for negative values, which bytes
    // above 127 can be as plain char. ".PNG" becomes ".png".
    std::ranges::transform(ext, ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return ext;
}

// Lets in formats that have no leading signature, such as TGA.
bool extension_known(const std::string& ext) {
    static constexpr std::string_view known[] = {".png", ".jpg", ".jpeg", ".gif", ".bmp", ".psd",
                                                 ".tga", ".hdr", ".pic", ".pgm", ".ppm", ".pnm"};
    return std::ranges::find(known, ext) != std::end(known);
}

}  // namespace

std::optional<std::pair<std::uint32_t, std::uint32_t>> image_size(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::array<std::uint8_t, engine::webp_header_bytes> head{};
    in.read(reinterpret_cast<char*>(head.data()), head.size());
    // Limited to the bytes really read, so a short file's zero padding is not taken for content.
    const std::span<const std::uint8_t> read(head.data(), std::size_t(in.gcount()));
    const std::string_view start(reinterpret_cast<const char*>(read.data()), read.size());
    // The name counts only without a known signature: a PNG renamed to "a.webp" still goes to
    // stb_image.
    const std::string ext = extension_of(path);
    // WebP by its signature, or by its name when no other format's signature is there.
    if (engine::is_webp(read) || (!signature_known(start) && ext == ".webp")) return engine::webp_header_size(read);
    if (!signature_known(start) && !extension_known(ext)) return std::nullopt;
    // A file shorter than the head leaves the stream in a failed state, in which seekg would do
    // nothing.
    in.clear();
    in.seekg(0);
    // Headers are small; the reader pulls only what it asks for through these callbacks.
    stbi_io_callbacks io{
        [](void* user, char* data, int size) -> int {
            auto* s = static_cast<std::ifstream*>(user);
            s->read(data, size);
            return int(s->gcount());
        },
        [](void* user, int n) { static_cast<std::ifstream*>(user)->seekg(n, std::ios::cur); },
        [](void* user) -> int { return static_cast<std::ifstream*>(user)->eof() ? 1 : 0; },
    };
    int w = 0, h = 0, channels = 0;
    // Requiring positive sizes keeps the conversion to unsigned exact.
    if (!stbi_info_from_callbacks(&io, &in, &w, &h, &channels) || w <= 0 || h <= 0) return std::nullopt;
    return std::pair{std::uint32_t(w), std::uint32_t(h)};
}

}  // namespace net
