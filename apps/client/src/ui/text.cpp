#include "ui/text.hpp"

#include <engine/core/world.hpp>
#include <engine/ui.hpp>

#include <imgui.h>
#include <space_protocol/utf8.hpp>

#include <algorithm>
#include <optional>
#include <vector>

namespace ui {

namespace {

using space_protocol::utf8::append;
using space_protocol::utf8::decode;

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
           c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

std::string encode(const std::u32string& cps, std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to; ++i) append(out, cps[i]);
    return out;
}

// A burst of new characters costs one atlas bake; a stream of them must not cost one per frame.
constexpr std::size_t extra_glyph_limit = 2048;

}  // namespace

std::string trim_white_space(std::string_view text) {
    const auto cps = decode(text);
    std::size_t from = 0, to = cps.size();
    while (from < to && is_white_space(cps[from])) ++from;
    while (to > from && is_white_space(cps[to - 1])) --to;
    return encode(cps, from, to);
}

std::string clean_name(std::string_view typed) {
    std::string name;
    std::size_t kept = 0;
    for (char32_t c : decode(trim_white_space(typed))) {
        if (is_control(c)) continue;
        append(name, c);
        if (++kept == name_limit) break;
    }
    return name.empty() ? "Guest" : name;
}

std::string clean_server(std::string_view typed, const std::string& configured) {
    std::string url = trim_white_space(typed);
    return url.empty() ? configured : url;
}

std::string first_characters(std::string_view text, std::size_t limit) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (count++ == limit) return std::string(text.substr(0, i));
    }
    return std::string(text);
}

std::string without_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : decode(text))
        if (!is_control(c)) append(out, c);
    return out;
}

std::string shown_name(std::string_view name) { return without_controls(first_characters(name, shown_name_limit)); }

void want_glyphs(engine::World& world, std::string_view text) {
    const auto* settings = world.try_resource<engine::UiSettings>();
    if (!ImGui::GetCurrentContext() || !settings || ImGui::GetIO().Fonts->Fonts.empty()) return;
    const ImFont* font = ImGui::GetIO().Fonts->Fonts[0];  // every size is baked with the same glyphs
    std::optional<std::u32string> asked;
    std::vector<char32_t> more;
    for (char32_t c : decode(text)) {
        // ImGui 1.86 keeps 16-bit characters only.
        if (c < 0x20 || c > 0xFFFF || c == 0xFFFD || font->FindGlyphNoFallback(ImWchar(c))) continue;
        if (!asked) asked = decode(settings->extra_glyphs);
        // Asked for before but not in the font: asking again would only bake again.
        if (std::ranges::find(*asked, c) != asked->end() || std::ranges::find(more, c) != more.end()) continue;
        if (asked->size() + more.size() >= extra_glyph_limit) break;
        more.push_back(c);
    }
    if (more.empty()) return;
    std::string& extra = world.resource_mut<engine::UiSettings>().extra_glyphs;
    for (char32_t c : more) append(extra, c);
}

}  // namespace ui
