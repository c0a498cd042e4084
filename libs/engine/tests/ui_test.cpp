#include <gtest/gtest.h>
#include <imgui.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/app.hpp"
#include "engine/log.hpp"
#include "engine/ui.hpp"
#include "render/text_raster.hpp"
#include "ui/font_face.hpp"

namespace {

using namespace engine;

std::vector<std::uint8_t> font_file() {
    // A path that cannot be opened leaves the stream empty, so the caller must check for an empty
    // result before comparing.
    std::ifstream in("/usr/share/fonts/opentype/ipaexfont-gothic/ipaexg.ttf", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(EmbeddedFont, IsTheWholeFontFile) {
    auto file = font_file();
    ASSERT_FALSE(file.empty());
    auto embedded = embedded_font();
    // The sizes must agree first, because std::equal below reads as many bytes from the second
    // range as the first one has.
    ASSERT_EQ(embedded.size(), file.size());
    EXPECT_TRUE(std::equal(embedded.begin(), embedded.end(), file.begin()));
}

// ImGui's default atlas is small: bake at a small size so these tests stay quick.
class Ui : public ::testing::Test {
protected:
    Ui() {
        // Log messages end up in `lines` as "tag: text", which lets tests demand one exact warning
        // or none.
        app.add_plugin(LogPlugin{LogLevel::Info, "", [this](LogLevel, std::string_view t, std::string_view text) {
                           lines.push_back(std::string(t) + ": " + std::string(text));
                       }});
        app.add_plugin(UiPlugin{});
        // This has to come before a test creates its UiContext, or the first atlas would be baked
        // at the default size.
        app.world().resource_mut<UiSettings>().font_size = 10.0f;
    }
    ImFont* font(UiContext& ui) {
        // ImGui's global accessors work on the current context, so it is selected before the font
        // list is read.
        ImGui::SetCurrentContext(ui.context());
        return ImGui::GetIO().Fonts->Fonts[0];
    }
    App app;
    std::vector<std::string> lines;
};

TEST_F(Ui, BakesJapaneseAndTheExtraGlyphs) {
    app.world().resource_mut<UiSettings>().extra_glyphs = "鬱";  // not among ImGui's common kanji
    UiContext ui(app.world());
    ImFont* f = font(ui);
    // The no-fallback lookup is needed here: the ordinary one returns a substitute glyph and would
    // hide a missing character.
    for (ImWchar c : {ImWchar(u'日'), ImWchar(u'接'), ImWchar(u'ス'), ImWchar(u'A'), ImWchar(u'鬱')})
        EXPECT_NE(f->FindGlyphNoFallback(c), nullptr) << int(c);
    EXPECT_EQ(f->FindGlyphNoFallback(ImWchar(u'\u9F98')), nullptr);  // neither common nor asked for
    EXPECT_TRUE(lines.empty());
}

TEST_F(Ui, BakesEveryAskedSizeWithTheSameGlyphsAndFindsTheNearest) {
    auto& settings = app.world().resource_mut<UiSettings>();
    settings.font_sizes = {12.0f, 20.0f, 10.0f};  // the default size again adds nothing
    settings.extra_glyphs = "鬱";
    UiContext ui(app.world());
    ImGui::SetCurrentContext(ui.context());
    // One font for the default 10 plus 12 and 20; the repeated 10 is merged.
    ASSERT_EQ(ImGui::GetIO().Fonts->Fonts.Size, 3);
    for (float size : {10.0f, 12.0f, 20.0f}) {
        ImFont* f = ui_font(size);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->FontSize, size);
        for (ImWchar c : {ImWchar(u'接'), ImWchar(u'A'), ImWchar(u'鬱')}) EXPECT_NE(f->FindGlyphNoFallback(c), nullptr) << size;
    }
    // 13 is 1 away from 12 but 3 away from 10. A size beyond the largest, such as 32, gets the
    // largest.
    EXPECT_EQ(ui_font(13.0f)->FontSize, 12.0f);
    EXPECT_EQ(ui_font(32.0f)->FontSize, 20.0f);
    app.world().resource_mut<UiSettings>().font_sizes = {12.0f};
    EXPECT_TRUE(ui.sync_fonts(app.world()));
    // Dropping 20 from the settings removes its font, which leaves 10 and 12.
    EXPECT_EQ(ImGui::GetIO().Fonts->Fonts.Size, 2);
}

TEST_F(Ui, RebakesOnlyForNewFontBytesOrSettings) {
    UiContext ui(app.world());
    std::uint64_t first = ui.atlas_generation();
    auto bytes = embedded_font();
    // The usual start-up: the same font installed again.
    app.world().resource_mut<Assets<Font>>().set(default_font(), Font{{bytes.begin(), bytes.end()}});
    // Installing a font is not enough to cause a rebuild; the bytes are the same, so the
    // generation stays put.
    EXPECT_FALSE(ui.sync_fonts(app.world()));
    EXPECT_EQ(ui.atlas_generation(), first);
    app.world().resource_mut<UiSettings>().font_size = 12.0f;
    EXPECT_TRUE(ui.sync_fonts(app.world()));
    EXPECT_GT(ui.atlas_generation(), first);
    // The change was taken up by the call before, so a second sync finds nothing to do.
    EXPECT_FALSE(ui.sync_fonts(app.world()));
}

TEST_F(Ui, UnreadableFontFallsBackToTheBuiltInOne) {
    UiContext ui(app.world());
    app.world().resource_mut<Assets<Font>>().set(default_font(), Font{{'n', 'o', 't', ' ', 'a', ' ', 'f', 'o', 'n', 't'}});
    EXPECT_TRUE(ui.sync_fonts(app.world()));
    EXPECT_NE(font(ui)->FindGlyphNoFallback(ImWchar('A')), nullptr);
    // The whole list is compared, so a repeated warning would fail as well.
    std::vector<std::string> expected = {"ui: the default font cannot be read; using the built-in font"};
    EXPECT_EQ(lines, expected);
    // A frame still works.
    ui.begin_headless_frame(320, 200, 0.016f);
    ImGui::Begin("w");
    ImGui::TextUnformatted("日本語");
    ImGui::End();
    ui.end_frame();
}

TEST_F(Ui, TabNavigationTurnsOnKeyboardNavigation) {
    {
        // The inner scope destroys this context before the plugin is added and the second one is
        // built.
        UiContext ui(app.world());
        EXPECT_FALSE(ImGui::GetIO().ConfigFlags & ImGuiConfigFlags_NavEnableKeyboard);
    }
    app.add_plugin(TabNavigationPlugin{});
    UiContext ui(app.world());
    EXPECT_TRUE(ImGui::GetIO().ConfigFlags & ImGuiConfigFlags_NavEnableKeyboard);
}

// Text on its way to ImGui, and back from an edited field, in a frame of a real context.
class UiText : public Ui {
protected:
    // The frame opens here and closes in the destructor, so each test body runs inside a frame.
    // `ui` belongs to the derived class, so it is built after the app and destroyed before it.
    UiText() : ui(app.world()) { ui.begin_headless_frame(320, 200, 0.016f); }
    ~UiText() override { ui.end_frame(); }
    // The next frame, with the atlas rebuilt for what this one asked for.
    void next_frame() {
        // ImGui locks its atlas while a frame is open, so the rebuild has to sit between the end
        // of one frame and the start of the next.
        ui.end_frame();
        ui.sync_fonts(app.world());
        ui.begin_headless_frame(320, 200, 0.016f);
    }
    // Fetched afresh on every call, because a rebuild may replace the font objects and leave an
    // older pointer dangling.
    ImFont* f() { return ImGui::GetIO().Fonts->Fonts[0]; }
    bool baked(char32_t c) { return f()->FindGlyphNoFallback(ImWchar(c)) != nullptr; }
    // What ImGui draws for the character: its own glyph, or the fallback.
    const ImFontGlyph* drawn(char32_t c) { return f()->FindGlyph(ImWchar(c)); }
    static std::u32string chars(const std::string& s) { return detail::decode_utf8(s); }
    UiContext ui;
};

TEST_F(UiText, CharactersImGuiCannotHoldTravelAsStandInsAndComeBack) {
    struct Row {
        std::string text;
        bool shown_same;   // `ui_text` hands it over unchanged
        bool field_whole;  // `from_ui_text(ui_field_text(..))` gives it back
    };
    const Row rows[] = {
        {"Tevra 接続", true, true},
        {"λЖ€ą", true, true},                          // not baked yet, but ImGui holds them
        {"\U00020B9F田", false, true},                // 𠮟: above U+FFFF, in the font
        {"\U0001F600ok", false, true},                // 😀: above U+FFFF, not in the font
        {"\uE000\uF8FF", false, true},               // private use: their code points are the stand-ins
        {"\U0010FFFD\U00020BB7\U00020BB7", false, true},
    };
    for (const Row& r : rows) {
        const std::string shown = ui_text(r.text), field = ui_field_text(r.text);
        EXPECT_EQ(shown == r.text, r.shown_same) << r.text;
        EXPECT_EQ(from_ui_text(field), r.text) << r.text;
        // One character in gives one character out, so positions counted in characters stay the
        // same in the field.
        EXPECT_EQ(chars(field).size(), chars(r.text).size()) << r.text;  // one character each
        for (char32_t c : chars(field)) EXPECT_LE(c, 0xFFFFu) << r.text;
    }
    // The same character keeps its stand-in; text without stand-ins comes back as it is.
    EXPECT_EQ(ui_field_text("\U0001F600"), ui_field_text("\U0001F600"));
    EXPECT_NE(ui_field_text("\U0001F600"), ui_field_text("\U0001F601"));
    EXPECT_EQ(from_ui_text("a\uFFFDz"), "a\uFFFDz");
}

TEST_F(UiText, NewGlyphsComeWithTheNextAtlasAndMissingOnesAreTheFontsBox) {
    const std::string shown = ui_text("λ\U00020B9F가\U0001F600");
    const std::u32string c = chars(shown);
    ASSERT_EQ(c.size(), 4u);
    EXPECT_FALSE(baked(U'λ'));
    const std::uint64_t before = ui.atlas_generation();
    next_frame();
    EXPECT_GT(ui.atlas_generation(), before);
    EXPECT_TRUE(baked(U'λ'));
    EXPECT_TRUE(baked(c[1]));  // 𠮟, baked at its stand-in
    EXPECT_FALSE(baked(U'가'));
    // The fallback is the font's missing-glyph box (glyph 0), for a character the font lacks
    // (가) and for one that found no stand-in (😀 in shown text).
    detail::FontFace face(embedded_font());
    // Glyph 0 measured straight from the font file gives the size and advance the fallback must
    // match.
    const auto box = face.place(0, f()->FontSize);
    const ImFontGlyph* fallback = f()->FallbackGlyph;
    EXPECT_EQ(drawn(U'가'), fallback);
    EXPECT_EQ(drawn(c[3]), fallback);
    EXPECT_EQ(int(fallback->X1 - fallback->X0), box.width);
    EXPECT_EQ(int(fallback->Y1 - fallback->Y0), box.height);
    EXPECT_EQ(fallback->AdvanceX, box.advance);
    // The two glyphs the atlas draws itself have ink, and not the same.
    auto pixels = [&](const ImFontGlyph* g) {
        const ImFontAtlas* atlas = ImGui::GetIO().Fonts;
        std::vector<std::uint8_t> out;
        // Texture coordinates run from 0 to 1, so they are scaled to pixels: V0 = 0.25 in an atlas
        // 512 high starts at row 128. The alpha atlas holds one byte per pixel, row after row.
        for (int y = int(g->V0 * atlas->TexHeight); y < int(g->V1 * atlas->TexHeight); ++y)
            for (int x = int(g->U0 * atlas->TexWidth); x < int(g->U1 * atlas->TexWidth); ++x)
                out.push_back(atlas->TexPixelsAlpha8[std::size_t(y) * atlas->TexWidth + x]);
        return out;
    };
    const auto box_ink = pixels(fallback), kanji_ink = pixels(drawn(c[1]));
    EXPECT_GT(std::count_if(box_ink.begin(), box_ink.end(), [](auto a) { return a > 128; }), 10);
    EXPECT_GT(std::count_if(kanji_ink.begin(), kanji_ink.end(), [](auto a) { return a > 128; }), 10);
    // Ink alone would not prove the kanji was drawn, since the box has ink too; the two must
    // differ.
    EXPECT_NE(box_ink, kanji_ink);
    // Nothing new: no rebuild.
    ui_text("λ\U00020B9F가\U0001F600");
    // Read after the repeated request and before the frame change, so a rebuild for characters
    // already known, baked or missing, would show.
    const std::uint64_t settled = ui.atlas_generation();
    next_frame();
    EXPECT_EQ(ui.atlas_generation(), settled);
}

TEST_F(UiText, TheAtlasGrowsByABoundedNumberOfCharacters) {
    // Characters of the font that the atlas lacks: kanji beyond the common ones, then 𠮟 and 𠀋
    // above U+FFFF.
    detail::FontFace face(embedded_font());
    std::u32string fresh;
    // Collects one character more than the limit, so that at least one is left to be refused.
    // Those already baked are passed over, as they would not use up any room.
    for (char32_t c = 0x4E00; c < 0x9FFF && fresh.size() < runtime_glyph_limit + 1; ++c)
        if (face.has(c) && !baked(c)) fresh += c;
    ASSERT_EQ(fresh.size(), runtime_glyph_limit + 1);
    ASSERT_TRUE(face.has(0x20B9F) && face.has(0x2000B));
    auto text = [](std::u32string_view cs) {
        std::string s;
        for (char32_t c : cs) detail::append_utf8(s, c);
        return s;
    };
    struct Step {
        const char* what;
        std::u32string asked;
        bool rebuilt;
        std::u32string baked, boxed;  // what shows afterwards
    };
    // The steps share one atlas and must run in this order. With a limit of N, the first takes N -
    // 2 places, the second none, and the third the last two, after which the fourth is refused
    // whole and the fifth finds the earlier glyphs still there.
    const std::u32string all_but_two = fresh.substr(0, runtime_glyph_limit - 2);
    const Step steps[] = {
        {"room left", all_but_two, true, all_but_two, U""},
        {"the font lacks them: they take no room", U"가나다\U0001F600", false, U"", U"가나다"},
        {"up to the bound, one above U+FFFF", fresh.substr(runtime_glyph_limit - 2, 1) + U"\U00020B9F", true,
         fresh.substr(runtime_glyph_limit - 2, 1) + U"\U00020B9F", U""},
        {"past the bound", fresh.substr(runtime_glyph_limit - 1, 2) + U"\U0002000B", false, U"",
         fresh.substr(runtime_glyph_limit - 1, 2) + U"\U0002000B"},
        {"what was baked stays", all_but_two.substr(0, 3) + U"\U00020B9F", false, all_but_two.substr(0, 3) + U"\U00020B9F", U""},
    };
    for (const Step& s : steps) {
        ui_text(text(s.asked));
        const std::uint64_t before = ui.atlas_generation();
        next_frame();
        EXPECT_EQ(ui.atlas_generation() != before, s.rebuilt) << s.what;
        // The text is converted again after the rebuild, because a character above U+FFFF can be
        // looked up only through what ui_text hands over now.
        const std::u32string baked_shown = chars(ui_text(text(s.baked))), boxed_shown = chars(ui_text(text(s.boxed)));
        for (char32_t c : baked_shown) EXPECT_NE(drawn(c), f()->FallbackGlyph) << s.what << " U+" << std::hex << unsigned(c);
        for (char32_t c : boxed_shown) EXPECT_EQ(drawn(c), f()->FallbackGlyph) << s.what << " U+" << std::hex << unsigned(c);
    }
}

TEST_F(UiText, TheClipboardKeepsEveryCharacter) {
    // ImGui takes plain function pointers, so the callbacks cannot capture a local. The string is
    // static so that they can reach it, and the pointer returned by the first stays valid after
    // the call.
    static std::string platform = "\U0001F600 and \U00020B9F";
    ImGuiIO& io = ImGui::GetIO();
    io.GetClipboardTextFn = [](void*) { return platform.c_str(); };
    io.SetClipboardTextFn = [](void*, const char* text) { platform = text; };
    // Must follow the two assignments, since it maps the callbacks that are installed at that
    // moment.
    ui.map_clipboard();
    const std::string pasted = ImGui::GetClipboardText();
    for (char32_t c : chars(pasted)) EXPECT_LE(c, 0xFFFFu);
    EXPECT_EQ(from_ui_text(pasted), "\U0001F600 and \U00020B9F");
    ImGui::SetClipboardText(ui_field_text("copied \U0001F601").c_str());
    EXPECT_EQ(platform, "copied \U0001F601");
}

TEST(Utf8, MalformedBytesBecomeReplacementCharacters) {
    struct Row {
        std::string in;
        std::u32string out;
    };
    // A malformed sequence costs one replacement character per byte, and reading goes on at the
    // next byte, so the z after a stray byte survives. The valid four-byte row combines 0x1F000
    // and 0x600 into U+1F600.
    const Row rows[] = {
        {"abc", U"abc"},
        {"ラベル", U"ラベル"},
        {"\xF0\x9F\x98\x80", U"\U0001F600"},
        {"a\xFFz", U"a\uFFFDz"},
        {"\xC0\xAF", U"\uFFFD\uFFFD"},          // overlong
        {"\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},  // surrogate
        {"\xE3\x83", U"\uFFFD\uFFFD"},          // cut short
    };
    for (const Row& r : rows) EXPECT_EQ(detail::decode_utf8(r.in), r.out) << r.in;
}

int ink(const Image& image) {
    int count = 0;
    // Alpha is the fourth byte of each pixel, so the scan starts at 3 and steps by 4. Only pixels
    // more than half opaque count, which leaves out faint edges.
    for (std::size_t i = 3; i < image.rgba.size(); i += 4) count += image.rgba[i] > 128;
    return count;
}

TEST(TextRaster, DrawsGlyphsAndSurvivesBadInput) {
    auto font = embedded_font();
    Image label = detail::rasterize_text(font, "Label ラベル", 40);
    EXPECT_GT(label.width, label.height * 4);
    EXPECT_GE(label.height, 40u);
    EXPECT_GT(ink(label), 200);
    Image wider = detail::rasterize_text(font, "Label ラベル ラベル", 40);
    EXPECT_GT(wider.width, label.width);
    // Empty text, no font at all and a font cut to 100 bytes must each give an image one pixel
    // wide with nothing drawn, so a caller still receives an image with a width above zero.
    for (Image empty : {detail::rasterize_text(font, "", 40), detail::rasterize_text({}, "text", 40),
                        detail::rasterize_text(std::span<const std::uint8_t>(font.data(), 100), "text", 40)}) {
        EXPECT_EQ(empty.width, 1u);
        EXPECT_EQ(ink(empty), 0);
    }
}

}  // namespace
