/*
 * Installs the default font and UI settings, and runs ImGui contexts whose font atlas is baked
 * from them. build_atlas bakes and records the font version, bytes, sizes and extra glyphs it
 * used; sync_fonts compares that record with the world and bakes again only on a difference. A
 * headless frame goes from begin_headless_frame to end_frame, with widgets drawn between them.
 */
#include "engine/ui.hpp"

#include <imgui.h>

#include <cmath>
#include <cstring>

#include "engine/core/app.hpp"
#include "engine/core/world.hpp"
#include "engine/log.hpp"
#include "render/text_raster.hpp"

extern "C" const unsigned char tevra_embedded_font[];
extern "C" const unsigned char tevra_embedded_font_end[];

namespace engine {

std::span<const std::uint8_t> embedded_font() {
    // The array's length is not declared, so it is the distance between the start and end symbols.
    return {tevra_embedded_font, static_cast<std::size_t>(tevra_embedded_font_end - tevra_embedded_font)};
}

void UiPlugin::build(App& app) {
    app.init_resource<UiSettings>();
    // A font collection that is already in the world is left as it is.
    if (!app.world().has_resource<Assets<Font>>()) {
        Assets<Font> fonts;
        auto bytes = embedded_font();
        fonts.add(Font{{bytes.begin(), bytes.end()}});  // default_font()
        app.insert_resource(std::move(fonts));
    }
}

void TabNavigationPlugin::build(App& app) {
    app.init_resource<UiSettings>();
    // Only sets the flag; build_atlas and sync_fonts pass it on to ImGui.
    app.world().resource_mut<UiSettings>().keyboard_navigation = true;
}

UiContext::UiContext(const World& world) {
    context_ = ImGui::CreateContext();
    // CreateContext does not take over from a context that is already current, and the GetIO calls
    // below act on the current one.
    ImGui::SetCurrentContext(context_);
    ImGui::GetIO().IniFilename = nullptr;  // no imgui.ini in the user's working directory
    ImGui::GetIO().LogFilename = nullptr;
    build_atlas(world);
}

UiContext::~UiContext() {
    // A context that is not owned is left for its owner to destroy.
    if (owned_ && context_) ImGui::DestroyContext(context_);
}

void UiContext::build_atlas(const World& world) {
    ImGuiIO& io = ImGui::GetIO();
    const UiSettings settings = world.try_resource<UiSettings>() ? world.resource<UiSettings>() : UiSettings{};
    if (settings.keyboard_navigation) io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    else io.ConfigFlags &= ~ImGuiConfigFlags_NavEnableKeyboard;

    const Assets<Font>* fonts = world.try_resource<Assets<Font>>();
    const Font* font = fonts ? fonts->get(default_font()) : nullptr;
    // These four are what sync_fonts compares against, so a new setting that affects the bake has
    // to be recorded here and tested there.
    font_version_ = fonts ? fonts->version(default_font()) : 0;
    baked_size_ = settings.font_size;
    baked_sizes_ = settings.font_sizes;
    baked_extra_ = settings.extra_glyphs;

    // Cleared before baked_ changes, because the atlas's fonts point into the old bytes.
    io.Fonts->Clear();
    // Without a font both iterators are value-initialised, which makes an empty range and leaves
    // baked_ empty.
    baked_.assign(font ? font->bytes.begin() : std::vector<std::uint8_t>::const_iterator{},
                  font ? font->bytes.end() : std::vector<std::uint8_t>::const_iterator{});
    ImFont* added = nullptr;
    const bool readable = detail::is_readable_font(baked_);
    if (readable) {
        ImFontGlyphRangesBuilder builder;
        builder.AddRanges(io.Fonts->GetGlyphRangesJapanese());
        // Pairs of first and last code point, both included, ended by a zero.
        static const ImWchar extra[] = {0x2000, 0x206F, 0x2190, 0x21FF, 0x2460, 0x24FF, 0x25A0, 0x25FF, 0x2600, 0x26FF, 0};
        builder.AddRanges(extra);
        builder.AddText(settings.extra_glyphs.c_str());
        ImVector<ImWchar> ranges;
        builder.BuildRanges(&ranges);
        // Kept in a member because ImGui stores the pointer without copying the ranges and reads
        // them when the atlas is built.
        ranges_.assign(ranges.begin(), ranges.end());
        ImFontConfig config;
        config.FontDataOwnedByAtlas = false;  // baked_ owns the bytes
        config.OversampleH = 1;               // three times fewer pixels to rasterise for CJK
        config.PixelSnapH = true;
        std::strncpy(config.Name, "default", sizeof(config.Name) - 1);
        // The main size goes in first, which makes it Fonts[0], ImGui's default. The loop below
        // passes over sizes that repeat it or are not positive.
        added = io.Fonts->AddFontFromMemoryTTF(baked_.data(), static_cast<int>(baked_.size()), settings.font_size,
                                               &config, ranges_.data());
        for (float size : settings.font_sizes)
            if (added && size > 0 && size != settings.font_size)
                io.Fonts->AddFontFromMemoryTTF(baked_.data(), static_cast<int>(baked_.size()), size, &config, ranges_.data());
    }
    if (!added) {
        // Not a font ImGui can read: its built-in font keeps the interface usable.
        if (!baked_.empty()) log_write(world, LogLevel::Error, "ui", "the default font cannot be read; using the built-in font");
        io.Fonts->Clear();
        io.Fonts->AddFontDefault();
    }
    io.Fonts->Build();
    ++atlas_generation_;
}

// Returns true only when the atlas was rebuilt. The keyboard flag is applied on each call with
// settings, since it needs no bake.
bool UiContext::sync_fonts(const World& world) {
    ImGui::SetCurrentContext(context_);
    const Assets<Font>* fonts = world.try_resource<Assets<Font>>();
    const UiSettings* settings = world.try_resource<UiSettings>();
    if (settings) {
        ImGuiIO& io = ImGui::GetIO();
        if (settings->keyboard_navigation) io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
        else io.ConfigFlags &= ~ImGuiConfigFlags_NavEnableKeyboard;
    }
    std::uint64_t version = fonts ? fonts->version(default_font()) : 0;
    bool settings_changed = settings && (settings->font_size != baked_size_ || settings->font_sizes != baked_sizes_ ||
                                         settings->extra_glyphs != baked_extra_);
    if (version == font_version_ && !settings_changed) return false;
    // Recorded before the byte comparison, so that identical bytes under a new version are
    // compared once and not on each call.
    font_version_ = version;
    // The same bytes installed again (the usual start-up) need no second bake.
    const Font* font = fonts ? fonts->get(default_font()) : nullptr;
    if (!settings_changed && font && font->bytes == baked_) return false;
    build_atlas(world);
    return true;
}

// Picks the font of the current context whose size is nearest; on a tie the earlier one stays.
// With 16, 24 and 32 baked, 28 gives 24. An empty atlas gives null, and the loop that reads best
// then does not run.
ImFont* ui_font(float size) {
    const ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    ImFont* best = atlas->Fonts.empty() ? nullptr : atlas->Fonts[0];
    for (ImFont* f : atlas->Fonts)
        if (std::abs(f->FontSize - size) < std::abs(best->FontSize - size)) best = f;
    return best;
}

void UiContext::begin_headless_frame(float width, float height, float dt) {
    ImGui::SetCurrentContext(context_);
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(width, height);
    // ImGui expects time to move forward between frames, so a zero or negative dt counts as a
    // sixtieth of a second.
    io.DeltaTime = dt > 0 ? dt : 1.0f / 60.0f;
    ImGui::NewFrame();
}

void UiContext::end_frame() {
    // Selected again because another context may have become current since the frame began.
    ImGui::SetCurrentContext(context_);
    ImGui::Render();
}

}  // namespace engine
