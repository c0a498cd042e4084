#pragma once
// Projection of entities into the records the world client draws. Pure and total: every missing
// or unusable value takes a fixed default, nothing fails.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include <space_protocol/json.hpp>
#include <space_protocol/records.hpp>

namespace space_protocol::projection {

using messages::SpaceEntity;
using messages::SpaceFilter;

using Vec3 = std::array<float, 3>;
using Quat = std::array<float, 4>; // x, y, z, w

struct ObjectBase {
    std::string id;
    Vec3 position{0.0F, 0.0F, 0.0F};
    float yaw = 0.0F;
    float pitch = 0.0F;
    float scale = 1.0F;
    std::optional<std::string> held_by{};

    friend bool operator==(const ObjectBase&, const ObjectBase&) = default;
};

enum class FileCategory { Audio, Video, Other };

struct WorldObject {
    struct Image {
        ObjectBase base;
        std::string cid;
        float width = 1.0F;
        float height = 1.0F;
        std::optional<std::string> name;
        bool stored = false;
        std::optional<std::string> owner;
        bool offline = false;
        friend bool operator==(const Image&, const Image&) = default;
    };
    struct File {
        ObjectBase base;
        std::string cid;
        std::string name;
        std::uint64_t size = 0;
        bool stored = false;
        std::optional<std::string> owner;
        bool offline = false;
        FileCategory category = FileCategory::Other;
        friend bool operator==(const File&, const File&) = default;
    };
    struct Box {
        ObjectBase base;
        std::string color;
        float size = 1.0F;
        friend bool operator==(const Box&, const Box&) = default;
    };
    struct Link {
        ObjectBase base;
        std::string url;
        friend bool operator==(const Link&, const Link&) = default;
    };

    std::variant<Image, File, Box, Link> value;

    const ObjectBase& base() const;
    friend bool operator==(const WorldObject&, const WorldObject&) = default;
};

struct PeerInfo {
    std::string id;
    std::string name;
    std::string color;
    std::optional<std::string> avatar_cid;

    friend bool operator==(const PeerInfo&, const PeerInfo&) = default;
};

struct PlaybackState {
    bool playing = false;
    double time = 0.0;
    double at = 0.0;

    friend bool operator==(const PlaybackState&, const PlaybackState&) = default;
};

struct ProjectedWorld {
    std::unordered_map<std::string, WorldObject> objects;
    std::unordered_map<std::string, PeerInfo> peers;
    std::unordered_map<std::string, PlaybackState> playback;
};

struct EntityPose {
    Quat head{0.0F, 0.0F, 0.0F, 1.0F};
    Vec3 position{0.0F, 0.0F, 0.0F};
    float crouch = 0.0F;
    float lean = 0.0F;

    friend bool operator==(const EntityPose&, const EntityPose&) = default;
};

// Rebuilds all three maps from scratch; of two entities with the same id the later one wins.
ProjectedWorld project_entities(std::span<const SpaceEntity* const> entities);
ProjectedWorld project_entities(std::span<const SpaceEntity> entities);

// Brings `world` up to date for one id: drops its records, then adds those of `entity` (none when
// the entity is gone). Over a set of entities with distinct ids, re-projecting each changed id gives
// the maps that project_entities gives for the changed set.
void reproject(ProjectedWorld& world, const std::string& id, const SpaceEntity* entity);

// The world object of an entity of kind "image", "file", "box" or "link"; none for any other.
std::optional<WorldObject> project_entity(const SpaceEntity& entity);

PeerInfo project_peer(const SpaceEntity& entity);

EntityPose pose_from_entity(const SpaceEntity& entity);

// {"all":[{"dim":"session.id","eq":<session_id>}]}
SpaceFilter session_filter(std::string_view session_id);

// The value stored under `key` in a dimension map, or null when there is none (or `dimensions`
// is not an object). The pointer refers into `dimensions`.
const Json* dim(const Json& dimensions, std::string_view key);

// Three finite numbers, each narrowed to a finite 32-bit float; otherwise `fallback` as a whole.
Vec3 as_vec3(const Json* value, const Vec3& fallback);

// A JSON string copied (empty included); otherwise `fallback`.
std::string as_string(const Json* value, std::string_view fallback);

} // namespace space_protocol::projection
