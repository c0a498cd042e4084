/*
 * Checks text for well-formed UTF-8 by decoding each code point, and turns off libprotobuf's
 * logging once per process.
 */
#include "multiformats/protobuf.hpp"

#include <google/protobuf/stubs/logging.h>

#include <mutex>

namespace p2p::detail {

bool valid_utf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const unsigned char c = *p;
        std::size_t n = 0;
        // min is the smallest code point that needs this length: c0 80 decodes to 0, below 0x80,
        // and is refused as overlong.
        std::uint32_t cp = 0, min = 0;
        if (c < 0x80) {
            ++p;
            continue;
        } else if ((c & 0xe0) == 0xc0) {
            n = 1, cp = c & 0x1f, min = 0x80;
        } else if ((c & 0xf0) == 0xe0) {
            n = 2, cp = c & 0x0f, min = 0x800;
        } else if ((c & 0xf8) == 0xf0) {
            n = 3, cp = c & 0x07, min = 0x10000;
        } else {
            return false;
        }
        // The lead byte and its n followers must all be there before the loop reads p[i].
        if (std::size_t(end - p) <= n) return false;
        for (std::size_t i = 1; i <= n; ++i) {
            if ((p[i] & 0xc0) != 0x80) return false;
            cp = cp << 6 | (p[i] & 0x3f);
        }
        if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
        p += n + 1;
    }
    return true;
}

void silence_protobuf_log() {
    static std::once_flag once;
    std::call_once(once, [] { google::protobuf::SetLogHandler(nullptr); });
}

}  // namespace p2p::detail
