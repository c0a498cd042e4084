#pragma once
// Everything the client says to the space server, and its exact compact text.
//
//   ClientMessage m = ClientMessage::SpacePing{.id = 7};
//   auto text = m.to_json(); // {"type":"space_ping","id":7}

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <space_protocol/json.hpp>
#include <space_protocol/records.hpp>

namespace space_protocol::messages {

// One condition of a mutation's "if" list.
struct SpaceCondition {
    std::string dim;
    std::optional<Json> eq; // a present null is written as null
    std::optional<bool> is_absent;

    friend bool operator==(const SpaceCondition&, const SpaceCondition&) = default;
};

// The value of "space_mutate", tagged by "op".
struct SpaceMutation {
    struct Create {
        std::string command_id;
        std::string entity_id;
        Json dimensions = Json::object();
    };
    struct Patch {
        std::string command_id;
        std::string entity_id;
        std::optional<Json> set;
        std::optional<std::vector<std::string>> unset;
        std::optional<std::vector<SpaceCondition>> conditions;
        std::optional<std::uint64_t> if_version;
    };
    struct Delete {
        std::string command_id;
        std::string entity_id;
        std::optional<std::vector<SpaceCondition>> conditions;
        std::optional<std::uint64_t> if_version;
    };
    struct Duplicate {
        std::string command_id;
        std::string entity_id;
        std::string new_entity_id;
    };
    struct Claim {
        std::string command_id;
        std::string entity_id;
    };
    struct Release {
        std::string command_id;
        std::string entity_id;
    };

    using Variant = std::variant<Create, Patch, Delete, Duplicate, Claim, Release>;
    Variant value;

    template <class T>
        requires std::is_constructible_v<Variant, T&&>
    SpaceMutation(T&& mutation) : value(std::forward<T>(mutation)) {}

    // Appends the mutation as a compact JSON object, "op" first.
    void append_json(std::string& out) const;
};

// A client-to-server message, tagged by "type".
struct ClientMessage {
    struct SpaceJoin {
        std::string name;
        std::optional<std::string> session_id;
        std::string template_id;
        std::uint32_t schema_version = 0;
    };
    struct SpacePing {
        std::uint64_t id = 0;
    };
    struct SpaceQuery {
        std::string request_id;
        SpaceFilter filter;
        std::optional<std::uint64_t> limit;
    };
    struct SpaceSubscribe {
        std::string subscription_id;
        SpaceFilter filter;
    };
    struct SpaceUnsubscribe {
        std::string subscription_id;
    };
    struct SpaceMutate {
        SpaceMutation mutation;
    };
    struct SpaceImportUrl {
        std::string command_id;
        std::string entity_id;
        std::string url;
        std::array<double, 3> position{};
        double yaw = 0.0;
        std::optional<double> pitch;
    };
    struct SpaceSetAvatar {
        std::string command_id;
        std::optional<std::string> cid; // written as null when absent
    };
    struct FileRequest {
        std::string command_id;
        std::string entity_id;
    };

    using Variant = std::variant<SpaceJoin, SpacePing, SpaceQuery, SpaceSubscribe, SpaceUnsubscribe,
                                 SpaceMutate, SpaceImportUrl, SpaceSetAvatar, FileRequest>;
    Variant value;

    template <class T>
        requires std::is_constructible_v<Variant, T&&>
    ClientMessage(T&& message) : value(std::forward<T>(message)) {}

    // The message as one compact JSON text. Writing cannot fail for these types; the error side
    // exists for callers that treat a failed encoding as a failed send.
    std::expected<std::string, std::string> to_json() const;
};

} // namespace space_protocol::messages
