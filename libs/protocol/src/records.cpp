/*
 * Copies, compares, writes and reads the records that describe entities, changes and filters. The
 * append functions produce JSON text directly, while the read functions decode nodes of a parsed
 * Tape into structs. Each reader returns a Fault that is empty on success and otherwise holds the
 * message, and it shares the shape (tape, node, out), so small readers can be passed to
 * read_optional and read_list to build larger ones. Filters nest through not_filter, so copying,
 * comparing, writing and reading them are all recursive.
 */
#include <space_protocol/records.hpp>

#include "decode.hpp"

namespace space_protocol::messages {

// not_filter is a unique_ptr, which has no copy, so the nested filter is cloned. The clone uses
// this same constructor and thus covers the whole chain, and the two filters share no state.
SpaceFilter::SpaceFilter(const SpaceFilter& other)
    : all(other.all), any(other.any),
      not_filter(other.not_filter ? std::make_unique<SpaceFilter>(*other.not_filter) : nullptr) {}

SpaceFilter& SpaceFilter::operator=(const SpaceFilter& other) {
    if (this != &other) {
        // The copy is complete before anything in *this changes, so an exception while copying
        // leaves the target intact. It also allows assigning a filter from its own nested filter,
        // which the assignment would otherwise destroy while reading it. The move that follows
        // needs a separate move assignment, or this operator would call itself.
        SpaceFilter copy(other);
        *this = std::move(copy);
    }
    return *this;
}

bool operator==(const SpaceFilter& a, const SpaceFilter& b) {
    // Compares structure, not meaning: the same predicates in another order are unequal, and an
    // absent list differs from an empty one.
    if (a.all != b.all || a.any != b.any) return false;
    // With at least one side absent, the filters are equal only if both are; past this line both
    // pointers can be dereferenced.
    if (!a.not_filter || !b.not_filter) return !a.not_filter && !b.not_filter;
    return *a.not_filter == *b.not_filter;
}

namespace {

void append_floats(std::string& out, const std::array<double, 3>& v) {
    out += '[';
    for (std::size_t k = 0; k < 3; ++k) {
        if (k) out += ',';
        append_json_float(out, v[k]);
    }
    out += ']';
}

// Writes dim first and then the one member that names the variant; read_predicate recognises the
// variant by that name, so the names here and there must agree.
void append_predicate(std::string& out, const SpacePredicate& predicate) {
    std::visit(
        [&](const auto& p) {
            out += "{\"dim\":";
            append_json_string(out, p.dim);
            using P = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<P, SpacePredicate::Eq>) {
                out += ",\"eq\":";
                append_json(out, p.eq);
            } else if constexpr (std::is_same_v<P, SpacePredicate::In>) {
                out += ",\"in\":[";
                for (std::size_t k = 0; k < p.in.size(); ++k) {
                    if (k) out += ',';
                    append_json(out, p.in[k]);
                }
                out += ']';
            } else if constexpr (std::is_same_v<P, SpacePredicate::Range>) {
                out += ",\"range\":{";
                if (p.range.min) {
                    out += "\"min\":";
                    append_json_float(out, *p.range.min);
                }
                if (p.range.max) {
                    // The comma depends on min having been written: only a max of 2 gives
                    // {"max":2.0}, and neither bound gives {}.
                    if (p.range.min) out += ',';
                    out += "\"max\":";
                    append_json_float(out, *p.range.max);
                }
                out += '}';
            } else {
                // Takes whatever alternative is left, which is Within. A new alternative without a
                // member within would fail to compile here and needs its own branch above.
                out += ",\"within\":{\"min\":";
                append_floats(out, p.within.min);
                out += ",\"max\":";
                append_floats(out, p.within.max);
                out += '}';
            }
            out += '}';
        },
        predicate.value);
}

void append_predicates(std::string& out, const std::vector<SpacePredicate>& list) {
    out += '[';
    for (std::size_t k = 0; k < list.size(); ++k) {
        if (k) out += ',';
        append_predicate(out, list[k]);
    }
    out += ']';
}

} // namespace

void append_filter(std::string& out, const SpaceFilter& filter) {
    out += '{';
    bool first = true;
    // Each k passed in carries its quotes and colon, so it is appended raw. first is shared by the
    // three members, which puts commas only between those present; a filter with none set becomes
    // {}.
    auto key = [&](std::string_view k) {
        if (!first) out += ',';
        first = false;
        out += k;
    };
    // Tests presence, not size, so an engaged but empty list is written as [] and stays distinct
    // from an absent one.
    if (filter.all) {
        key("\"all\":");
        append_predicates(out, *filter.all);
    }
    if (filter.any) {
        key("\"any\":");
        append_predicates(out, *filter.any);
    }
    if (filter.not_filter) {
        key("\"not\":");
        append_filter(out, *filter.not_filter);
    }
    out += '}';
}

} // namespace space_protocol::messages

namespace space_protocol::detail {

using namespace messages;

Fault read_entity(const Tape& tape, std::size_t node, SpaceEntity& out) {
    if (auto f = expect_record(tape, node, "struct SpaceEntity")) return f;
    static constexpr std::array<std::string_view, 3> keys{"id", "version", "dimensions"};
    // The case numbers are positions in keys, so the array, the mask and the switch must be
    // changed together.
    return read_record(tape, node, keys, 0b111, [&](std::size_t field, std::size_t v) -> Fault {
        switch (field) {
        case 0: return read_string(tape, v, out.id);
        case 1: return read_u64(tape, v, out.version);
        default: return read_map(tape, v, out.dimensions);
        }
    });
}

Fault read_entities(const Tape& tape, std::size_t node, std::vector<SpaceEntity>& out) {
    return read_list(tape, node, out, read_entity);
}

namespace {

// The match is exact and case-sensitive, so "Upsert" is a fault. out is written only when a name
// matches.
Fault read_change_op(const Tape& tape, std::size_t node, ChangeOp& out) {
    if (!is(tape, node, Kind::String)) return invalid_type(tape, node, "string or map");
    const std::string_view s = tape.str(node);
    if (s == "upsert") {
        out = ChangeOp::Upsert;
    } else if (s == "remove") {
        out = ChangeOp::Remove;
    } else {
        std::string message = "unknown variant `";
        append_one_line(message, s);
        message += "`, expected `upsert` or `remove`";
        return message;
    }
    return std::nullopt;
}

Fault read_change(const Tape& tape, std::size_t node, SpaceChange& out) {
    if (auto f = expect_record(tape, node, "struct SpaceChange")) return f;
    static constexpr std::array<std::string_view, 4> keys{"op", "entity", "id", "version"};
    // Only bit 0 is set, for op; the other three fields go through read_optional. Whether op comes
    // with the entity or id it needs is not checked here, so code applying a change has to look.
    return read_record(tape, node, keys, 0b0001, [&](std::size_t field, std::size_t v) -> Fault {
        switch (field) {
        case 0: return read_change_op(tape, v, out.op);
        case 1: return read_optional(tape, v, out.entity, read_entity);
        case 2: return read_optional(tape, v, out.id, read_string);
        default: return read_optional(tape, v, out.version, read_u64);
        }
    });
}

// Gives to_json the reader shape so that it can serve as the element reader of read_list. It
// reports no fault of its own, since an operand may be any JSON value.
Fault read_json_value(const Tape& tape, std::size_t node, Json& out) {
    out = to_json(tape, node);
    return std::nullopt;
}

Fault read_number(const Tape& tape, std::size_t node, double& out) { return read_f64(tape, node, out); }

Fault read_range(const Tape& tape, std::size_t node, RangePredicate& out) {
    if (auto f = expect_record(tape, node, "struct RangePredicate")) return f;
    static constexpr std::array<std::string_view, 2> keys{"min", "max"};
    return read_record(tape, node, keys, 0, [&](std::size_t field, std::size_t v) -> Fault {
        // Both members have the same optional type, so the conditional picks the target itself and
        // not a copy. The order of min and max is not checked.
        return read_optional(tape, v, field == 0 ? out.min : out.max, read_number);
    });
}

Fault read_corner(const Tape& tape, std::size_t node, std::array<double, 3>& out) {
    if (!is(tape, node, Kind::Array)) return invalid_type(tape, node, "an array of length 3");
    std::size_t count = 0;
    Fault fault;
    for_each_element(tape, node, [&](std::size_t e) {
        // Elements past the third are counted but not stored, which keeps the write inside out and
        // still lets a list of four fail the length test below.
        if (count < 3) fault = read_f64(tape, e, out[count]);
        ++count;
        // Stops at the first fault; going on would let the next good element overwrite it with
        // success.
        return !fault;
    });
    // An element's fault goes first, because after an early stop count no longer tells the array's
    // length.
    if (fault) return fault;
    if (count != 3) return std::string("invalid length, expected an array of length 3");
    return std::nullopt;
}

Fault read_bounds(const Tape& tape, std::size_t node, Bounds& out) {
    if (auto f = expect_record(tape, node, "struct Bounds")) return f;
    static constexpr std::array<std::string_view, 2> keys{"min", "max"};
    return read_record(tape, node, keys, 0b11, [&](std::size_t field, std::size_t v) -> Fault {
        return read_corner(tape, v, field == 0 ? out.min : out.max);
    });
}

// One variant's record: "dim" and the variant's own member.
template <class P, class F>
bool try_variant(const Tape& tape, std::size_t node, std::string_view member, SpacePredicate& out, F&& read) {
    // Each attempt fills its own P, and out changes only on success, so a failed variant leaves
    // nothing behind for the next. The fault text is dropped, since a mismatch here just means
    // trying another variant.
    P p;
    const std::array<std::string_view, 2> keys{"dim", member};
    const Fault fault = read_record(tape, node, keys, 0b11, [&](std::size_t field, std::size_t v) -> Fault {
        if (field == 0) return read_string(tape, v, p.dim);
        return read(tape, v, p);
    });
    if (fault) return false;
    out.value = std::move(p);
    return true;
}

Fault read_predicate(const Tape& tape, std::size_t node, SpacePredicate& out) {
    if (is(tape, node, Kind::Object)) {
        using P = SpacePredicate;
        // Variants are tried in the order eq, in, range, within, and || stops at the first that
        // reads completely. A record with a known member but a malformed value fails its own
        // attempt too and ends in the general message below, not in one about that value.
        if (try_variant<P::Eq>(tape, node, "eq", out,
                               [](const Tape& t, std::size_t v, P::Eq& p) { return read_json_value(t, v, p.eq); }) ||
            try_variant<P::In>(tape, node, "in", out,
                               [](const Tape& t, std::size_t v, P::In& p) { return read_list(t, v, p.in, read_json_value); }) ||
            try_variant<P::Range>(tape, node, "range", out,
                                  [](const Tape& t, std::size_t v, P::Range& p) { return read_range(t, v, p.range); }) ||
            try_variant<P::Within>(tape, node, "within", out,
                                   [](const Tape& t, std::size_t v, P::Within& p) { return read_bounds(t, v, p.within); })) {
            return std::nullopt;
        }
    }
    return std::string("data did not match any variant of untagged enum SpacePredicate");
}

// Wraps read_list in the reader shape, so read_filter can pass a whole predicate list to
// read_optional.
Fault read_predicates(const Tape& tape, std::size_t node, std::vector<SpacePredicate>& out) {
    return read_list(tape, node, out, read_predicate);
}

} // namespace

Fault read_changes(const Tape& tape, std::size_t node, std::vector<SpaceChange>& out) {
    return read_list(tape, node, out, read_change);
}

Fault read_filter(const Tape& tape, std::size_t node, SpaceFilter& out) {
    if (auto f = expect_record(tape, node, "struct SpaceFilter")) return f;
    static constexpr std::array<std::string_view, 3> keys{"all", "any", "not"};
    // The mask is 0 because no member is required: {} reads as a filter with nothing set, the
    // counterpart of what append_filter writes for one.
    return read_record(tape, node, keys, 0, [&](std::size_t field, std::size_t v) -> Fault {
        switch (field) {
        case 0: return read_optional(tape, v, out.all, read_predicates);
        case 1: return read_optional(tape, v, out.any, read_predicates);
        default:
            // An explicit null means no nested filter. Without this test it would reach
            // read_filter, which expects a record.
            if (is(tape, v, Kind::Null)) {
                out.not_filter.reset();
                return std::nullopt;
            }
            // The nested filter is attached only after it has been read without fault, so out
            // never holds a half-read one. Recursion goes one level deeper for each nested "not".
            auto nested = std::make_unique<SpaceFilter>();
            if (auto f = read_filter(tape, v, *nested)) return f;
            out.not_filter = std::move(nested);
            return std::nullopt;
        }
    });
}

} // namespace space_protocol::detail
