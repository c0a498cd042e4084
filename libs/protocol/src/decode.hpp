#pragma once
// Reading records from a parsed tape, by the protocol's strict rules: members in text order,
// unknown keys skipped, a repeated known key refused, required members checked after the walk.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <space_protocol/records.hpp>

#include "tape.hpp"

namespace space_protocol::detail {

template <class T>
using Result = std::expected<T, std::string>;

// An error of a member, or none.
using Fault = std::optional<std::string>;

inline std::string invalid_type(const Tape& tape, std::size_t node, std::string_view expected) {
    std::string out = "invalid type: ";
    out += describe(tape, node);
    out += ", expected ";
    out += expected;
    return out;
}

inline bool is(const Tape& tape, std::size_t node, Kind kind) { return tape.nodes[node].kind == kind; }

// An unsigned integer member of at most `max` ("u16", "u32", "u64", "usize").
inline Fault read_unsigned(const Tape& tape, std::size_t node, std::uint64_t max, std::string_view expected,
                           std::uint64_t& out) {
    const Node& n = tape.nodes[node];
    if (n.kind == Kind::Unsigned && n.u <= max) {
        out = n.u;
        return std::nullopt;
    }
    if (n.kind == Kind::Unsigned || n.kind == Kind::Signed) {
        std::string e = "invalid value: ";
        e += describe(tape, node);
        e += ", expected ";
        e += expected;
        return e;
    }
    return invalid_type(tape, node, expected);
}

template <class U>
Fault read_uint(const Tape& tape, std::size_t node, std::string_view expected, U& out) {
    std::uint64_t v = 0;
    if (auto f = read_unsigned(tape, node, static_cast<std::uint64_t>(static_cast<U>(-1)), expected, v)) return f;
    out = static_cast<U>(v);
    return std::nullopt;
}

inline Fault read_u64(const Tape& tape, std::size_t node, std::uint64_t& out) {
    return read_uint(tape, node, "u64", out);
}

inline Fault read_f64(const Tape& tape, std::size_t node, double& out) {
    const Node& n = tape.nodes[node];
    switch (n.kind) {
    case Kind::Unsigned: out = static_cast<double>(n.u); return std::nullopt;
    case Kind::Signed: out = static_cast<double>(n.i); return std::nullopt;
    case Kind::Float: out = n.f; return std::nullopt;
    default: return invalid_type(tape, node, "f64");
    }
}

inline Fault read_string(const Tape& tape, std::size_t node, std::string& out) {
    if (!is(tape, node, Kind::String)) return invalid_type(tape, node, "a string");
    out.assign(tape.str(node));
    return std::nullopt;
}

inline Fault read_bool(const Tape& tape, std::size_t node, bool& out) {
    const Kind k = tape.nodes[node].kind;
    if (k != Kind::True && k != Kind::False) return invalid_type(tape, node, "a boolean");
    out = k == Kind::True;
    return std::nullopt;
}

// A JSON object kept whole (dimension maps).
inline Fault read_map(const Tape& tape, std::size_t node, Json& out) {
    if (!is(tape, node, Kind::Object)) return invalid_type(tape, node, "a map");
    // Filled in place: a record's map starts out as an empty object that already has its storage.
    if (auto* object = out.get_ptr<Json::object_t*>()) {
        object->clear();
        fill_object(tape, node, *object);
    } else {
        out = to_json(tape, node);
    }
    return std::nullopt;
}

// null gives none; anything else is read by `read(tape, node, T&)`.
template <class T, class F>
Fault read_optional(const Tape& tape, std::size_t node, std::optional<T>& out, F&& read) {
    if (is(tape, node, Kind::Null)) {
        out.reset();
        return std::nullopt;
    }
    T value{};
    if (auto f = read(tape, node, value)) return f;
    out = std::move(value);
    return std::nullopt;
}

template <class T, class F>
Fault read_list(const Tape& tape, std::size_t node, std::vector<T>& out, F&& read) {
    if (!is(tape, node, Kind::Array)) return invalid_type(tape, node, "a sequence");
    out.clear();
    out.reserve(element_count(tape, node));
    Fault fault;
    for_each_element(tape, node, [&](std::size_t e) {
        T value{};
        fault = read(tape, e, value);
        if (fault) return false;
        out.push_back(std::move(value));
        return true;
    });
    return fault;
}

inline Fault read_strings(const Tape& tape, std::size_t node, std::vector<std::string>& out) {
    return read_list(tape, node, out, read_string);
}

// Walks the members of the record object `object`; `keys` are its wire keys in declaration order
// and bit i of `required` marks keys[i] required. For each known key calls read(i, value_node).
template <std::size_t N, class F>
Fault read_record(const Tape& tape, std::size_t object, const std::array<std::string_view, N>& keys,
                  std::uint32_t required, F&& read) {
    static_assert(N <= 32);
    std::uint32_t seen = 0;
    Fault fault;
    for_each_member(tape, object, [&](std::size_t k, std::size_t v) {
        const std::string_view key = tape.str(k);
        for (std::size_t i = 0; i < N; ++i) {
            if (key != keys[i]) continue;
            if (seen & (1U << i)) {
                fault = "duplicate field `" + std::string(key) + "`";
                return false;
            }
            seen |= 1U << i;
            fault = read(i, v);
            return !fault;
        }
        return true;
    });
    if (fault) return fault;
    for (std::size_t i = 0; i < N; ++i) {
        if ((required & (1U << i)) && !(seen & (1U << i))) return "missing field `" + std::string(keys[i]) + "`";
    }
    return std::nullopt;
}

// A record member: an object, else the record's description ("struct SpaceEntity").
inline Fault expect_record(const Tape& tape, std::size_t node, std::string_view description) {
    if (!is(tape, node, Kind::Object)) return invalid_type(tape, node, description);
    return std::nullopt;
}

Fault read_entity(const Tape& tape, std::size_t node, messages::SpaceEntity& out);
Fault read_entities(const Tape& tape, std::size_t node, std::vector<messages::SpaceEntity>& out);
Fault read_changes(const Tape& tape, std::size_t node, std::vector<messages::SpaceChange>& out);
Fault read_filter(const Tape& tape, std::size_t node, messages::SpaceFilter& out);

} // namespace space_protocol::detail
