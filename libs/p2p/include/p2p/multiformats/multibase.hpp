#pragma once
// Multibase text: a one-character prefix naming the base, then the encoded bytes.

#include "p2p/multiformats/bytes.hpp"
#include "p2p/multiformats/error.hpp"

namespace p2p::multiformats {

enum class Base : char {
    base58btc = 'z',
    base32 = 'b',  // RFC 4648 lower case, no padding
    base36 = 'k',  // lower case
    base16 = 'f',  // lower case
};

// With the prefix character.
std::string multibase_encode(Base base, ByteView data);
// Accepts the prefixes above and the upper-case forms 'B', 'K' and 'F'.
Result<Bytes> multibase_decode(std::string_view text);

// Longest text that base58btc and base36 decoding take; far above any identifier's.
inline constexpr std::size_t max_radix_text = 1024;

// Without a prefix.
std::string base_encode(Base base, ByteView data);
Result<Bytes> base_decode(Base base, std::string_view text);

}  // namespace p2p::multiformats
