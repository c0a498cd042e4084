/*
 * Runs UTF-8 validation, repair and decoding over one table of well-formed and broken byte
 * strings, and checks appending single code points separately. Each row holds the input, its
 * repaired bytes and its code points, so the three functions are held to the same reading of a
 * broken sequence.
 */
#include <space_protocol/utf8.hpp>

#include <gtest/gtest.h>

namespace {

namespace utf8 = space_protocol::utf8;

// A macro and not a constant, so that it joins neighbouring string literals. Escapes are resolved
// before literals are joined, so the "b" in REPL "b" cannot become part of the last hex escape.
#define REPL "\xEF\xBF\xBD"  // U+FFFD

struct Row {
    const char* what;
    std::string in;
    std::string repaired;
    std::u32string points;
};

// A cut-off sequence that began correctly gives one replacement: E3 81 before "z" is one. Bytes
// that cannot continue a valid start count singly: C0 AF gives two, and the surrogate ED A0 80
// three. The NUL row passes its length, as the constructor would otherwise stop at the NUL.
const Row rows[] = {
    {"empty", "", "", U""},
    {"ASCII with a NUL", std::string("a\0b", 3), std::string("a\0b", 3), std::u32string(U"a\0b", 3)},
    {"two, three and four bytes", "\xC3\xA9\xE3\x81\x82\xF0\x9F\x98\x80", "\xC3\xA9\xE3\x81\x82\xF0\x9F\x98\x80", U"\u00E9\u3042\U0001F600"},
    {"edges of the ranges", "\xC2\x80\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
     "\xC2\x80\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
     U"\u0080\u0800\uD7FF\uE000\U00010000\U0010FFFF"},
    {"lone continuation byte", "a\x80z", "a" REPL "z", U"a\uFFFDz"},
    {"continuation bytes after a character", "\xC3\xA9\x80\xBF", "\xC3\xA9" REPL REPL, U"\u00E9\uFFFD\uFFFD"},
    {"two-byte sequence cut short", "\xC3", REPL, U"\uFFFD"},
    {"three-byte sequence cut short", "\xE3\x81z", REPL "z", U"\uFFFDz"},
    {"four-byte sequence cut short at the end", "\xF0\x9F\x98", REPL, U"\uFFFD"},
    {"cut short by the next character", "\xE3\xE3\x81\x82", REPL "\xE3\x81\x82", U"\uFFFD\u3042"},
    {"overlong two-byte forms", "\xC0\xAF\xC1\xBF", REPL REPL REPL REPL, U"\uFFFD\uFFFD\uFFFD\uFFFD"},
    {"overlong three-byte form", "\xE0\x80\xAF", REPL REPL REPL, U"\uFFFD\uFFFD\uFFFD"},
    {"overlong four-byte form", "\xF0\x80\x80\xAF", REPL REPL REPL REPL, U"\uFFFD\uFFFD\uFFFD\uFFFD"},
    {"surrogates", "\xED\xA0\x80\xED\xBF\xBF", REPL REPL REPL REPL REPL REPL, U"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
    {"above U+10FFFF", "\xF4\x90\x80\x80", REPL REPL REPL REPL, U"\uFFFD\uFFFD\uFFFD\uFFFD"},
    {"bytes that never start a character", "\xF5\x80\xFE\xFF", REPL REPL REPL REPL, U"\uFFFD\uFFFD\uFFFD\uFFFD"},
    // The Unicode standard's own example of maximal subparts (U+FFFD substitution).
    {"mixed", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", "a" REPL REPL REPL "b" REPL "c" REPL REPL "d",
     U"a\uFFFD\uFFFD\uFFFDb\uFFFDc\uFFFD\uFFFDd"},
};

TEST(Utf8, EachMaximalIllFormedSubpartIsOneReplacementCharacter) {
    for (const Row& r : rows) {
        // No separate flag is needed: a row is well-formed exactly when its repair changes
        // nothing.
        const bool well_formed = r.in == r.repaired;
        EXPECT_EQ(utf8::is_valid(r.in), well_formed) << r.what;
        EXPECT_EQ(utf8::replace_invalid(r.in), r.repaired) << r.what;
        EXPECT_EQ(utf8::decode(r.in), r.points) << r.what;
        // What the repair gives is well-formed and stays as it is.
        EXPECT_TRUE(utf8::is_valid(r.repaired)) << r.what;
        EXPECT_EQ(utf8::decode(r.repaired), r.points) << r.what;
    }
}

// The points sit on both sides of each length change: 7F takes one byte and 80 two, 7FF two and
// 800 three, and 10000 is the first with four.
TEST(Utf8, AppendWritesTheShortestForm) {
    const std::pair<char32_t, std::string> rows[] = {
        {U'\0', std::string(1, '\0')}, {U'\x7F', "\x7F"},      {U'\u0080', "\xC2\x80"},      {U'\u07FF', "\xDF\xBF"},
        {U'\u0800', "\xE0\xA0\x80"},   {U'\uFFFD', REPL},         {U'\U00010000', "\xF0\x90\x80\x80"},
        {U'\U0010FFFF', "\xF4\x8F\xBF\xBF"},
    };
    for (const auto& [point, bytes] : rows) {
        // Starting with "x" shows that existing text is kept.
        std::string out = "x";
        utf8::append(out, point);
        // The cast is needed because C++20 deletes stream output of char32_t to a narrow stream.
        EXPECT_EQ(out, "x" + bytes) << std::hex << std::uint32_t(point);
    }
}

#undef REPL

}  // namespace
