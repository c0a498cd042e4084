#pragma once
// UTF-8 checking, decoding and repair, with one rule for every caller: a byte sequence that is
// not well-formed UTF-8 becomes one U+FFFD per maximal subpart, the Unicode standard's
// recommended practice. A maximal subpart is the longest start of a well-formed sequence found
// there ("\xE3\x81" cut short is one), or else a single byte: "\xC0\xAF" (overlong) gives two
// U+FFFD, "\xED\xA0\x80" (a surrogate) and "\xF4\x90\x80" (past U+10FFFF) three each.
//
// Pure functions; safe from any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace space_protocol::utf8 {

inline constexpr char32_t replacement_character = U'\uFFFD';

// What starts at s[0]: a well-formed character of `length` bytes (`valid`), or an ill-formed
// maximal subpart of `length` bytes. `avail` >= 1 bytes can be read.
struct Scan {
    std::size_t length;
    bool valid;
};

inline Scan scan(const unsigned char* s, std::size_t avail) {
    const unsigned char c = s[0];
    if (c < 0x80) return {1, true};
    std::size_t length;
    unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte; later ones are always 80..BF
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        if (c == 0xE0) lo = 0xA0;  // shorter forms are overlong
        if (c == 0xED) hi = 0x9F;  // ED A0..BF would be surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        if (c == 0xF0) lo = 0x90;  // overlong
        if (c == 0xF4) hi = 0x8F;  // past U+10FFFF
    } else {
        return {1, false};  // a continuation byte, C0, C1 or F5..FF starts nothing
    }
    for (std::size_t k = 1; k < length; ++k) {
        if (k >= avail || s[k] < lo || s[k] > hi) return {k, false};
        lo = 0x80, hi = 0xBF;
    }
    return {length, true};
}

// The length of the well-formed character at s[0], or 0 when an ill-formed subpart starts there.
inline std::size_t sequence_length(const unsigned char* s, std::size_t avail) {
    const Scan r = scan(s, avail);
    return r.valid ? r.length : 0;
}

// Whether all of `text` is well-formed UTF-8.
bool is_valid(std::string_view text);

// `text` with every maximal ill-formed subpart replaced by U+FFFD; well-formed text unchanged.
std::string replace_invalid(std::string_view text);

// The code points of `text`, each maximal ill-formed subpart as one U+FFFD.
std::u32string decode(std::string_view text);

// Appends the UTF-8 form of `point`, which must be a Unicode scalar value.
void append(std::string& out, char32_t point);

}  // namespace space_protocol::utf8
