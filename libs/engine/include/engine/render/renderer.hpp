#pragma once

// The Filament renderer (OpenGL backend) behind `RenderBackend`. It owns every Filament object:
// the engine, swap chain, renderer, views, scenes, and per asset or entity the buffers, instances
// and renderables; each is created when first needed and destroyed when its asset or entity goes,
// or with the renderer.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "engine/render/frame.hpp"

namespace engine {

class UiContext;

struct RendererSettings {
    void* native_window = nullptr;  // X11 Window id; null: an offscreen swap chain
    std::uint32_t width = 1280;
    std::uint32_t height = 720;
    UiContext* ui = nullptr;         // drawn over the scene when set (not owned)
};

// Fails with the reason when Filament cannot start (no OpenGL 4.1, no material support).
std::expected<std::unique_ptr<RenderBackend>, std::string> create_filament_renderer(const RendererSettings& settings);

// Hides the framebuffer-fetch extension from Mesa before the engine starts, unless the user set
// MESA_EXTENSION_OVERRIDE: llvmpipe's fetch path makes Filament's tone mapping draw garbage tiles.
void apply_mesa_workaround();

}  // namespace engine
