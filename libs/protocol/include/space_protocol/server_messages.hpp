#pragma once
// What the space server sends, decoded from the text of one frame.
//
//   auto m = ServerMessage::from_json(R"({"type":"space_pong","id":42})");
//   if (!m) log(m.error());                       // one line, e.g. "missing field `id`"
//   else if (auto* pong = std::get_if<ServerMessage::SpacePong>(&m->value)) ...

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <space_protocol/records.hpp>
#include <space_protocol/welcome.hpp>

namespace space_protocol::messages {

struct ServerMessage {
    struct SpacePong {
        std::uint64_t id = 0;
    };
    using SpaceWelcome = messages::SpaceWelcome;
    struct SpaceSnapshot {
        std::string subscription_id;
        std::uint64_t version = 0;
        std::uint64_t seq = 0;
        double at = 0.0;
        std::vector<SpaceEntity> entities;
    };
    struct SpaceDelta {
        std::string subscription_id;
        std::uint64_t version = 0;
        std::uint64_t seq = 0;
        double at = 0.0;
        std::vector<SpaceChange> changes;
    };
    struct SpaceQueryResult {
        std::string request_id;
        std::uint64_t version = 0;
        std::vector<SpaceEntity> entities;
    };
    struct SpaceAck {
        std::string command_id;
        std::uint64_t version = 0;
        std::optional<std::string> entity_id;
    };
    struct SpaceError {
        std::optional<std::string> command_id;
        std::string code;
        std::string message;
    };
    struct FileProgress {
        std::optional<std::string> entity_id;
        std::optional<std::string> cid;
        std::uint64_t loaded = 0;
        std::optional<std::uint64_t> total;
        std::optional<bool> queued;
        std::optional<std::string> role;
    };
    struct FileFailed {
        std::optional<std::string> entity_id;
        std::optional<std::string> cid;
        std::string message;
        std::optional<std::string> role;
    };

    using Variant = std::variant<SpacePong, SpaceWelcome, SpaceSnapshot, SpaceDelta, SpaceQueryResult,
                                 SpaceAck, SpaceError, FileProgress, FileFailed>;
    Variant value;

    // Decodes the complete text of one frame. The error is one line: reading faults end with
    // " at line L column C"; faults in the members carry no position. Nothing partial is returned.
    static std::expected<ServerMessage, std::string> from_json(std::string_view text);
};

} // namespace space_protocol::messages
