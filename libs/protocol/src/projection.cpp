/*
 * Turns entities, whose properties sit in a loosely typed JSON map, into typed objects, peers,
 * playback states and poses. dim looks up a property and returns a pointer or null, and the as_
 * readers check its type and range, substituting a default or an empty optional when it is
 * unusable. A bad property therefore costs only itself and does not reject the entity.
 * project_entities builds a whole world in one pass, and reproject replaces what one id
 * contributes to it. Both go through project_into, so full and incremental updates follow the same
 * rules.
 */
#include <space_protocol/projection.hpp>

#include <cmath>
#include <limits>

namespace space_protocol::projection {
namespace {

// Below this magnitude a double rounds to a finite float; at or above it, to an infinity.
constexpr double float_limit = 0x1.ffffffp+127;

std::optional<double> as_f64(const Json* value) {
    // Accepts integers as well as floats; integers beyond 2^53 may lose low digits in the
    // conversion.
    if (value == nullptr || !value->is_number()) return std::nullopt;
    return value->get<double>();
}

// A number that is finite both as read and once narrowed to 32 bits. A finite double beyond the
// float range would become an infinity here and poison positions later, so it counts as unusable.
std::optional<float> as_finite_f32(const Json* value) {
    const auto d = as_f64(value);
    // The largest float is 0x1.fffffep+127, and float_limit lies halfway between it and 2^128.
    // Doubles just above the largest float still round down to it and pass, while the halfway
    // value itself would round to infinity and is refused.
    if (!d || !std::isfinite(*d) || !(std::fabs(*d) < float_limit)) return std::nullopt;
    return static_cast<float>(*d);
}

float as_f32(const Json* value, float fallback) { return as_finite_f32(value).value_or(fallback); }

double as_f64(const Json* value, double fallback) { return as_f64(value).value_or(fallback); }

// Only a JSON true counts; 1, "true" and a missing value all read as false.
bool as_bool(const Json* value) { return value != nullptr && value->is_boolean() && value->get<bool>(); }

// Makes an empty string the same as an absent one, so callers have one case to test.
std::optional<std::string> as_non_empty(const Json* value) {
    if (value == nullptr || !value->is_string()) return std::nullopt;
    const auto& s = value->get_ref<const Json::string_t&>();
    if (s.empty()) return std::nullopt;
    return s;
}

// Forces any JSON value into the unsigned range: -3 gives 0, 2.9 gives 2, and a value that is no
// number gives 0.
std::uint64_t as_size(const Json* value) {
    if (value == nullptr) return 0;
    // Has to come before the integer test, which is also true for unsigned numbers. Read as int64,
    // a value above 2^63 - 1 would turn negative and end up as 0.
    if (value->is_number_unsigned()) return value->get<std::uint64_t>();
    if (value->is_number_integer()) {
        const auto v = value->get<std::int64_t>();
        return v < 0 ? 0 : static_cast<std::uint64_t>(v);
    }
    if (value->is_number_float()) {
        const double d = value->get<double>();
        if (!std::isfinite(d) || d < 0) return 0;
        // Converting a double of 2^64 or more to uint64 is undefined behaviour, so it saturates
        // before the cast. NaN and infinities have already left above.
        if (d >= 0x1p64) return std::numeric_limits<std::uint64_t>::max();
        return static_cast<std::uint64_t>(d);
    }
    return 0;
}

// An array of exactly N usable numbers, or none.
template <std::size_t N>
std::optional<std::array<float, N>> as_floats(const Json* value) {
    // The length must match before the loop, because indexing a const array does no bounds check.
    // One unusable element rejects the whole array, so a caller's fallback is never mixed with
    // components that were read.
    if (value == nullptr || !value->is_array() || value->size() != N) return std::nullopt;
    std::array<float, N> out{};
    for (std::size_t k = 0; k < N; ++k) {
        const auto f = as_finite_f32(&(*value)[k]);
        if (!f) return std::nullopt;
        out[k] = *f;
    }
    return out;
}

ObjectBase read_base(const SpaceEntity& entity) {
    const Json& d = entity.dimensions;
    ObjectBase base;
    base.id = entity.id;
    base.position = as_vec3(dim(d, "space.position"), {0.0F, 0.0F, 0.0F});
    base.yaw = as_f32(dim(d, "space.yaw"), 0.0F);
    base.pitch = as_f32(dim(d, "space.pitch"), 0.0F);
    // Scale falls back to 1, not 0, so an entity without one keeps its natural size.
    base.scale = as_f32(dim(d, "space.scale"), 1.0F);
    base.held_by = as_non_empty(dim(d, "interaction.heldBy"));
    return base;
}

FileCategory as_category(const Json* value) {
    // The fallback "file" matches neither comparison, so missing, mistyped and unknown categories
    // all end as Other.
    const std::string category = as_string(value, "file");
    if (category == "audio") return FileCategory::Audio;
    if (category == "video") return FileCategory::Video;
    return FileCategory::Other;
}

void project_into(ProjectedWorld& world, const SpaceEntity& entity) {
    const Json* kind = dim(entity.dimensions, "entity.kind");
    // Peers and objects are exclusive: a peer goes to one map, other kinds that project_entity
    // knows go to the other, and unknown kinds go to neither. An entry left under this id in the
    // other map is not removed, which is why reproject erases first.
    if (kind != nullptr && kind->is_string() && kind->get_ref<const Json::string_t&>() == "peer") {
        world.peers.insert_or_assign(entity.id, project_peer(entity));
    } else if (auto object = project_entity(entity)) {
        world.objects.insert_or_assign(entity.id, std::move(*object));
    }
    // Independent of the kind, so an entity that yields no object or peer can still have a
    // playback state.
    const Json* playback = dim(entity.dimensions, "time.playback");
    if (playback != nullptr && playback->is_object()) {
        PlaybackState state;
        state.playing = as_bool(dim(*playback, "playing"));
        state.time = as_f64(dim(*playback, "time"), 0.0);
        state.at = as_f64(dim(*playback, "at"), 0.0);
        world.playback.insert_or_assign(entity.id, state);
    }
}

} // namespace

const ObjectBase& WorldObject::base() const {
    // The explicit return type matters: with a deduced one the lambda would return a copy, and the
    // reference handed out would dangle. The reference is valid as long as this object keeps its
    // current value.
    return std::visit([](const auto& o) -> const ObjectBase& { return o.base; }, value);
}

// The pointer refers into dimensions and must not outlive it or a change to it. Null covers both a
// missing key and a document that is no object; a key holding JSON null gives a non-null pointer,
// which the readers reject by type.
const Json* dim(const Json& dimensions, std::string_view key) {
    if (!dimensions.is_object()) return nullptr;
    const auto& object = dimensions.get_ref<const Json::object_t&>();
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &it->second;
}

Vec3 as_vec3(const Json* value, const Vec3& fallback) { return as_floats<3>(value).value_or(fallback); }

// An empty string is a usable value here and is returned as it is, unlike in as_non_empty.
std::string as_string(const Json* value, std::string_view fallback) {
    if (value != nullptr && value->is_string()) return value->get_ref<const Json::string_t&>();
    return std::string(fallback);
}

// Empty when the kind is missing, is not a string or is none of the four below. "peer" is among
// those, since project_into handles it before calling here.
std::optional<WorldObject> project_entity(const SpaceEntity& entity) {
    const Json& d = entity.dimensions;
    const Json* kind_value = dim(d, "entity.kind");
    if (kind_value == nullptr || !kind_value->is_string()) return std::nullopt;
    const auto& kind = kind_value->get_ref<const Json::string_t&>();
    if (kind == "image") {
        WorldObject::Image o;
        o.base = read_base(entity);
        o.cid = as_string(dim(d, "content.cid"), "");
        o.width = as_f32(dim(d, "content.width"), 1.0F);
        o.height = as_f32(dim(d, "content.height"), 1.0F);
        o.name = as_non_empty(dim(d, "content.name"));
        o.stored = as_bool(dim(d, "content.stored"));
        o.owner = as_non_empty(dim(d, "content.owner"));
        o.offline = as_bool(dim(d, "content.offline"));
        return WorldObject{std::move(o)};
    }
    if (kind == "file") {
        WorldObject::File o;
        o.base = read_base(entity);
        o.cid = as_string(dim(d, "content.cid"), "");
        o.name = as_string(dim(d, "content.name"), "file");
        o.size = as_size(dim(d, "content.size"));
        o.stored = as_bool(dim(d, "content.stored"));
        o.owner = as_non_empty(dim(d, "content.owner"));
        o.offline = as_bool(dim(d, "content.offline"));
        o.category = as_category(dim(d, "content.category"));
        return WorldObject{std::move(o)};
    }
    if (kind == "box") {
        WorldObject::Box o;
        o.base = read_base(entity);
        o.color = as_string(dim(d, "box.color"), "#888888");
        o.size = as_f32(dim(d, "box.size"), 1.0F);
        return WorldObject{std::move(o)};
    }
    if (kind == "link") {
        WorldObject::Link o;
        o.base = read_base(entity);
        o.url = as_string(dim(d, "content.url"), "");
        return WorldObject{std::move(o)};
    }
    return std::nullopt;
}

// Does not look at entity.kind, so the caller decides that the entity is a peer.
PeerInfo project_peer(const SpaceEntity& entity) {
    const Json& d = entity.dimensions;
    PeerInfo peer;
    peer.id = entity.id;
    peer.name = as_string(dim(d, "peer.name"), "Guest");
    peer.color = as_string(dim(d, "peer.color"), "#888888");
    peer.avatar_cid = as_non_empty(dim(d, "peer.avatarCid"));
    return peer;
}

EntityPose pose_from_entity(const SpaceEntity& entity) {
    const Json& d = entity.dimensions;
    EntityPose pose;
    // A head with a missing or unusable component is replaced as a whole by (0, 0, 0, 1), so no
    // partly read rotation gets through.
    pose.head = as_floats<4>(dim(d, "space.head")).value_or(Quat{0.0F, 0.0F, 0.0F, 1.0F});
    pose.position = as_vec3(dim(d, "space.position"), {0.0F, 0.0F, 0.0F});
    pose.crouch = as_f32(dim(d, "space.crouch"), 0.0F);
    pose.lean = as_f32(dim(d, "space.lean"), 0.0F);
    return pose;
}

namespace {

// Sized for the common case that nearly every entity is an object, so that no map rehashes.
ProjectedWorld empty_world(std::size_t entities) {
    ProjectedWorld world;
    world.objects.reserve(entities);
    // Assumes about one peer in eight entities: 64 entities reserve 9 places, and the + 1 leaves
    // room for one in batches below eight.
    world.peers.reserve(entities / 8 + 1);
    return world;
}

} // namespace

// The pointers are dereferenced unchecked, so none may be null. If an id repeats within the same
// map, the later entity wins.
ProjectedWorld project_entities(std::span<const SpaceEntity* const> entities) {
    ProjectedWorld world = empty_world(entities.size());
    for (const SpaceEntity* entity : entities) project_into(world, *entity);
    return world;
}

ProjectedWorld project_entities(std::span<const SpaceEntity> entities) {
    ProjectedWorld world = empty_world(entities.size());
    for (const SpaceEntity& entity : entities) project_into(world, entity);
    return world;
}

// A null entity means removal. All three maps are cleared because the new state may have another
// kind or no playback. id should equal entity->id, since the erases use one and the inserts the
// other, and it must not refer to a string stored in world, which the first erase could destroy.
void reproject(ProjectedWorld& world, const std::string& id, const SpaceEntity* entity) {
    world.objects.erase(id);
    world.peers.erase(id);
    world.playback.erase(id);
    if (entity != nullptr) project_into(world, *entity);
}

SpaceFilter session_filter(std::string_view session_id) {
    SpaceFilter filter;
    // all is optional, so it has to be engaged before a predicate can be added.
    filter.all.emplace();
    filter.all->push_back({messages::SpacePredicate::Eq{"session.id", Json(std::string(session_id))}});
    return filter;
}

} // namespace space_protocol::projection
