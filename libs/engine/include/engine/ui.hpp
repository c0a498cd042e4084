#pragma once

// The user interface: Dear ImGui 1.86, fed from SDL input and drawn over the window in a view of its
// own. Systems in Update call ImGui directly (ImGui::Begin, ImGui::InputText, ImGui::Button, ...):
// the loop opens the ImGui frame before Update and renders it after. Without a window (tests, the
// headless path) `UiContext` gives a context of the same kind that simply draws nothing.
//
// Fonts: `Assets<Font>` holds TrueType files; `default_font()` is the handle every text uses (ImGui
// and `TextLabel`). The engine fills it with its embedded Japanese-capable font; replacing it (set or
// get_mut) rebuilds the ImGui atlas before the next frame.
//
// Characters: ImGui 1.86 as packaged holds characters up to U+FFFF only. Text goes to ImGui through
// `ui_text` (shown) or `ui_field_text` (edited) and comes back from an edited field through
// `from_ui_text`: a character above U+FFFF, and a private-use one (their code points serve as the
// stand-ins), reaches ImGui as a private-use stand-in whose glyph is baked from the character it
// stands for. On the way, a character that the atlas lacks and the font has is asked for; the
// atlas rebuilt before the next frame has it, for up to `runtime_glyph_limit` characters a run.
// Past that bound, and for every character the font lacks, the font's missing-glyph box shows, one
// per character.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/render/assets.hpp"

struct ImGuiContext;
struct ImFont;

namespace engine {

namespace detail {
class FontFace;
}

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

// Characters baked into the atlas after start-up, at most, over a run.
inline constexpr std::size_t runtime_glyph_limit = 512;

// Text as ImGui is to be given it, for showing (see Characters above). Call between the frame's
// start and its end; without a UI context the text is returned as it is.
std::string ui_text(std::string_view utf8);
// The same for the contents of an editable field: every character ImGui cannot hold gets a
// stand-in, so that `from_ui_text` gives the contents back whole.
std::string ui_field_text(std::string_view utf8);
// Field contents as ImGui left them, each stand-in back to its character (U+FFFD for the missing-
// glyph box, which stands for a character that found no stand-in).
std::string from_ui_text(std::string_view text);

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

    // What `ui_text`, `ui_field_text` and `from_ui_text` do with this context.
    std::string shown_text(std::string_view utf8) { return to_imgui(utf8, false); }
    std::string field_text(std::string_view utf8) { return to_imgui(utf8, true); }
    std::string original_text(std::string_view text) const;
    // Puts the clipboard functions that the platform layer installed behind the same mapping, so
    // that copying and pasting in a field keep every character.
    void map_clipboard();

private:
    void build_atlas(const World& world);
    std::string to_imgui(std::string_view utf8, bool editable);
    // Asks for a character's glyph when the font has it, it was not asked for yet and the bound
    // leaves room.
    void want(char32_t c);
    bool in_atlas(char32_t c) const;
    // The stand-in of a character; 0 when every one is taken.
    char32_t stand_in(char32_t c);

    ImGuiContext* context_ = nullptr;
    bool owned_ = true;
    std::uint64_t atlas_generation_ = 0;
    std::uint64_t font_version_ = 0;
    std::vector<std::uint8_t> baked_;  // ImGui keeps pointers into the font data
    std::vector<std::uint16_t> ranges_;
    float baked_size_ = 0;
    std::vector<float> baked_sizes_;
    std::string baked_extra_;
    std::unique_ptr<detail::FontFace> face_;  // over baked_

    std::vector<char32_t> runtime_;  // characters asked for after start-up, in order
    std::unordered_set<char32_t> runtime_set_;
    std::size_t baked_runtime_ = 0;  // how many of them the atlas was built with
    std::vector<char32_t> stood_for_;  // stand-in number i stands for stood_for_[i]
    std::unordered_map<char32_t, char32_t> stand_ins_;

    const char* (*platform_get_clipboard_)(void*) = nullptr;
    void (*platform_set_clipboard_)(void*, const char*) = nullptr;
    void* platform_clipboard_data_ = nullptr;
    std::string clipboard_;  // what the last paste handed ImGui
};

}  // namespace engine
