#pragma once
// Taking hold of a shared object with the right mouse button and carrying it: the object under
// the centre of the view, the hold's bookkeeping, the wheel controls and the transform patches.
// The rules are pure functions over plain values; `update_interaction` applies them each frame.

#include "world/local_player.hpp"

#include <engine/math.hpp>
#include <space_protocol/json.hpp>
#include <space_protocol/projection.hpp>

#include <boost/unordered/unordered_flat_map.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace engine {
class World;
}

namespace net {
struct ProjectionChanges;
}

namespace world::interaction {

using Objects = std::unordered_map<std::string, space_protocol::projection::WorldObject>;

struct PickSphere {
    engine::Vec3 centre;
    float radius = 0.0f;
};

// The sphere the view ray is tested against, by kind, around the object's middle.
PickSphere pick_sphere(const space_protocol::projection::WorldObject& object);

// The object whose sphere the ray meets nearest ahead of `origin` (along the unit `forward`); of
// equal distances the first in the map's order. Held objects are candidates too.
std::optional<std::string> hovered_object(const Objects& objects, engine::Vec3 origin, engine::Vec3 forward);

// Resource: the pick sphere of every projected object, kept in step with the projection's change
// record, so that finding the hovered object reads a packed array instead of every object.
// Without a record (or once it has moved past what was seen) every object is read again.
struct PickTargets {
    std::vector<PickSphere> spheres;
    std::vector<std::string> ids;  // of spheres[k]
    // Open addressing: a frame's changed ids each look their slot up in a table of every object,
    // which a chained map reached through two or three cache misses.
    boost::unordered_flat_map<std::string, std::size_t> slots;
    std::uint64_t changes_seen = 0;

    void update(const Objects& objects, const net::ProjectionChanges* changes);
    // What hovered_object gives for `objects`, which `update` has last seen.
    std::optional<std::string> hovered(const Objects& objects, engine::Vec3 origin, engine::Vec3 forward) const;

private:
    void set(const std::string& id, const Objects& objects);
};

// The eye above the feet: 1.6 m standing, 0.9 m fully crouched.
float eye_height(float crouch);

// The hold that starts when the player takes `base`'s object.
Carry claim_carry(const space_protocol::projection::ObjectBase& base, const LocalPlayer& player);

// One frame's input to a hold.
struct Controls {
    float wheel = 0.0f;        // sum of the vertical wheel amounts
    bool shift = false;        // either Shift key held
    bool toggle_rotate = false;  // E pressed this frame
};

// The wheel turns the object (rotate mode), scales it (Shift) or pushes and pulls it.
void apply_controls(Carry& carry, const Controls& controls, float crouch);

// Keeps the object's elevation angle as the view pitch moves away from the pitch at the claim,
// within the height limits.
void follow_pitch(Carry& carry, float pitch);

// Where the held object stands in the world, from the player's eye and yaw.
struct CarriedPlace {
    engine::Vec3 position;
    float yaw = 0.0f;
};
CarriedPlace carried_place(const Carry& carry, const LocalPlayer& player);

// The patch set that tells the others where the held object is; its pitch is always 0.
space_protocol::Json carry_patch(const CarriedPlace& place, float scale);

// Resource: carrying time since the last transform patch.
struct PatchTimer {
    static constexpr float interval = 0.05f;
    float elapsed = 0.0f;

    // Adds the frame's time; true (and back to 0) once the interval is reached.
    bool advance(float dt);
};

// The world-group system: hover, claim, release, controls, the held visual's transform, patches.
void update_interaction(engine::World& world);

}  // namespace world::interaction
