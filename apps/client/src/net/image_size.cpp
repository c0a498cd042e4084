/*
 * Finds a picture's width and height without decoding its pixels. The first bytes or the extension
 * only decide whether stb_image is asked at all; it then detects the format itself, reading the
 * same stream from the start. It is built private to this source file and without its stdio
 * functions, hence the callbacks.
 */
#include "net/image_size.hpp"

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_NO_STDIO
#include <stb/stb_image.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace net {

namespace {

// A head shorter than a signature does not match it, so an empty file matches none.
bool signature_known(std::string_view head) {
    static constexpr std::string_view signatures[] = {
        "\x89PNG\r\n\x1a\n", "\xff\xd8\xff", "GIF87a", "GIF89a", "BM", "8BPS", "#?RADIANCE", "#?RGBE",
        "P5", "P6", std::string_view("\x53\x80\xf6\x34", 4)};
    return std::ranges::any_of(signatures, [&](std::string_view s) { return head.starts_with(s); });
}

// Lets through formats with no entry in the signature list, such as .tga. "photo.PNG" is compared
// as ".png"; the `unsigned char` parameter matters because `tolower` is undefined for negative
// values.
bool extension_known(const std::filesystem::path& path) {
    std::string ext = path.extension().string();
    std::ranges::transform(ext, ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    static constexpr std::string_view known[] = {".png", ".jpg", ".jpeg", ".gif", ".bmp", ".psd",
                                                 ".tga", ".hdr", ".pic", ".pgm", ".ppm", ".pnm"};
    return std::ranges::find(known, ext) != std::end(known);
}

}  // namespace

std::optional<std::pair<std::uint32_t, std::uint32_t>> image_size(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::array<char, 16> head{};
    in.read(head.data(), head.size());
    // `gcount` limits the test to bytes really read, leaving out the array's zero padding.
    if (!signature_known({head.data(), std::size_t(in.gcount())}) && !extension_known(path)) return std::nullopt;
    // A file under 16 bytes leaves the stream failed, and `seekg` does nothing until that is
    // cleared.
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
    if (!stbi_info_from_callbacks(&io, &in, &w, &h, &channels) || w <= 0 || h <= 0) return std::nullopt;
    return std::pair{std::uint32_t(w), std::uint32_t(h)};
}

}  // namespace net
