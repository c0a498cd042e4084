/*
 * Checks, repairs, decodes and encodes UTF-8. The three reading functions step through the text
 * with `scan`, which judges the sequence at the current byte and says how far to move on. They
 * differ only in their answer to an ill-formed sequence: stop, write a replacement, or push the
 * replacement character.
 */
#include "space_protocol/utf8.hpp"

namespace space_protocol::utf8 {

namespace {

const unsigned char* bytes(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

}  // namespace

bool is_valid(std::string_view text) {
    const unsigned char* s = bytes(text);
    for (std::size_t i = 0; i < text.size();) {
        const Scan r = scan(s + i, text.size() - i);
        if (!r.valid) return false;
        i += r.length;
    }
    return true;
}

std::string replace_invalid(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const unsigned char* s = bytes(text);
    std::size_t run = 0;  // start of the well-formed bytes not copied yet
    for (std::size_t i = 0; i < text.size();) {
        const Scan r = scan(s + i, text.size() - i);
        if (!r.valid) {
            // Flushes the pending well-formed bytes in one piece, then writes U+FFFD as its three
            // bytes; the next run starts after the bad sequence.
            out.append(text, run, i - run);
            out += "\xEF\xBF\xBD";
            run = i + r.length;
        }
        i += r.length;
    }
    out.append(text, run, text.size() - run);
    return out;
}

std::u32string decode(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    const unsigned char* s = bytes(text);
    for (std::size_t i = 0; i < text.size();) {
        const Scan r = scan(s + i, text.size() - i);
        if (!r.valid) {
            out.push_back(replacement_character);
        } else {
            static constexpr unsigned char lead_bits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
            // Indexed by sequence length, the mask strips the length marker from the lead byte.
            // For E2 82 AC, 0xE2 & 0x0F gives 2, and two rounds of six bits give 0x20AC.
            char32_t point = s[i] & lead_bits[r.length];
            for (std::size_t k = 1; k < r.length; ++k) point = (point << 6) | (s[i + k] & 0x3F);
            out.push_back(point);
        }
        i += r.length;
    }
    return out;
}

// The highest bits go in the lead byte, so 0xE9 becomes C3 A9.
void append(std::string& out, char32_t point) {
    if (point < 0x80) {
        out += char(point);
    } else if (point < 0x800) {
        out += char(0xC0 | (point >> 6));
        out += char(0x80 | (point & 0x3F));
    } else if (point < 0x10000) {
        out += char(0xE0 | (point >> 12));
        out += char(0x80 | ((point >> 6) & 0x3F));
        out += char(0x80 | (point & 0x3F));
    } else {
        out += char(0xF0 | (point >> 18));
        out += char(0x80 | ((point >> 12) & 0x3F));
        out += char(0x80 | ((point >> 6) & 0x3F));
        out += char(0x80 | (point & 0x3F));
    }
}

}  // namespace space_protocol::utf8
