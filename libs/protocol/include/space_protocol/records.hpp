#pragma once
// Records carried by several messages: entities, delta changes and entity filters.
// Plain values that own everything they hold. The client writes filters and reads entities,
// changes and filters; their readers are reached through ServerMessage::from_json.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <space_protocol/json.hpp>

namespace space_protocol::messages {

// One entity of the shared world: its dimensions are a flat map of dotted keys to JSON values.
struct SpaceEntity {
    std::string id;
    std::uint64_t version = 0;
    Json dimensions = Json::object();

    friend bool operator==(const SpaceEntity&, const SpaceEntity&) = default;
};

enum class ChangeOp { Upsert, Remove };

// One entry of a delta: an upsert carries `entity`, a remove names `id` and may carry `version`.
struct SpaceChange {
    ChangeOp op = ChangeOp::Upsert;
    std::optional<SpaceEntity> entity;
    std::optional<std::string> id;
    std::optional<std::uint64_t> version;

    friend bool operator==(const SpaceChange&, const SpaceChange&) = default;
};

struct RangePredicate {
    std::optional<double> min;
    std::optional<double> max;

    friend bool operator==(const RangePredicate&, const RangePredicate&) = default;
};

// A box given by its two corners (x, y, z).
struct Bounds {
    std::array<double, 3> min{};
    std::array<double, 3> max{};

    friend bool operator==(const Bounds&, const Bounds&) = default;
};

// A condition on one dimension. On the wire it has no tag: the keys it holds tell the variant.
struct SpacePredicate {
    struct Eq {
        std::string dim;
        Json eq; // null is a value
        friend bool operator==(const Eq&, const Eq&) = default;
    };
    struct In {
        std::string dim;
        std::vector<Json> in;
        friend bool operator==(const In&, const In&) = default;
    };
    struct Range {
        std::string dim;
        RangePredicate range;
        friend bool operator==(const Range&, const Range&) = default;
    };
    struct Within {
        std::string dim;
        Bounds within;
        friend bool operator==(const Within&, const Within&) = default;
    };

    std::variant<Eq, In, Range, Within> value;

    friend bool operator==(const SpacePredicate&, const SpacePredicate&) = default;
};

// A filter over entities. `not_filter` is owned by its parent; copies are deep.
struct SpaceFilter {
    std::optional<std::vector<SpacePredicate>> all;
    std::optional<std::vector<SpacePredicate>> any;
    std::unique_ptr<SpaceFilter> not_filter;

    SpaceFilter() = default;
    SpaceFilter(const SpaceFilter& other);
    SpaceFilter(SpaceFilter&&) noexcept = default;
    SpaceFilter& operator=(const SpaceFilter& other);
    SpaceFilter& operator=(SpaceFilter&&) noexcept = default;
    ~SpaceFilter() = default;

    friend bool operator==(const SpaceFilter& a, const SpaceFilter& b);
};

// Appends the filter as a compact JSON object: "all", "any" and "not", each only when present.
void append_filter(std::string& out, const SpaceFilter& filter);

} // namespace space_protocol::messages
