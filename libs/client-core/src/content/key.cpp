#include "client_core/content/key.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace client_core::content {

namespace {

using Bytes = std::vector<std::uint8_t>;

std::optional<Bytes> decode_base58btc(std::string_view text) {
    static constexpr std::string_view alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
    Bytes out;  // big-endian magnitude
    std::size_t zeros = 0;
    while (zeros < text.size() && text[zeros] == '1') ++zeros;
    for (char c : text) {
        const auto digit = alphabet.find(c);
        if (digit == std::string_view::npos) return std::nullopt;
        unsigned carry = static_cast<unsigned>(digit);
        for (auto it = out.rbegin(); it != out.rend(); ++it) {
            carry += 58u * *it;
            *it = static_cast<std::uint8_t>(carry & 0xff);
            carry >>= 8;
        }
        while (carry) {
            out.insert(out.begin(), static_cast<std::uint8_t>(carry & 0xff));
            carry >>= 8;
        }
    }
    out.insert(out.begin(), zeros, 0);
    return out;
}

std::optional<Bytes> decode_base32(std::string_view text, bool upper) {
    Bytes out;
    unsigned buffer = 0;
    int bits = 0;
    for (char c : text) {
        int value;
        const char a = upper ? 'A' : 'a';
        if (c >= a && c <= a + 25) value = c - a;
        else if (c >= '2' && c <= '7') value = c - '2' + 26;
        else return std::nullopt;
        buffer = (buffer << 5) | static_cast<unsigned>(value);
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((buffer >> bits) & 0xff));
        }
    }
    if (bits >= 5 || (buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

std::optional<Bytes> decode_base16(std::string_view text, bool upper) {
    if (text.size() % 2) return std::nullopt;
    auto nibble = [upper](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        const char a = upper ? 'A' : 'a';
        if (c >= a && c <= a + 5) return c - a + 10;
        return -1;
    };
    Bytes out;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = nibble(text[i]), lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    return out;
}

std::optional<std::uint64_t> read_varint(const Bytes& bytes, std::size_t& at) {
    std::uint64_t value = 0;
    for (int shift = 0; shift < 63 && at < bytes.size(); shift += 7) {
        const std::uint8_t byte = bytes[at++];
        value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
        if (!(byte & 0x80)) return value;
    }
    return std::nullopt;
}

bool is_multihash(const Bytes& bytes, std::size_t at) {
    if (!read_varint(bytes, at)) return false;
    const auto length = read_varint(bytes, at);
    return length && *length == bytes.size() - at;
}

}  // namespace

bool is_content_key(std::string_view key) {
    if (key.size() == 46 && key.starts_with("Qm")) {
        const auto bytes = decode_base58btc(key);
        return bytes && bytes->size() == 34 && (*bytes)[0] == 0x12 && (*bytes)[1] == 0x20;
    }
    if (key.size() < 2) return false;
    std::optional<Bytes> bytes;
    const std::string_view body = key.substr(1);
    switch (key.front()) {
        case 'b': bytes = decode_base32(body, false); break;
        case 'B': bytes = decode_base32(body, true); break;
        case 'z': bytes = decode_base58btc(body); break;
        case 'f': bytes = decode_base16(body, false); break;
        case 'F': bytes = decode_base16(body, true); break;
        default: return false;
    }
    if (!bytes) return false;
    std::size_t at = 0;
    const auto version = read_varint(*bytes, at);
    if (!version || *version != 1) return false;
    if (!read_varint(*bytes, at)) return false;  // content codec
    return is_multihash(*bytes, at);
}

}  // namespace client_core::content
