#pragma once
// The few protobuf wire rules that the hashed formats (dag-pb, UnixFS Data, public keys) need,
// by hand: their bytes must be canonical, which a generated encoder does not promise. And what the
// generated messages need: their text fields are declared bytes and checked here, libprotobuf
// being kept from writing to standard error.

#include "p2p/multiformats/bytes.hpp"
#include "p2p/multiformats/error.hpp"

#include <string_view>

namespace p2p::detail {

// Well-formed UTF-8: no overlong form, no surrogate, nothing past U+10FFFF.
bool valid_utf8(std::string_view text);
// Every text of a message at once: one check, one refusal.
template <class... Texts>
bool all_utf8(const Texts&... texts) {
    return (valid_utf8(texts) && ...);
}

// libprotobuf's own log lines (its checks of what peers send among them) go nowhere. Once per
// process; the node does it as it starts.
void silence_protobuf_log();

enum class Wire : std::uint8_t { varint = 0, fixed64 = 1, bytes = 2, fixed32 = 5 };

inline void pb_varint(Bytes& out, std::uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(v));
}

inline void pb_tag(Bytes& out, std::uint32_t field, Wire wire) {
    pb_varint(out, (std::uint64_t(field) << 3) | std::uint8_t(wire));
}

inline void pb_bytes(Bytes& out, std::uint32_t field, ByteView b) {
    pb_tag(out, field, Wire::bytes);
    pb_varint(out, b.size());
    out.insert(out.end(), b.begin(), b.end());
}

inline void pb_uint(Bytes& out, std::uint32_t field, std::uint64_t v) {
    pb_tag(out, field, Wire::varint);
    pb_varint(out, v);
}

inline std::size_t pb_varint_size(std::uint64_t v) {
    std::size_t n = 1;
    while (v >= 0x80) {
        v >>= 7;
        ++n;
    }
    return n;
}

struct PbField {
    std::uint32_t number = 0;
    Wire wire = Wire::varint;
    std::uint64_t value = 0;  // varint and fixed values
    ByteView bytes;           // length-delimited values
};

// Reads fields one after the other; every read is bounds-checked. A minimal reader also refuses
// varints with a needless zero group at the end, which other encodings of the same value
// would otherwise pass as.
class PbReader {
public:
    enum class Varints { any, minimal };
    explicit PbReader(ByteView in, Varints varints = Varints::any) : in_(in), minimal_(varints == Varints::minimal) {}
    bool done() const { return in_.empty(); }

    Result<std::uint64_t> varint() {
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < in_.size() && i < 10; ++i) {
            v |= std::uint64_t(in_[i] & 0x7f) << (7 * i);
            if (!(in_[i] & 0x80)) {
                if (minimal_ && i > 0 && in_[i] == 0) return std::unexpected(multiformats::multiformats_error::pb_varint_overlong);
                in_ = in_.subspan(i + 1);
                return v;
            }
        }
        return std::unexpected(in_.size() >= 10 ? multiformats::multiformats_error::pb_varint_too_long
                                                 : multiformats::multiformats_error::pb_varint_truncated);
    }

    Result<PbField> next() {
        auto tag = varint();
        if (!tag) return std::unexpected(tag.error());
        PbField f;
        f.number = static_cast<std::uint32_t>(*tag >> 3);
        if (f.number == 0 || (*tag >> 3) > 0x1fffffff) return std::unexpected(multiformats::multiformats_error::pb_field_number);
        switch (*tag & 7) {
        case 0: {
            f.wire = Wire::varint;
            auto v = varint();
            if (!v) return std::unexpected(v.error());
            f.value = *v;
            return f;
        }
        case 2: {
            f.wire = Wire::bytes;
            auto len = varint();
            if (!len) return std::unexpected(len.error());
            if (*len > in_.size()) return std::unexpected(multiformats::multiformats_error::pb_field_truncated);
            f.bytes = in_.first(static_cast<std::size_t>(*len));
            in_ = in_.subspan(static_cast<std::size_t>(*len));
            return f;
        }
        case 1:
        case 5: {
            const std::size_t n = (*tag & 7) == 1 ? 8 : 4;
            if (n > in_.size()) return std::unexpected(multiformats::multiformats_error::pb_field_truncated);
            f.wire = n == 8 ? Wire::fixed64 : Wire::fixed32;
            for (std::size_t i = 0; i < n; ++i) f.value |= std::uint64_t(in_[i]) << (8 * i);
            in_ = in_.subspan(n);
            return f;
        }
        default:
            return std::unexpected(Error(multiformats::multiformats_error::pb_wire_type, {std::to_string(*tag & 7)}));
        }
    }

private:
    ByteView in_;
    bool minimal_;
};

}  // namespace p2p::detail
