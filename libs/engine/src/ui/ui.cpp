#include "engine/ui.hpp"

#include <imgui.h>

#include <cmath>
#include <cstring>

#include "engine/core/app.hpp"
#include "engine/core/world.hpp"
#include "engine/log.hpp"
#include "render/text_raster.hpp"
#include "ui/font_face.hpp"

extern "C" const unsigned char tevra_embedded_font[];
extern "C" const unsigned char tevra_embedded_font_end[];

namespace engine {

namespace {

using detail::append_utf8;

// Private-use code points: the stand-ins, then the missing-glyph box.
constexpr char32_t first_stand_in = 0xE000;
constexpr char32_t box = 0xF8FF;

bool needs_stand_in(char32_t c) { return c > 0xFFFF || (c >= first_stand_in && c <= box); }

UiContext* current_ui() {
    // UserData has to be null or point to a UiContext for this cast to hold. With no current ImGui
    // context the result is null, and the free text functions return their input unchanged.
    return ImGui::GetCurrentContext() ? static_cast<UiContext*>(ImGui::GetIO().UserData) : nullptr;
}

}  // namespace

std::span<const std::uint8_t> embedded_font() {
    return {tevra_embedded_font, static_cast<std::size_t>(tevra_embedded_font_end - tevra_embedded_font)};
}

void UiPlugin::build(App& app) {
    app.init_resource<UiSettings>();
    // Fonts that the app installed before this plugin are kept.
    if (!app.world().has_resource<Assets<Font>>()) {
        Assets<Font> fonts;
        auto bytes = embedded_font();
        fonts.add(Font{{bytes.begin(), bytes.end()}});  // default_font()
        app.insert_resource(std::move(fonts));
    }
}

void TabNavigationPlugin::build(App& app) {
    app.init_resource<UiSettings>();
    app.world().resource_mut<UiSettings>().keyboard_navigation = true;
}

UiContext::UiContext(const World& world) {
    context_ = ImGui::CreateContext();
    // build_atlas reaches its atlas through ImGui::GetIO(), so this context must be current before
    // it runs.
    ImGui::SetCurrentContext(context_);
    ImGui::GetIO().IniFilename = nullptr;  // no imgui.ini in the user's working directory
    ImGui::GetIO().LogFilename = nullptr;
    ImGui::GetIO().UserData = this;  // for ui_text and its kin
    build_atlas(world);
}

UiContext::~UiContext() {
    if (owned_ && context_) ImGui::DestroyContext(context_);
}

void UiContext::build_atlas(const World& world) {
    ImGuiIO& io = ImGui::GetIO();
    const UiSettings settings = world.try_resource<UiSettings>() ? world.resource<UiSettings>() : UiSettings{};
    if (settings.keyboard_navigation) io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    else io.ConfigFlags &= ~ImGuiConfigFlags_NavEnableKeyboard;

    const Assets<Font>* fonts = world.try_resource<Assets<Font>>();
    const Font* font = fonts ? fonts->get(default_font()) : nullptr;
    // What this bake was made from is remembered here; sync_fonts compares against it to decide on
    // the next one.
    font_version_ = fonts ? fonts->version(default_font()) : 0;
    baked_size_ = settings.font_size;
    baked_sizes_ = settings.font_sizes;
    baked_extra_ = settings.extra_glyphs;

    // The atlas and the face both point into baked_, so they let go of the old bytes before baked_
    // is overwritten.
    io.Fonts->Clear();
    face_.reset();
    baked_.assign(font ? font->bytes.begin() : std::vector<std::uint8_t>::const_iterator{},
                  font ? font->bytes.end() : std::vector<std::uint8_t>::const_iterator{});
    face_ = std::make_unique<detail::FontFace>(baked_);
    // Glyphs that the atlas takes from this code rather than from ImGui's baking.
    struct OwnGlyph {
        int rect;
        int glyph;
        float size;
    };
    std::vector<OwnGlyph> own;
    ImFont* added = nullptr;
    if (face_->readable()) {
        ImFontGlyphRangesBuilder builder;
        builder.AddRanges(io.Fonts->GetGlyphRangesJapanese());
        static const ImWchar extra[] = {0x2000, 0x206F, 0x2190, 0x21FF, 0x2460, 0x24FF, 0x25A0, 0x25FF, 0x2600, 0x26FF, 0};
        builder.AddRanges(extra);
        builder.AddText(settings.extra_glyphs.c_str());
        for (char32_t c : runtime_)
            if (!needs_stand_in(c)) builder.AddChar(ImWchar(c));
        ImVector<ImWchar> ranges;
        builder.BuildRanges(&ranges);
        // ImGui keeps the pointer to the ranges until Build(), which runs after the local vector
        // is gone, so they are stored in a member.
        ranges_.assign(ranges.begin(), ranges.end());
        ImFontConfig config;
        config.FontDataOwnedByAtlas = false;  // baked_ owns the bytes
        config.OversampleH = 1;               // three times fewer pixels to rasterise for CJK
        config.PixelSnapH = true;
        std::strncpy(config.Name, "default", sizeof(config.Name) - 1);
        // The default size goes first because in_atlas and ui_font start from Fonts[0].
        std::vector<float> sizes = {settings.font_size};
        for (float size : settings.font_sizes)
            if (size > 0 && size != settings.font_size) sizes.push_back(size);
        for (float size : sizes) {
            ImFont* f = io.Fonts->AddFontFromMemoryTTF(baked_.data(), static_cast<int>(baked_.size()), size, &config,
                                                       ranges_.data());
            if (!f) break;
            if (!added) added = f;
            auto add = [&](char32_t code, int glyph) {
                const detail::FontFace::Placement p = face_->place(glyph, size);
                // ImGui asserts that a custom rectangle has a positive size, so a glyph without
                // pixels still reserves 1x1.
                const int rect = io.Fonts->AddCustomRectFontGlyph(f, ImWchar(code), std::max(p.width, 1), std::max(p.height, 1),
                                                                  p.advance, ImVec2(float(p.x), float(p.y)));
                own.push_back({rect, glyph, size});
            };
            // Characters without a glyph fall back to the box, which is drawn from the font's
            // glyph 0.
            f->FallbackChar = ImWchar(box);
            add(box, 0);
            for (char32_t c : runtime_)
                if (needs_stand_in(c)) add(stand_ins_.at(c), face_->glyph(c));
        }
    }
    if (!added) {
        // Not a font ImGui can read: its built-in font keeps the interface usable.
        if (!baked_.empty()) log_write(world, LogLevel::Error, "ui", "the default font cannot be read; using the built-in font");
        io.Fonts->Clear();
        io.Fonts->AddFontDefault();
        // These rectangle indices belonged to the atlas contents just cleared.
        own.clear();
    }
    io.Fonts->TexID = nullptr;  // the renderer draws untextured commands with the atlas
    io.Fonts->Build();
    // Build() packs the rectangles and allocates the pixels, so the glyphs can only be drawn after
    // it. In a 512-wide atlas, a rectangle at X 10, Y 3 starts at byte 3 * 512 + 10 = 1546.
    for (const OwnGlyph& g : own) {
        const ImFontAtlasCustomRect* r = io.Fonts->GetCustomRectByIndex(g.rect);
        face_->draw(g.glyph, g.size, io.Fonts->TexPixelsAlpha8 + std::size_t(r->Y) * io.Fonts->TexWidth + r->X,
                    io.Fonts->TexWidth);
    }
    baked_runtime_ = runtime_.size();
    ++atlas_generation_;
}

// Bakes again if the font, the sizes, the extra glyphs or the set of noted characters changed, and
// returns whether it did. The keyboard flag is applied on each call and needs no bake.
bool UiContext::sync_fonts(const World& world) {
    ImGui::SetCurrentContext(context_);
    const Assets<Font>* fonts = world.try_resource<Assets<Font>>();
    const UiSettings* settings = world.try_resource<UiSettings>();
    if (settings) {
        ImGuiIO& io = ImGui::GetIO();
        if (settings->keyboard_navigation) io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
        else io.ConfigFlags &= ~ImGuiConfigFlags_NavEnableKeyboard;
    }
    const std::uint64_t version = fonts ? fonts->version(default_font()) : 0;
    const Font* font = fonts ? fonts->get(default_font()) : nullptr;
    // The same bytes installed again (the usual start-up) need no second bake.
    const bool font_changed = version != font_version_ && !(font && font->bytes == baked_);
    // Stored even when the bytes turn out equal, so that the comparison above is not repeated on
    // each call.
    font_version_ = version;
    const bool settings_changed = settings && (settings->font_size != baked_size_ || settings->font_sizes != baked_sizes_ ||
                                               settings->extra_glyphs != baked_extra_);
    // runtime_ only grows, so comparing its size is enough to notice new characters.
    if (!font_changed && !settings_changed && runtime_.size() == baked_runtime_) return false;
    build_atlas(world);
    return true;
}

bool UiContext::in_atlas(char32_t c) const {
    const ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    return !atlas->Fonts.empty() && atlas->Fonts[0]->FindGlyphNoFallback(ImWchar(c));  // every size has the same
}

void UiContext::want(char32_t c) {
    // A character the font lacks is not noted: it would cause a bake that could not supply its
    // glyph. The limit bounds how far runtime text can grow the atlas.
    if (runtime_.size() >= runtime_glyph_limit || runtime_set_.contains(c) || !face_->has(c)) return;
    runtime_.push_back(c);
    runtime_set_.insert(c);
}

char32_t UiContext::stand_in(char32_t c) {
    if (auto it = stand_ins_.find(c); it != stand_ins_.end()) return it->second;
    if (stood_for_.size() >= box - first_stand_in) return 0;
    const char32_t s = first_stand_in + char32_t(stood_for_.size());
    stood_for_.push_back(c);
    stand_ins_.emplace(c, s);
    return s;
}

std::string UiContext::to_imgui(std::string_view utf8, bool editable) {
    ImGui::SetCurrentContext(context_);
    std::string out;
    out.reserve(utf8.size());
    for (char32_t c : detail::decode_utf8(utf8)) {
        if (!needs_stand_in(c)) {
            // Control characters such as the newline have no glyph to ask for.
            if (c >= 0x20 && !in_atlas(c)) want(c);
            append_utf8(out, c);
            continue;
        }
        // Shown text takes a stand-in only for a glyph it can get; the box does for the rest.
        const bool drawable = face_->has(c) && (runtime_set_.contains(c) || runtime_.size() < runtime_glyph_limit);
        const char32_t s = editable || drawable || stand_ins_.contains(c) ? stand_in(c) : 0;
        if (!s) {
            append_utf8(out, box);
            continue;
        }
        if (!in_atlas(s)) want(c);
        append_utf8(out, s);
    }
    return out;
}

std::string UiContext::original_text(std::string_view text) const {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : detail::decode_utf8(text)) {
        if (c >= first_stand_in && c < box) {
            const std::size_t i = c - first_stand_in;
            // The offset into the range is the index: U+E002 gives stood_for_[2]. A code point
            // that was not handed out becomes U+FFFD, as the box does below.
            append_utf8(out, i < stood_for_.size() ? stood_for_[i] : U'\uFFFD');
        } else {
            append_utf8(out, c == box ? U'\uFFFD' : c);
        }
    }
    return out;
}

// Call this once, after the platform's clipboard handlers are installed. A second call would save
// these wrappers as the platform's own, and they would then call themselves without end.
void UiContext::map_clipboard() {
    ImGui::SetCurrentContext(context_);
    ImGuiIO& io = ImGui::GetIO();
    platform_get_clipboard_ = io.GetClipboardTextFn;
    platform_set_clipboard_ = io.SetClipboardTextFn;
    platform_clipboard_data_ = io.ClipboardUserData;
    io.ClipboardUserData = this;
    io.GetClipboardTextFn = [](void* data) -> const char* {
        auto* ui = static_cast<UiContext*>(data);
        const char* text = ui->platform_get_clipboard_ ? ui->platform_get_clipboard_(ui->platform_clipboard_data_) : nullptr;
        // ImGui receives a bare pointer, so the text lives in a member; it stays valid until the
        // next clipboard read.
        ui->clipboard_ = ui->field_text(text ? text : "");
        return ui->clipboard_.c_str();
    };
    io.SetClipboardTextFn = [](void* data, const char* text) {
        auto* ui = static_cast<UiContext*>(data);
        if (ui->platform_set_clipboard_)
            ui->platform_set_clipboard_(ui->platform_clipboard_data_, ui->original_text(text ? text : "").c_str());
    };
}

// Picks the baked font nearest in size, or null for an empty atlas. On a tie the earlier one wins:
// with 16 and 24 baked, a request for 20 gives 16.
ImFont* ui_font(float size) {
    const ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    ImFont* best = atlas->Fonts.empty() ? nullptr : atlas->Fonts[0];
    for (ImFont* f : atlas->Fonts)
        if (std::abs(f->FontSize - size) < std::abs(best->FontSize - size)) best = f;
    return best;
}

std::string ui_text(std::string_view utf8) {
    UiContext* ui = current_ui();
    return ui ? ui->shown_text(utf8) : std::string(utf8);
}

std::string ui_field_text(std::string_view utf8) {
    UiContext* ui = current_ui();
    return ui ? ui->field_text(utf8) : std::string(utf8);
}

std::string from_ui_text(std::string_view text) {
    const UiContext* ui = current_ui();
    return ui ? ui->original_text(text) : std::string(text);
}

void UiContext::begin_headless_frame(float width, float height, float dt) {
    ImGui::SetCurrentContext(context_);
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(width, height);
    // ImGui asserts a positive time step, so zero, negative or NaN values become a sixtieth of a
    // second.
    io.DeltaTime = dt > 0 ? dt : 1.0f / 60.0f;
    ImGui::NewFrame();
}

void UiContext::end_frame() {
    ImGui::SetCurrentContext(context_);
    ImGui::Render();
}

}  // namespace engine
