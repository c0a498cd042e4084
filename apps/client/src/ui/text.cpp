#include "ui/text.hpp"

#include <engine/core/world.hpp>
#include <engine/ui.hpp>

#include <imgui.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

namespace ui {

namespace {

// Decodes UTF-8; a byte that starts no valid sequence becomes U+FFFD.
std::vector<char32_t> decode(std::string_view s) {
    std::vector<char32_t> out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const auto b = std::uint8_t(s[i]);
        int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
        char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
        bool ok = len > 0 && i + len <= s.size();
        for (int k = 1; ok && k < len; ++k) {
            const auto c = std::uint8_t(s[i + k]);
            ok = (c & 0xC0) == 0x80;
            cp = (cp << 6) | (c & 0x3F);
        }
        static constexpr char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        ok = ok && cp >= least[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        out.push_back(ok ? cp : U'\uFFFD');
        i += ok ? len : 1;
    }
    return out;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
           c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

std::string encode(const std::vector<char32_t>& cps, std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to; ++i) append_utf8(out, cps[i]);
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
        append_utf8(name, c);
        if (++kept == name_limit) break;
    }
    return name.empty() ? "Guest" : name;
}

std::string clean_server(std::string_view typed, const std::string& configured) {
    std::string url = trim_white_space(typed);
    return url.empty() ? configured : url;
}

std::string without_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : decode(text))
        if (!is_control(c)) append_utf8(out, c);
    return out;
}

void want_glyphs(engine::World& world, std::string_view text) {
    const auto* settings = world.try_resource<engine::UiSettings>();
    if (!ImGui::GetCurrentContext() || !settings || ImGui::GetIO().Fonts->Fonts.empty()) return;
    const ImFont* font = ImGui::GetIO().Fonts->Fonts[0];  // every size is baked with the same glyphs
    std::optional<std::vector<char32_t>> asked;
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
    for (char32_t c : more) append_utf8(extra, c);
}

}  // namespace ui
