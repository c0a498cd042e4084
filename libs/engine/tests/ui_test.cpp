/*
 * Tests the ImGui layer and the text drawing beneath it. The Ui fixture builds an App whose log
 * lines are collected, and each test then creates a UiContext, which bakes the font atlas from the
 * UiSettings and default font found in the world. Later changes take effect through sync_fonts,
 * which returns whether it baked again. The remaining tests need no App: they cover the embedded
 * font's bytes, UTF-8 decoding and rasterised labels.
 */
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

namespace {

using namespace engine;

// A file that cannot be opened gives an empty vector, which the caller must check.
std::vector<std::uint8_t> font_file() {
    std::ifstream in("/usr/share/fonts/opentype/ipaexfont-gothic/ipaexg.ttf", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(EmbeddedFont, IsTheWholeFontFile) {
    auto file = font_file();
    ASSERT_FALSE(file.empty());
    auto embedded = embedded_font();
    // Must hold before the comparison below, which walks the file's bytes without checking their
    // end.
    ASSERT_EQ(embedded.size(), file.size());
    EXPECT_TRUE(std::equal(embedded.begin(), embedded.end(), file.begin()));
}

// ImGui's default atlas is small: bake at a small size so these tests stay quick.
class Ui : public ::testing::Test {
protected:
    Ui() {
        app.add_plugin(LogPlugin{LogLevel::Info, "", [this](LogLevel, std::string_view t, std::string_view text) {
                           lines.push_back(std::string(t) + ": " + std::string(text));
                       }});
        app.add_plugin(UiPlugin{});
        // UiPlugin has to be added first, since UiSettings is looked up here. Tests create their
        // UiContext later, so it starts at this size.
        app.world().resource_mut<UiSettings>().font_size = 10.0f;
    }
    // ImGui works on one global current context, so it is selected before its fonts are read.
    // Entry 0 is the font of the default size.
    ImFont* font(UiContext& ui) {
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
    // The NoFallback lookup returns null for a missing glyph, where the ordinary one would hand
    // back a substitute and hide the gap.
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
    // Sizes 10, 12 and 20: the default 10 and the listed 10 share one font.
    ASSERT_EQ(ImGui::GetIO().Fonts->Fonts.Size, 3);
    for (float size : {10.0f, 12.0f, 20.0f}) {
        ImFont* f = ui_font(size);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->FontSize, size);
        for (ImWchar c : {ImWchar(u'接'), ImWchar(u'A'), ImWchar(u'鬱')}) EXPECT_NE(f->FindGlyphNoFallback(c), nullptr) << size;
    }
    // 13 is 1 away from 12 but 3 from 10 and 7 from 20. A size beyond the largest gets the
    // largest.
    EXPECT_EQ(ui_font(13.0f)->FontSize, 12.0f);
    EXPECT_EQ(ui_font(32.0f)->FontSize, 20.0f);
    app.world().resource_mut<UiSettings>().font_sizes = {12.0f};
    EXPECT_TRUE(ui.sync_fonts(app.world()));
    EXPECT_EQ(ImGui::GetIO().Fonts->Fonts.Size, 2);
}

TEST_F(Ui, RebakesOnlyForNewFontBytesOrSettings) {
    UiContext ui(app.world());
    std::uint64_t first = ui.atlas_generation();
    auto bytes = embedded_font();
    // The usual start-up: the same font installed again.
    app.world().resource_mut<Assets<Font>>().set(default_font(), Font{{bytes.begin(), bytes.end()}});
    // Setting the asset again is not enough to bake; the bytes must differ.
    EXPECT_FALSE(ui.sync_fonts(app.world()));
    EXPECT_EQ(ui.atlas_generation(), first);
    app.world().resource_mut<UiSettings>().font_size = 12.0f;
    EXPECT_TRUE(ui.sync_fonts(app.world()));
    EXPECT_GT(ui.atlas_generation(), first);
    // The change was taken in by the previous call, so a second one finds nothing to do.
    EXPECT_FALSE(ui.sync_fonts(app.world()));
}

TEST_F(Ui, UnreadableFontFallsBackToTheBuiltInOne) {
    UiContext ui(app.world());
    app.world().resource_mut<Assets<Font>>().set(default_font(), Font{{'n', 'o', 't', ' ', 'a', ' ', 'f', 'o', 'n', 't'}});
    EXPECT_TRUE(ui.sync_fonts(app.world()));
    EXPECT_NE(font(ui)->FindGlyphNoFallback(ImWchar('A')), nullptr);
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
        // The inner scope destroys this context before the next is made. GetIO reads the current
        // context, so both checks rely on the constructor having selected its own.
        UiContext ui(app.world());
        EXPECT_FALSE(ImGui::GetIO().ConfigFlags & ImGuiConfigFlags_NavEnableKeyboard);
    }
    app.add_plugin(TabNavigationPlugin{});
    // A new context is needed here because the first was created before the plugin was added.
    UiContext ui(app.world());
    EXPECT_TRUE(ImGui::GetIO().ConfigFlags & ImGuiConfigFlags_NavEnableKeyboard);
}

TEST(Utf8, MalformedBytesBecomeReplacementCharacters) {
    struct Row {
        std::string in;
        std::u32string out;
    };
    // Each undecodable byte gives its own U+FFFD, and decoding resumes at the next one: the two
    // bytes of the cut-short sequence give two, the three of the surrogate give three.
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

// Counts the pixels more than half opaque. Alpha is the fourth byte of each RGBA pixel, hence the
// start at 3 and the step of 4.
int ink(const Image& image) {
    int count = 0;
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
    // No text, no font and a font cut to its first 100 bytes all give a 1-pixel-wide image without
    // ink, so callers get a usable picture and not an error.
    for (Image empty : {detail::rasterize_text(font, "", 40), detail::rasterize_text({}, "text", 40),
                        detail::rasterize_text(std::span<const std::uint8_t>(font.data(), 100), "text", 40)}) {
        EXPECT_EQ(empty.width, 1u);
        EXPECT_EQ(ink(empty), 0);
    }
}

}  // namespace
