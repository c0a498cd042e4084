// The lobby's field rules and the guard on texts from elsewhere.

#include "ui/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// Checks the text helpers with tables of input and expected output, so a new case is one more row.
// Names and server addresses that are typed in get trimmed and fall back to a default when nothing
// is left, while the other helpers only remove controls or shorten and may return an empty string.
TEST(CleanName, TrimsDropsControlsAndKeeps24Characters) {
    struct Row {
        const char* what;
        std::string typed, name;
    };
    // Trimming runs before controls are removed, so the blank in "\x01 a" is not leading yet and
    // survives. The 24 are counted after removal: 26 letters and two controls still give a to x.
    // Literals are split after \x escapes because an escape would also swallow a following hex
    // digit such as b.
    const Row rows[] = {
        {"two blanks around the word", "  user01  ", "user01"},
        {"empty", "", "Guest"},
        {"only spaces", "     ", "Guest"},
        {"only ideographic spaces", "\u3000\u3000", "Guest"},
        {"other Unicode white space", "\u00a0\u2003name\u205f\u202f", "name"},
        {"only controls", "\t\x01\x7f\u0085\u009f", "Guest"},
        {"a tab inside", "A\tB", "AB"},
        {"a line break inside", "Eve\n> hi", "Eve> hi"},
        {"white space inside stays", "a  b\u3000c", "a  b\u3000c"},
        {"30 characters", "abcdefghijklmnopqrstuvwxyz1234", "abcdefghijklmnopqrstuvwx"},
        {"24 Japanese characters are 72 bytes", std::string(10, ' ') + "あいうえおかきくけこさしすせそたちつてとなにぬねのはひ",
         "あいうえおかきくけこさしすせそたちつてとなにぬね"},
        {"controls do not count", "\x01" "abcdefghijkl\tmnopqrstuvwxyz", "abcdefghijklmnopqrstuvwx"},
        {"white space after controls stays", "\x01 a", " a"},
        {"malformed bytes", "a\xff" "b", "a\uFFFDb"},
        {"a character cut short is one replacement", "a\xe3\x81" "b", "a\uFFFDb"},
    };
    for (const Row& r : rows) EXPECT_EQ(ui::clean_name(r.typed), r.name) << r.what;
}

TEST(CleanServer, TrimsAndFallsBackToTheConfiguredUrl) {
    const std::string configured = "ws://127.0.0.1:8080/ws";
    struct Row {
        std::string typed, url;
    };
    const Row rows[] = {
        {"ws://example.test/ws", "ws://example.test/ws"},
        {"  ws://example.test/ws\u3000", "ws://example.test/ws"},
        {"", configured},
        {" \t\u3000", configured},
        {"not a url", "not a url"},  // not checked here
        {"ws://a/\x01ws", "ws://a/\x01ws"},  // nothing inside is removed
        {"ws://a.test/" + std::string(200, 'x'), "ws://a.test/" + std::string(200, 'x')},  // nor shortened
    };
    for (const Row& r : rows) EXPECT_EQ(ui::clean_server(r.typed, configured), r.url) << r.typed;
}

TEST(WithoutControls, KeepsEverythingButC0AndC1) {
    EXPECT_EQ(ui::without_controls("Eve\n> 偽の通知"), "Eve> 偽の通知");
    // Only the control itself goes: ESC is dropped, but the printable "[2J" after it stays.
    EXPECT_EQ(ui::without_controls("a\r\tb\x1b[2Jc\u0085d\u009be"), "ab[2Jcde");
    EXPECT_EQ(ui::without_controls("  名前 \u3000"), "  名前 \u3000");
    EXPECT_EQ(ui::without_controls(""), "");
    // The cut-short four-byte sequence becomes one U+FFFD, while \xc0 and \xaf become one each,
    // hence three.
    EXPECT_EQ(ui::without_controls("a\x01\xf0\x9f\x98\n\xc0\xaf"), "a\uFFFD\uFFFD\uFFFD");
}

TEST(FirstCharacters, CountsCharactersNotBytes) {
    struct Row {
        std::string text;
        std::size_t limit;
        std::string first;
    };
    // The limit counts code points: a, the emoji and b are 3 characters but 6 bytes.
    const Row rows[] = {
        {"", 3, ""},
        {"abcdef", 3, "abc"},
        {"abc", 3, "abc"},
        {"ab", 3, "ab"},
        {"abc", 0, ""},
        {"日本語です", 3, "日本語"},
        {"a\U0001F600b\u00e9c", 3, "a\U0001F600b"},
    };
    for (const Row& r : rows) EXPECT_EQ(ui::first_characters(r.text, r.limit), r.first) << r.text << " " << r.limit;
}

TEST(ShownName, ThirtyTwoCharactersWithoutControlsNeverSplittingOne) {
    const std::string long_ascii(1 << 20, 'n');
    // 40 characters of 3 bytes make 120 bytes, of which the first 96 must remain; the emoji keep
    // 128 of 160.
    std::string kanji;
    for (int i = 0; i < 40; ++i) kanji += "名";
    std::string emoji;
    for (int i = 0; i < 40; ++i) emoji += "\U0001F600";
    struct Row {
        const char* what;
        std::string name, shown;
    };
    // An empty name stays empty here, with no Guest. Thirty tabs and "abcdef" are cut to the tabs
    // plus "ab", and then the tabs go.
    const Row rows[] = {
        {"short", "Eve", "Eve"},
        {"empty", "", ""},
        {"exactly 32", std::string(32, 'a'), std::string(32, 'a')},
        {"one megabyte", long_ascii, std::string(32, 'n')},
        {"three-byte characters", kanji, kanji.substr(0, 32 * 3)},
        {"four-byte characters", emoji, emoji.substr(0, 32 * 4)},
        {"a line break inside", "Eve\n> hi", "Eve> hi"},
        // Cut first, so a long name is never walked in full: its controls count toward the 32.
        {"controls before the cut", std::string(30, '\t') + "abcdef", "ab"},
        {"malformed bytes", "a\xff" "b", "a\uFFFDb"},
    };
    for (const Row& r : rows) EXPECT_EQ(ui::shown_name(r.name), r.shown) << r.what;
}

}  // namespace
