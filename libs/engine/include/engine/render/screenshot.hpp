#pragma once

// Window screenshots. Spawn an entity with `Screenshot`; after the next rendered frame the loop
// triggers `ScreenshotCaptured` on that entity (World::observe(entity, ...)) and despawns it.
//
//     Entity e = world.spawn(engine::Screenshot{});
//     world.observe<engine::ScreenshotCaptured>(e, engine::save_to_disk("shot.png"));

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "engine/core/entity.hpp"
#include "engine/render/material.hpp"

namespace engine {

class World;

// Captures the primary window.
struct Screenshot {};

struct ScreenshotCaptured {
    Image image;  // RGBA8, rows top-down
};

// Writes the picture as 8-bit RGB in the format the extension names (ASCII case ignored): ".png",
// ".jpg"/".jpeg", ".bmp", ".tga". Errors: "unsupported screenshot format: <path>",
// "cannot write screenshot: <path>", "empty screenshot".
std::expected<void, std::string> save_screenshot(const std::filesystem::path& path, const Image& image);

// An observer that saves the captured picture to `path` and logs a failure as an error.
std::function<void(World&, const ScreenshotCaptured&, Entity)> save_to_disk(std::filesystem::path path);

}  // namespace engine
