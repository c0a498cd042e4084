/*
 * Converts between UnixfsData and the protobuf message that a dag-pb node carries in its Data
 * field. Optional members are written only when set, so absent and zero stay distinct. The decoder
 * is more lenient than the dag-pb one: it skips unknown fields and lets a repeated single field
 * replace the earlier value, but a known field with the wrong wire type is an error.
 */
#include "p2p/unixfs/data.hpp"

#include "multiformats/protobuf.hpp"

namespace p2p::unixfs {

using detail::PbReader;
using detail::Wire;

Bytes encode_unixfs_data(const UnixfsData& d) {
    Bytes out;
    out.reserve((d.data ? d.data->size() : 0) + 16 + d.blocksizes.size() * 4);
    detail::pb_uint(out, 1, std::uint8_t(d.type));
    if (d.data) detail::pb_bytes(out, 2, *d.data);
    if (d.filesize) detail::pb_uint(out, 3, *d.filesize);
    // One tagged entry per size, not the packed form; the decoder accepts both.
    for (auto b : d.blocksizes) detail::pb_uint(out, 4, b);
    if (d.hash_type) detail::pb_uint(out, 5, *d.hash_type);
    if (d.fanout) detail::pb_uint(out, 6, *d.fanout);
    if (d.mode) detail::pb_uint(out, 7, *d.mode);
    if (d.mtime) {
        Bytes t;
        // Times before 1970 survive the cast: -1 is written as 2^64 - 1, and decode_time casts it
        // back to -1.
        detail::pb_uint(t, 1, static_cast<std::uint64_t>(d.mtime->seconds));
        if (d.mtime->nanoseconds) {
            detail::pb_tag(t, 2, Wire::fixed32);
            // fixed32 is little-endian: 1000 nanoseconds, 0x3E8, become E8 03 00 00.
            for (int i = 0; i < 4; ++i) t.push_back(std::uint8_t(*d.mtime->nanoseconds >> (8 * i)));
        }
        detail::pb_bytes(out, 8, t);
    }
    return out;
}

namespace {

Result<UnixTime> decode_time(ByteView bytes) {
    PbReader r(bytes);
    UnixTime t;
    while (!r.done()) {
        auto f = r.next();
        if (!f) return std::unexpected(Error(unixfs_error::bad_mtime, {}, f.error()));
        // Here a field with another number or wire type is passed over in silence, unlike in
        // decode_unixfs_data.
        if (f->number == 1 && f->wire == Wire::varint) t.seconds = static_cast<std::int64_t>(f->value);
        else if (f->number == 2 && f->wire == Wire::fixed32) t.nanoseconds = static_cast<std::uint32_t>(f->value);
    }
    return t;
}

}  // namespace

Result<UnixfsData> decode_unixfs_data(ByteView bytes) {
    PbReader r(bytes);
    UnixfsData d;
    bool has_type = false;
    while (!r.done()) {
        auto f = r.next();
        if (!f) return std::unexpected(Error(unixfs_error::bad_data, {}, f.error()));
        const bool v = f->wire == Wire::varint, b = f->wire == Wire::bytes;
        // Within this switch, continue means the field is dealt with, while break leads to the
        // wrong-wire-type error below it. A new case must end in one of the two.
        switch (f->number) {
        case 1:
            if (!v) break;
            // Compared at full width before the cast, as a large value could otherwise be cut down
            // to a valid type.
            if (f->value > std::uint8_t(DataType::hamt_shard))
                return std::unexpected(Error(unixfs_error::unknown_type, {std::to_string(f->value)}));
            d.type = static_cast<DataType>(f->value);
            has_type = true;
            continue;
        case 2:
            if (!b) break;
            d.data = Bytes(f->bytes.begin(), f->bytes.end());
            continue;
        case 3:
            if (!v) break;
            d.filesize = f->value;
            continue;
        case 4:
            if (v) {
                d.blocksizes.push_back(f->value);
                continue;
            }
            if (b) {  // packed
                // A packed field holds bare varints back to back: 80 02 05 adds the sizes 256 and
                // 5. They are appended, so packed and single entries may be mixed and keep their
                // order.
                PbReader packed(f->bytes);
                while (!packed.done()) {
                    auto s = packed.varint();
                    if (!s) return std::unexpected(Error(unixfs_error::bad_data, {}, s.error()));
                    d.blocksizes.push_back(*s);
                }
                continue;
            }
            break;
        case 5:
            if (!v) break;
            d.hash_type = f->value;
            continue;
        case 6:
            if (!v) break;
            d.fanout = f->value;
            continue;
        case 7:
            if (!v) break;
            d.mode = static_cast<std::uint32_t>(f->value);
            continue;
        case 8: {
            if (!b) break;
            auto t = decode_time(f->bytes);
            if (!t) return std::unexpected(t.error());
            d.mtime = *t;
            continue;
        }
        default: continue;  // fields added later by other implementations
        }
        return std::unexpected(Error(unixfs_error::wrong_wire_type, {std::to_string(f->number)}));
    }
    // The type is required; without this flag a message lacking it would pass with whatever d.type
    // started as.
    if (!has_type) return std::unexpected(unixfs_error::no_type);
    return d;
}

}  // namespace p2p::unixfs
