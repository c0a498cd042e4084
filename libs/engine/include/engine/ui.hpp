#pragma once

// The user interface: Dear ImGui 1.86, fed from SDL input and drawn over the window in a view of its
// own. Systems in Update call ImGui directly (ImGui::Begin, ImGui::InputText, ImGui::Button, ...):
// the loop opens the ImGui frame before Update and renders it after. Without a window (tests, the
// headless path) `UiContext` gives a context of the same kind that simply draws nothing.
//
// Fonts: `Assets<Font>` holds TrueType files; `default_font()` is the handle every text uses (ImGui
// and `TextLabel`). The engine fills it with its embedded Japanese-capable font; replacing it (set or
// get_mut) rebuilds the ImGui atlas before the next frame.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/render/assets.hpp"

struct ImGuiContext;
struct ImFont;

namespace engine {

class App;
class World;

struct Font {
    std::vector<std::uint8_t> bytes;  // a TrueType file
};

constexpr Handle<Font> default_font() { return Handle<Font>{0}; }

// The embedded font file (IPAex Gothic), linked into the binary at build time.
std::span<const std::uint8_t> embedded_font();

struct UiSettings {
    float font_size = 18.0f;
    // Further sizes baked from the same font with the same glyphs; `ui_font` finds them.
    std::vector<float> font_sizes;
    bool keyboard_navigation = false;  // Tab/arrow focus moves, Enter/Space activate
    // Characters that the texts use beyond the Japanese ranges (baked into the atlas too), UTF-8.
    std::string extra_glyphs;
};

// The font of the current ImGui context baked at the size nearest `size` (the default font when
// nothing nearer was baked). Call between the frame's start and its end, like any ImGui call.
ImFont* ui_font(float size);

// Inserts `UiSettings` and `Assets<Font>` with the embedded font as the default.
struct UiPlugin {
    void build(App& app);
};

// Turns on keyboard focus navigation in `UiSettings`.
struct TabNavigationPlugin {
    void build(App& app);
};

// One ImGui context with the default font baked; used by the loop and by tests without a window.
class UiContext {
public:
    explicit UiContext(const World& world);
    ~UiContext();
    UiContext(const UiContext&) = delete;
    UiContext& operator=(const UiContext&) = delete;

    ImGuiContext* context() const { return context_; }
    // Rebuilds the atlas when the default font or the settings changed; true when it did.
    bool sync_fonts(const World& world);
    // Without a window: a frame of the given size and time step.
    void begin_headless_frame(float width, float height, float dt);
    void end_frame();
    // Grows with every atlas rebuild, so the renderer knows to upload the texture again.
    std::uint64_t atlas_generation() const { return atlas_generation_; }
    // The renderer's ImGui helper destroys the context it was given; after this the context is its.
    void hand_over_context() { owned_ = false; }

private:
    void build_atlas(const World& world);

    ImGuiContext* context_ = nullptr;
    bool owned_ = true;
    std::uint64_t atlas_generation_ = 0;
    std::uint64_t font_version_ = 0;
    std::vector<std::uint8_t> baked_;  // ImGui keeps pointers into the font data
    std::vector<std::uint16_t> ranges_;
    float baked_size_ = 0;
    std::vector<float> baked_sizes_;
    std::string baked_extra_;
};

}  // namespace engine
