/*
 * Turns bytes into text and back in four bases, with or without a leading character that names the
 * base. Base58 and base36 go through a big-number conversion, base32 and base16 through a bit
 * buffer; base_encode and base_decode choose the engine and its alphabet. The multibase pair sits
 * on top: encoding puts the prefix in front, decoding reads it and also takes three upper-case
 * variants. Decoding refuses bad characters and incomplete texts with an error and gives no
 * partial result.
 */
#include "p2p/multiformats/multibase.hpp"

#include <array>
#include <cctype>

namespace p2p::multiformats {
namespace {

constexpr std::string_view base58_alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
constexpr std::string_view base36_alphabet = "0123456789abcdefghijklmnopqrstuvwxyz";
constexpr std::string_view base32_alphabet = "abcdefghijklmnopqrstuvwxyz234567";
constexpr std::string_view base16_alphabet = "0123456789abcdef";

std::string_view base_name(Base b) {
    switch (b) {
    case Base::base58btc: return "base58btc";
    case Base::base32: return "base32";
    case Base::base36: return "base36";
    case Base::base16: return "base16";
    }
    return "base";
}

// Control and non-ASCII bytes are shown escaped, so that an error text stays one readable line.
std::string shown(char c) {
    static constexpr char hex[] = "0123456789abcdef";
    const auto u = static_cast<unsigned char>(c);
    // isprint is defined only for unsigned char values and EOF, so it gets the converted byte and
    // not the possibly negative char.
    if (std::isprint(u)) return std::string(1, c);
    // The high four bits come first: a newline, byte 0x0a, is shown as a backslash followed by
    // x0a.
    return std::string{'\\', 'x', hex[u >> 4], hex[u & 15]};
}

Error bad_character(Base b, char c) {
    return Error(multiformats_error::base_bad_character, {std::string(base_name(b)), shown(c)});
}

// Positional bases that are not a power of two (base58, base36): leading zero bytes become leading
// zero digits, the rest is a big-number conversion.
std::string radix_encode(std::string_view alphabet, ByteView data) {
    const unsigned radix = static_cast<unsigned>(alphabet.size());
    std::size_t zeros = 0;
    while (zeros < data.size() && data[zeros] == 0) ++zeros;
    std::vector<std::uint8_t> digits;  // least significant first
    // The ratio covers base58, where a byte takes about 1.37 digits. Base36 needs about 1.55, so
    // there the vector may outgrow the reservation, at the cost of a reallocation only.
    digits.reserve(data.size() * 138 / 100 + 1);
    // Each byte multiplies the number so far by 256 and adds itself. Bytes 01 00 in base58: the
    // first leaves digit 1; the second turns it into 256, which is 24 with carry 4, so the digits
    // are 24 and 4 and the text is "5R".
    for (std::size_t i = zeros; i < data.size(); ++i) {
        unsigned carry = data[i];
        for (auto& d : digits) {
            carry += unsigned(d) << 8;
            d = static_cast<std::uint8_t>(carry % radix);
            carry /= radix;
        }
        while (carry) {
            digits.push_back(static_cast<std::uint8_t>(carry % radix));
            carry /= radix;
        }
    }
    // The leading zero bytes were skipped above because they do not change the number; each one is
    // kept as a zero digit. Input of zero bytes alone therefore gives just these digits.
    std::string out(zeros, alphabet[0]);
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(alphabet[*it]);
    return out;
}

Result<Bytes> radix_decode(Base base, std::string_view alphabet, std::string_view text) {
    // The conversion is quadratic in the length: no identifier needs more, and a longer text
    // would cost real time before anything could refuse it.
    if (text.size() > max_radix_text)
        return std::unexpected(Error(multiformats_error::base_text_too_long,
                                     {std::string(base_name(base)), std::to_string(max_radix_text)}));
    const std::uint32_t radix = static_cast<std::uint32_t>(alphabet.size());
    std::array<int, 256> value;
    // -1 marks a byte that is no digit. The table is indexed by unsigned char, since a negative
    // char would read before its start.
    value.fill(-1);
    for (std::size_t i = 0; i < alphabet.size(); ++i) value[static_cast<unsigned char>(alphabet[i])] = int(i);
    // As many digits as fit a 32-bit limb are folded in at once.
    std::size_t group = 0;
    // The group is 5 digits for base58 (58^5 is 656,356,768) and 6 for base36 (36^6 is
    // 2,176,782,336); one more digit would pass 32 bits.
    for (std::uint64_t m = 1; m * radix <= 0xffffffffu; m *= radix) ++group;
    std::size_t zeros = 0;
    while (zeros < text.size() && text[zeros] == alphabet[0]) ++zeros;
    std::vector<std::uint32_t> limbs;  // least significant first
    limbs.reserve(text.size() / group + 1);
    for (std::size_t i = zeros; i < text.size();) {
        std::uint64_t mul = 1;
        std::uint64_t carry = 0;
        // The last group may be shorter, so mul counts the digits really taken: seven base58
        // digits are folded in first with 58^5 and then with 58^2.
        for (std::size_t k = 0; k < group && i < text.size(); ++k, ++i) {
            const int v = value[static_cast<unsigned char>(text[i])];
            if (v < 0) return std::unexpected(bad_character(base, text[i]));
            carry = carry * radix + unsigned(v);
            mul *= radix;
        }
        for (auto& l : limbs) {
            // This cannot overflow: l, mul and carry are each below 2^32, and (2^32 - 1)^2 + 2^32
            // - 1 is still below 2^64.
            const std::uint64_t t = std::uint64_t(l) * mul + carry;
            l = static_cast<std::uint32_t>(t);
            carry = t >> 32;
        }
        if (carry) limbs.push_back(static_cast<std::uint32_t>(carry));
    }
    Bytes out(zeros, 0);
    // The top limb may start with zero bytes that are not part of the number: 256 is the limb
    // 0x00000100 and must give 01 00. Real leading zeros are already in out, counted from the
    // text.
    bool leading = true;
    for (auto it = limbs.rbegin(); it != limbs.rend(); ++it)
        for (int shift = 24; shift >= 0; shift -= 8) {
            const auto b = static_cast<std::uint8_t>(*it >> shift);
            if (leading && b == 0) continue;
            leading = false;
            out.push_back(b);
        }
    return out;
}

// Power-of-two bases: bits_per_char bits per character, no padding.
std::string bits_encode(std::string_view alphabet, unsigned bits_per_char, ByteView data) {
    std::string out;
    // Rounded up, as the last character may be only partly filled: one byte in base32 takes two
    // characters.
    out.reserve((data.size() * 8 + bits_per_char - 1) / bits_per_char);
    const unsigned mask = (1u << bits_per_char) - 1;
    unsigned buffer = 0, bits = 0;
    for (auto b : data) {
        // Bits already written stay in the buffer and shift out at the top; the mask below keeps
        // them out of each character. At most 12 bits are ever pending.
        buffer = (buffer << 8) | b;
        bits += 8;
        while (bits >= bits_per_char) {
            bits -= bits_per_char;
            out.push_back(alphabet[(buffer >> bits) & mask]);
        }
    }
    // The last bits are moved to the top of their character and filled up with zeros. Byte ff in
    // base32: the first five bits give 31, '7'; the remaining 111 becomes 11100, which is 28, '4'.
    // Base16 has no bits left here.
    if (bits) out.push_back(alphabet[(buffer << (bits_per_char - bits)) & mask]);
    return out;
}

// Reverses bits_encode and accepts only what it could have written. In base32 "74" gives ff with
// two zero bits over; "75" leaves the bits 01 and is refused, and so is "7" alone, with five bits
// and no whole byte.
Result<Bytes> bits_decode(Base base, std::string_view alphabet, unsigned bits_per_char, std::string_view text) {
    std::array<int, 256> value;
    value.fill(-1);
    for (std::size_t i = 0; i < alphabet.size(); ++i) value[static_cast<unsigned char>(alphabet[i])] = int(i);
    Bytes out;
    out.reserve(text.size() * bits_per_char / 8);
    unsigned buffer = 0, bits = 0;
    for (char c : text) {
        int v = value[static_cast<unsigned char>(c)];
        if (v < 0) return std::unexpected(bad_character(base, c));
        buffer = (buffer << bits_per_char) | unsigned(v);
        bits += bits_per_char;
        // One test is enough: at most 7 bits wait from before and a character adds at most 5, so
        // no two bytes can be ready at once.
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(buffer >> bits));
        }
        // Drops the bits just written, so that after the loop the buffer holds the left-over bits
        // alone and can be compared with zero.
        buffer &= (1u << bits) - 1;
    }
    // Left-over bits must be fewer than one character and all zero, or the text was cut short.
    if (bits >= bits_per_char || buffer != 0)
        return std::unexpected(Error(multiformats_error::base_ended_early, {std::string(base_name(base))}));
    return out;
}

std::string to_upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

std::string base_encode(Base base, ByteView data) {
    switch (base) {
    case Base::base58btc: return radix_encode(base58_alphabet, data);
    case Base::base36: return radix_encode(base36_alphabet, data);
    case Base::base32: return bits_encode(base32_alphabet, 5, data);
    case Base::base16: return bits_encode(base16_alphabet, 4, data);
    }
    // Reached only by a value that is none of the four bases; the empty string is then the sole
    // sign of it, whereas base_decode returns an error.
    return {};
}

Result<Bytes> base_decode(Base base, std::string_view text) {
    switch (base) {
    case Base::base58btc: return radix_decode(base, base58_alphabet, text);
    case Base::base36: return radix_decode(base, base36_alphabet, text);
    case Base::base32: return bits_decode(base, base32_alphabet, 5, text);
    case Base::base16: return bits_decode(base, base16_alphabet, 4, text);
    }
    return std::unexpected(multiformats_error::base_unsupported);
}

std::string multibase_encode(Base base, ByteView data) {
    // The enumerator's value is itself the prefix character, so changing one changes the text
    // format and must agree with the cases in multibase_decode.
    return static_cast<char>(base) + base_encode(base, data);
}

Result<Bytes> multibase_decode(std::string_view text) {
    if (text.empty()) return std::unexpected(multiformats_error::multibase_empty);
    const char prefix = text[0];
    // May be empty: a prefix alone decodes to zero bytes.
    const std::string_view body = text.substr(1);
    switch (prefix) {
    case 'z': return base_decode(Base::base58btc, body);
    case 'b': return base_decode(Base::base32, body);
    case 'k': return base_decode(Base::base36, body);
    case 'f': return base_decode(Base::base16, body);
    // Upper-casing the alphabet keeps each digit at its index, and lower-case letters then count
    // as bad characters, so mixed case is refused. The temporary string lives until the call
    // returns, long enough for the view on it.
    case 'B': return bits_decode(Base::base32, to_upper(std::string(base32_alphabet)), 5, body);
    case 'K': return radix_decode(Base::base36, to_upper(std::string(base36_alphabet)), body);
    case 'F': return bits_decode(Base::base16, to_upper(std::string(base16_alphabet)), 4, body);
    default: break;
    }
    return std::unexpected(Error(multiformats_error::multibase_bad_prefix, {shown(prefix)}));
}

}  // namespace p2p::multiformats
