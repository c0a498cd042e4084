/*
 * Writes an Image to disk in the format its path's extension names, leaving alpha out.
 * save_screenshot does the work and returns any failure as text; save_to_disk wraps it in a
 * callback that owns the path and logs the failure instead.
 */
#include "engine/render/screenshot.hpp"

#include <stb_image_write.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "engine/core/world.hpp"
#include "engine/log.hpp"

namespace engine {

namespace {

std::string lower_extension(const std::filesystem::path& path) {
    std::string ext = path.extension().string();
    // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
    // plain char may hold.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return ext;
}

}  // namespace

std::expected<void, std::string> save_screenshot(const std::filesystem::path& path, const Image& image) {
    const std::string ext = lower_extension(path);
    // The last branch of the writer choice below relies on this test: what reaches it can only be
    // .jpg or .jpeg.
    if (ext != ".png" && ext != ".jpg" && ext != ".jpeg" && ext != ".bmp" && ext != ".tga")
        return std::unexpected("unsupported screenshot format: " + path.string());
    const std::size_t pixels = std::size_t{image.width} * image.height;
    // An image from render_target_of has a size but no bytes, and stops here.
    if (pixels == 0 || image.rgba.size() < pixels * 4) return std::unexpected(std::string("empty screenshot"));
    std::vector<std::uint8_t> rgb(pixels * 3);
    for (std::size_t i = 0; i < pixels; ++i)
        std::copy_n(&image.rgba[i * 4], 3, &rgb[i * 3]);
    const int w = static_cast<int>(image.width), h = static_cast<int>(image.height);
    // Written beside the target and renamed over it, so that whoever watches for the file never
    // reads it half written.
    const std::string file = path.string(), part = file + ".part";
    int ok = 0;
    if (ext == ".png") ok = stbi_write_png(part.c_str(), w, h, 3, rgb.data(), w * 3);
    else if (ext == ".bmp") ok = stbi_write_bmp(part.c_str(), w, h, 3, rgb.data());
    else if (ext == ".tga") ok = stbi_write_tga(part.c_str(), w, h, 3, rgb.data());
    else ok = stbi_write_jpg(part.c_str(), w, h, 3, rgb.data(), 90);
    std::error_code ec;
    // Replaces an existing file; the error_code form reports failure without throwing.
    if (ok) std::filesystem::rename(part, path, ec);
    if (!ok || ec) {
        // Reuses ec, which no longer matters: the error is returned whether or not the partial
        // file could be removed.
        std::filesystem::remove(part, ec);
        return std::unexpected("cannot write screenshot: " + file);
    }
    return {};
}

std::function<void(World&, const ScreenshotCaptured&, Entity)> save_to_disk(std::filesystem::path path) {
    return [path = std::move(path)](World& world, const ScreenshotCaptured& shot, Entity) {
        if (auto saved = save_screenshot(path, shot.image); !saved)
            log_write(world, LogLevel::Error, "engine::screenshot", saved.error());
    };
}

}  // namespace engine
