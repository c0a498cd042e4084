/*
 * Turns one JSON text from the server into a ServerMessage value, or into a one-string error. The
 * text is first read onto a flat tape, while the `type` member is taken out and turned into an
 * index into `tags`. That index picks a reader, which walks the remaining members from the root
 * node and fills one struct. Each reader pairs a key list with a bit mask of required keys and a
 * callback that receives the key's position. Syntax and tag problems inside the object therefore
 * surface before problems with member types, and the first failure ends the decoding.
 */
#include <space_protocol/server_messages.hpp>

#include "decode.hpp"
#include "welcome.hpp"

namespace space_protocol::messages {
namespace {

using namespace detail;
using SM = ServerMessage;

// The position in this array is the tag number that decode_members switches on, so both must
// change together. For example, `space_ack` stands at index 5 and case 5 runs read_ack.
constexpr std::array<std::string_view, 9> tags{"space_pong",  "space_welcome", "space_snapshot",
                                               "space_delta", "space_query_result", "space_ack",
                                               "space_error", "file_progress", "file_failed"};

// Spelled out separately from `tags` and quoted in the unknown variant error, so a new tag has to
// be added here as well.
constexpr std::string_view expected_tags =
    "one of `space_pong`, `space_welcome`, `space_snapshot`, `space_delta`, `space_query_result`, "
    "`space_ack`, `space_error`, `file_progress`, `file_failed`";

constexpr std::string_view expected_message = "internally tagged enum ServerMessage";

Fault read_pong(const Tape& t, std::size_t o, SM::SpacePong& out) {
    static constexpr std::array<std::string_view, 1> keys{"id"};
    return read_record(t, o, keys, 0b1, [&](std::size_t, std::size_t v) { return read_u64(t, v, out.id); });
}

// Snapshots and deltas share their numbering members and differ in the list they carry.
template <class T, class L, class F>
Fault read_numbered(const Tape& t, std::size_t o, std::string_view list_key, T& out, L& list, F&& read_items) {
    // Built on each call because the last key depends on the caller, unlike the static key lists
    // of the other readers. The list stays at index 4, which is the default branch below.
    const std::array<std::string_view, 5> keys{"subscriptionId", "version", "seq", "at", list_key};
    return read_record(t, o, keys, 0b11111, [&](std::size_t field, std::size_t v) -> Fault {
        switch (field) {
        case 0: return read_string(t, v, out.subscription_id);
        case 1: return read_u64(t, v, out.version);
        case 2: return read_u64(t, v, out.seq);
        case 3: return read_f64(t, v, out.at);
        default: return read_items(t, v, list);
        }
    });
}

Fault read_snapshot(const Tape& t, std::size_t o, SM::SpaceSnapshot& out) {
    return read_numbered(t, o, "entities", out, out.entities, read_entities);
}

Fault read_delta(const Tape& t, std::size_t o, SM::SpaceDelta& out) {
    return read_numbered(t, o, "changes", out, out.changes, read_changes);
}

Fault read_query_result(const Tape& t, std::size_t o, SM::SpaceQueryResult& out) {
    static constexpr std::array<std::string_view, 3> keys{"requestId", "version", "entities"};
    return read_record(t, o, keys, 0b111, [&](std::size_t field, std::size_t v) -> Fault {
        switch (field) {
        case 0: return read_string(t, v, out.request_id);
        case 1: return read_u64(t, v, out.version);
        default: return read_entities(t, v, out.entities);
        }
    });
}

Fault read_ack(const Tape& t, std::size_t o, SM::SpaceAck& out) {
    static constexpr std::array<std::string_view, 3> keys{"commandId", "version", "entityId"};
    // Bit k of the mask stands for keys[k], counted from the right. 0b011 requires commandId and
    // version, while entityId at bit 2 may be missing and so goes through read_optional.
    return read_record(t, o, keys, 0b011, [&](std::size_t field, std::size_t v) -> Fault {
        switch (field) {
        case 0: return read_string(t, v, out.command_id);
        case 1: return read_u64(t, v, out.version);
        default: return read_optional(t, v, out.entity_id, read_string);
        }
    });
}

Fault read_error(const Tape& t, std::size_t o, SM::SpaceError& out) {
    static constexpr std::array<std::string_view, 3> keys{"commandId", "code", "message"};
    // The optional key comes first here, so it is the lowest bit that is clear: 0b110 requires
    // code and message but not commandId.
    return read_record(t, o, keys, 0b110, [&](std::size_t field, std::size_t v) -> Fault {
        switch (field) {
        case 0: return read_optional(t, v, out.command_id, read_string);
        case 1: return read_string(t, v, out.code);
        default: return read_string(t, v, out.message);
        }
    });
}

Fault read_progress(const Tape& t, std::size_t o, SM::FileProgress& out) {
    static constexpr std::array<std::string_view, 6> keys{"entityId", "cid", "loaded", "total", "queued", "role"};
    // Only bit 2, `loaded`, is required. Moving a key means moving its mask bit and its case
    // number too.
    return read_record(t, o, keys, 0b000100, [&](std::size_t field, std::size_t v) -> Fault {
        switch (field) {
        case 0: return read_optional(t, v, out.entity_id, read_string);
        case 1: return read_optional(t, v, out.cid, read_string);
        case 2: return read_u64(t, v, out.loaded);
        case 3: return read_optional(t, v, out.total, read_u64);
        case 4: return read_optional(t, v, out.queued, read_bool);
        default: return read_optional(t, v, out.role, read_string);
        }
    });
}

Fault read_failed(const Tape& t, std::size_t o, SM::FileFailed& out) {
    static constexpr std::array<std::string_view, 4> keys{"entityId", "cid", "message", "role"};
    // Only `message`, at bit 2, is required; the three others are read as optional.
    return read_record(t, o, keys, 0b0100, [&](std::size_t field, std::size_t v) -> Fault {
        switch (field) {
        case 0: return read_optional(t, v, out.entity_id, read_string);
        case 1: return read_optional(t, v, out.cid, read_string);
        case 2: return read_string(t, v, out.message);
        default: return read_optional(t, v, out.role, read_string);
        }
    });
}

template <class T, class F>
Result<ServerMessage> decode_as(const Tape& tape, F&& read) {
    // Value-initialised, so optional members that the text leaves out keep their default state.
    T value{};
    // Node 0 is the root object that read_message_object pushed first. A Fault that tests true
    // carries the error text, which is moved out as the result.
    if (auto f = read(tape, 0, value)) return std::unexpected(std::move(*f));
    return ServerMessage{std::move(value)};
}

// Expects a tag set by read_tag, so 0 to 8. The default branch is index 8, `file_failed`, and a
// tenth tag without its own case would land there too.
Result<ServerMessage> decode_members(const Tape& tape, std::size_t tag) {
    switch (tag) {
    case 0: return decode_as<SM::SpacePong>(tape, read_pong);
    case 1: return decode_as<SM::SpaceWelcome>(tape, read_welcome);
    case 2: return decode_as<SM::SpaceSnapshot>(tape, read_snapshot);
    case 3: return decode_as<SM::SpaceDelta>(tape, read_delta);
    case 4: return decode_as<SM::SpaceQueryResult>(tape, read_query_result);
    case 5: return decode_as<SM::SpaceAck>(tape, read_ack);
    case 6: return decode_as<SM::SpaceError>(tape, read_error);
    case 7: return decode_as<SM::FileProgress>(tape, read_progress);
    default: return decode_as<SM::FileFailed>(tape, read_failed);
    }
}

// Reads the tag's value at the cursor; sets `tag` or fails with a positioned error.
bool read_tag(Parser& p, std::size_t& tag) {
    Tape& tape = p.tape();
    if (p.at_end()) return p.fail("EOF while parsing a value", p.pos());
    const char c = p.peek();
    // Maps and sequences are refused before they are parsed, so the error points at the opening
    // bracket and nothing of their contents goes on the tape.
    if (c == '{') return p.fail("invalid type: map, expected variant identifier", p.pos());
    if (c == '[') return p.fail("invalid type: sequence, expected variant identifier", p.pos());
    // Taken before parsing, because the value's node will be appended at exactly this index.
    const std::size_t node = tape.nodes.size();
    if (!p.parse_value(1)) return false;
    if (!is(tape, node, Kind::String)) {
        // The cursor is already past the value, so one less is its last byte. In `{"type":5}` the
        // cursor stands at 9 and the error is placed at byte 8.
        return p.fail(invalid_type(tape, node, "variant identifier"), p.pos() - 1);
    }
    const std::string_view s = tape.str(node);
    for (std::size_t k = 0; k < tags.size(); ++k) {
        if (s == tags[k]) {
            tag = k;
            // A string takes a single node, so one pop removes the tag's value. The view `s`
            // refers to the text or to the tape's string buffer, not to the node.
            tape.nodes.pop_back();
            return true;
        }
    }
    std::string message = "unknown variant `";
    append_one_line(message, s);
    message += "`, expected ";
    message += expected_tags;
    return p.fail(message, p.pos() - 1);
}

// Reads the message object: the tag is checked where it stands, every other member is kept on the
// tape as a member of the root object.
bool read_message_object(Parser& p, std::size_t& tag) {
    Tape& tape = p.tape();
    // The tape must be empty here, since later steps address the root as node 0. Its `next` is
    // unknown until all members are read and is filled in at the end.
    tape.nodes.emplace_back().kind = Kind::Object;
    p.advance();
    bool tagged = false;
    p.skip_whitespace();
    if (p.at_end()) return p.fail("EOF while parsing an object", p.pos());
    if (p.peek() != '}') {
        while (true) {
            // On each pass the cursor is on a non-blank byte inside the text: the end was ruled
            // out before the loop and is ruled out again after each comma. That is what allows
            // peek without a check.
            if (p.peek() != '"') return p.fail("key must be a string", p.pos());
            const std::size_t key = tape.nodes.size();
            if (!p.parse_string()) return false;
            const std::size_t key_end = p.pos() - 1;
            const bool is_tag = tape.str(key) == "type";
            if (is_tag) {
                // Refused at the key's closing quotation mark, before the second value is looked
                // at.
                if (tagged) return p.fail("duplicate field `type`", key_end);
                // Drops the key node; read_tag drops the value node. Removing both keeps the
                // strict key, value alternation that for_each_member steps through, and the record
                // readers never meet `type`.
                tape.nodes.pop_back();
            }
            p.skip_whitespace();
            if (p.at_end()) return p.fail("EOF while parsing an object", p.pos());
            if (p.peek() != ':') return p.fail("expected `:`", p.pos());
            p.advance();
            p.skip_whitespace();
            if (is_tag) {
                // An unknown tag ends the parse at once, so it is reported ahead of syntax errors
                // further on in the text.
                if (!read_tag(p, tag)) return false;
                tagged = true;
            } else if (!p.parse_value(1)) {
                return false;
            }
            p.skip_whitespace();
            if (p.at_end()) return p.fail("EOF while parsing an object", p.pos());
            const char c = p.peek();
            if (c == '}') break;
            if (c != ',') return p.fail("expected `,` or `}`", p.pos());
            p.advance();
            p.skip_whitespace();
            if (p.at_end()) return p.fail("EOF while parsing a value", p.pos());
            // Caught here because the loop would otherwise report the brace as a key that is not a
            // string.
            if (p.peek() == '}') return p.fail("trailing comma", p.pos());
        }
    }
    // Kept before stepping past the brace, so that a missing tag is reported at the brace itself.
    const std::size_t close = p.pos();
    p.advance();
    // Bounds the member walk and must be set before any reader runs.
    // `{"type":"space_pong","id":7}` leaves the root, the key `id` and its value, so `next`
    // becomes 3. The root is reached by index because the vector may have moved while growing.
    tape.nodes[0].next = tape.nodes.size();
    if (!tagged) return p.fail("missing field `type`", close);
    return true;
}

} // namespace

std::expected<ServerMessage, std::string> ServerMessage::from_json(std::string_view text) {
    ScratchTape scratch;
    Tape& tape = scratch.get();
    // About one node per 16 bytes of typical message text; the vector grows beyond that if needed.
    tape.nodes.reserve(text.size() / 16 + 8);
    Parser p(text, tape);
    p.skip_whitespace();
    if (p.at_end()) {
        p.fail("EOF while parsing a value", p.pos());
        return std::unexpected(std::move(p.error()));
    }
    if (p.peek() != '{') {
        // A sequence is refused at its bracket. A scalar is parsed first so that the error can
        // describe it from node 0; if that parse fails, its own error is the one returned.
        if (p.peek() == '[') {
            p.fail("invalid type: sequence, expected " + std::string(expected_message), p.pos());
        } else if (p.parse_value(0)) {
            p.fail(invalid_type(tape, 0, expected_message), p.pos() - 1);
        }
        return std::unexpected(std::move(p.error()));
    }
    std::size_t tag = 0;
    if (!read_message_object(p, tag)) return std::unexpected(std::move(p.error()));
    // Members are decoded before the rest of the text is checked, so a wrong member is reported in
    // preference to trailing characters.
    auto message = decode_members(tape, tag);
    if (!message) return message;
    if (!p.expect_end()) return std::unexpected(std::move(p.error()));
    return message;
}

} // namespace space_protocol::messages
