/*
 * Reads the welcome message, the largest of the server's messages, from the tape into its struct.
 * read_welcome handles the members of the root object and hands nested objects to the small
 * readers above it, which nest further for the scope. Each nested reader first confirms that its
 * node is a record of the named struct, then maps key positions to members. A Fault from any depth
 * is passed straight up, so the output may be partly filled when an error is returned.
 */
#include "welcome.hpp"

namespace space_protocol::detail {
namespace {

using namespace messages;

Fault read_self(const Tape& tape, std::size_t node, SpaceSelf& out) {
    if (auto f = expect_record(tape, node, "struct SpaceSelf")) return f;
    static constexpr std::array<std::string_view, 4> keys{"peerId", "entityId", "name", "color"};
    // Runs parallel to `keys`: the position of a key selects the string it fills, so the two lists
    // must keep the same order.
    std::string* fields[] = {&out.peer_id, &out.entity_id, &out.name, &out.color};
    return read_record(tape, node, keys, 0b1111,
                       [&](std::size_t field, std::size_t v) { return read_string(tape, v, *fields[field]); });
}

Fault read_read_scope(const Tape& tape, std::size_t node, SpaceReadScope& out) {
    if (auto f = expect_record(tape, node, "struct SpaceReadScope")) return f;
    static constexpr std::array<std::string_view, 2> keys{"dims", "filter"};
    return read_record(tape, node, keys, 0b11, [&](std::size_t field, std::size_t v) -> Fault {
        // Two keys and a full mask, so position 1 is the only other case and needs no switch.
        if (field == 0) return read_strings(tape, v, out.dims);
        return read_filter(tape, v, out.filter);
    });
}

Fault read_write_scope(const Tape& tape, std::size_t node, SpaceWriteScope& out) {
    if (auto f = expect_record(tape, node, "struct SpaceWriteScope")) return f;
    static constexpr std::array<std::string_view, 5> keys{"dims", "filter", "canCreate", "canDelete", "maxEntities"};
    return read_record(tape, node, keys, 0b11111, [&](std::size_t field, std::size_t v) -> Fault {
        switch (field) {
        case 0: return read_strings(tape, v, out.dims);
        case 1: return read_filter(tape, v, out.filter);
        case 2: return read_bool(tape, v, out.can_create);
        case 3: return read_bool(tape, v, out.can_delete);
        // The type name passed along is separate from the C++ type of the member, so the two have
        // to be kept in agreement by hand.
        default: return read_uint(tape, v, "usize", out.max_entities);
        }
    });
}

Fault read_scope(const Tape& tape, std::size_t node, SpaceScope& out) {
    if (auto f = expect_record(tape, node, "struct SpaceScope")) return f;
    static constexpr std::array<std::string_view, 3> keys{"sessionId", "read", "write"};
    // The nested readers check for a record themselves, so the nodes are passed on without a look
    // at their kind.
    return read_record(tape, node, keys, 0b111, [&](std::size_t field, std::size_t v) -> Fault {
        switch (field) {
        case 0: return read_string(tape, v, out.session_id);
        case 1: return read_read_scope(tape, v, out.read);
        default: return read_write_scope(tape, v, out.write);
        }
    });
}

Fault read_ipfs(const Tape& tape, std::size_t node, IpfsInfo& out) {
    if (auto f = expect_record(tape, node, "struct IpfsInfo")) return f;
    static constexpr std::array<std::string_view, 2> keys{"peerId", "wsPort"};
    return read_record(tape, node, keys, 0b11, [&](std::size_t field, std::size_t v) -> Fault {
        if (field == 0) return read_string(tape, v, out.peer_id);
        return read_uint(tape, v, "u16", out.ws_port);
    });
}

Fault read_ice_server(const Tape& tape, std::size_t node, IceServer& out) {
    if (auto f = expect_record(tape, node, "struct IceServer")) return f;
    static constexpr std::array<std::string_view, 3> keys{"urls", "username", "credential"};
    // Only `urls`, at bit 0, is required. Username and credential may each be missing on their
    // own, and nothing here demands that they come as a pair.
    return read_record(tape, node, keys, 0b001, [&](std::size_t field, std::size_t v) -> Fault {
        switch (field) {
        case 0: return read_strings(tape, v, out.urls);
        case 1: return read_optional(tape, v, out.username, read_string);
        default: return read_optional(tape, v, out.credential, read_string);
        }
    });
}

// Gives the list reader the plain (tape, node, out) shape, so that read_optional can call it for
// the whole list just as it calls read_string.
Fault read_ice_servers(const Tape& tape, std::size_t node, std::vector<IceServer>& out) {
    return read_list(tape, node, out, read_ice_server);
}

} // namespace

Fault read_welcome(const Tape& tape, std::size_t object, SpaceWelcome& out) {
    static constexpr std::array<std::string_view, 14> keys{
        "self",    "sessionId", "templateId", "schemaVersion", "scope", "dimensions", "subscriptionId",
        "version", "seq",       "at",         "entities",      "ipfs",  "iceServers", "tickRate"};
    // Fourteen keys give the fourteen low bits 0x3FFF. Clearing bit 12, `iceServers`, leaves
    // 0x2FFF, so every other key is required. Inserting a key before it shifts this bit and the
    // case numbers below.
    constexpr std::uint32_t required = 0x3FFF & ~(1U << 12);
    // No record check is needed first: from_json comes here only after it has seen the opening
    // brace of the root object.
    return read_record(tape, object, keys, required, [&](std::size_t field, std::size_t v) -> Fault {
        switch (field) {
        case 0: return read_self(tape, v, out.self);
        case 1: return read_string(tape, v, out.session_id);
        case 2: return read_string(tape, v, out.template_id);
        case 3: return read_uint(tape, v, "u32", out.schema_version);
        case 4: return read_scope(tape, v, out.scope);
        case 5: return read_map(tape, v, out.dimensions);
        case 6: return read_string(tape, v, out.subscription_id);
        case 7: return read_u64(tape, v, out.version);
        case 8: return read_u64(tape, v, out.seq);
        case 9: return read_f64(tape, v, out.at);
        case 10: return read_entities(tape, v, out.entities);
        case 11: return read_ipfs(tape, v, out.ipfs);
        // A missing list of servers is not an error, and it stays distinguishable from a list that
        // is present but empty.
        case 12: return read_optional(tape, v, out.ice_servers, read_ice_servers);
        default: return read_uint(tape, v, "u32", out.tick_rate);
        }
    });
}

} // namespace space_protocol::detail
