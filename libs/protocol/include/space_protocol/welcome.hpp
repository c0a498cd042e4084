/*
 * Plain value types nested by composition: SpaceWelcome holds the joined peer's identity, a scope
 * with separate read and write halves, and the first entities next to the subscription id, version
 * and sequence they belong with. The smaller records compare member by member through defaulted
 * equality, while SpaceWelcome declares no comparison. Numbers and flags start at zero or false,
 * so a default-constructed record has no indeterminate members.
 */
#pragma once
// The server's answer to a join, "space_welcome", and the records it carries. Read only, through
// ServerMessage::from_json; every member is validated even where the client later ignores it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <space_protocol/json.hpp>
#include <space_protocol/records.hpp>

namespace space_protocol::messages {

struct SpaceSelf {
    std::string peer_id;
    std::string entity_id;
    std::string name;
    std::string color;

    friend bool operator==(const SpaceSelf&, const SpaceSelf&) = default;
};

struct SpaceReadScope {
    std::vector<std::string> dims;
    SpaceFilter filter;

    friend bool operator==(const SpaceReadScope&, const SpaceReadScope&) = default;
};

struct SpaceWriteScope {
    std::vector<std::string> dims;
    SpaceFilter filter;
    bool can_create = false;
    bool can_delete = false;
    std::uint64_t max_entities = 0;

    friend bool operator==(const SpaceWriteScope&, const SpaceWriteScope&) = default;
};

struct SpaceScope {
    std::string session_id;
    SpaceReadScope read;
    SpaceWriteScope write;

    friend bool operator==(const SpaceScope&, const SpaceScope&) = default;
};

struct IpfsInfo {
    std::string peer_id;
    std::uint16_t ws_port = 0;

    friend bool operator==(const IpfsInfo&, const IpfsInfo&) = default;
};

struct IceServer {
    std::vector<std::string> urls;
    std::optional<std::string> username;
    std::optional<std::string> credential;

    friend bool operator==(const IceServer&, const IceServer&) = default;
};

struct SpaceWelcome {
    SpaceSelf self;
    std::string session_id;
    std::string template_id;
    std::uint32_t schema_version = 0;
    SpaceScope scope;
    // Starts as an empty object rather than null, so that a map reader finds object storage here
    // and can fill it in place.
    Json dimensions = Json::object();
    std::string subscription_id;
    std::uint64_t version = 0;
    std::uint64_t seq = 0;
    double at = 0.0;
    std::vector<SpaceEntity> entities;
    IpfsInfo ipfs;
    // No value and an empty list are different states; test the optional before the vector.
    std::optional<std::vector<IceServer>> ice_servers;
    std::uint32_t tick_rate = 0;
};

} // namespace space_protocol::messages
