/*
 * Lets the player point at an object, grab it with the right mouse button, move, turn or scale it
 * while held, and let go. Each frame the pick spheres are brought up to date and the view ray is
 * tested against them; a press then turns the hovered object into a claim and a local carry state.
 * While that state lasts, the controls change an offset kept relative to the player, from which
 * the object's place is worked out, shown locally at once and sent as a patch at intervals. A
 * release or a refused claim clears the hold.
 */
#include "world/interaction/carry.hpp"

#include "net/plugin.hpp"
#include "net/state.hpp"
#include "uuid.hpp"
#include "world/objects/visuals.hpp"
#include "world/scene.hpp"

#include <client_core/carry.hpp>
#include <engine/core/world.hpp>
#include <engine/input.hpp>
#include <engine/render/components.hpp>
#include <engine/time.hpp>
#include <space_protocol/client_messages.hpp>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <variant>
#include <vector>

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

namespace world::interaction {

namespace {

using space_protocol::Json;
using space_protocol::messages::ClientMessage;
using space_protocol::messages::SpaceMutation;
using space_protocol::projection::ObjectBase;
using space_protocol::projection::WorldObject;

constexpr float max_height = 20.0f;

// NaN needs its own test: std::max compares with `<`, which is false for NaN, and would hand the
// NaN back. Zero and negative scales also become 0.01.
float at_least_hundredth(float scale) { return std::isnan(scale) ? 0.01f : std::max(scale, 0.01f); }

// The result of sending is dropped, and without a network handle nothing is sent; the caller's
// local hold goes on either way.
void send_mutation(const net::NetHandle* net, SpaceMutation mutation) {
    if (net) (void)net->value.send(ClientMessage::SpaceMutate{std::move(mutation)});
}

// The three belong together. A claim left pending would keep update_interaction from clearing
// later refusals, and a carry state left behind would go on moving the object.
void end_hold(LocalPlayer& player) {
    player.held.reset();
    player.carry_state.reset();
    player.pending_claim.reset();
}

}  // namespace

// The object's position is its foot, so the centre is raised by half the height: a box of size 2
// at scale 1 gets its centre 1 above the position and a radius of 1.5. Only the radius uses the
// limited scale, so an object scaled to 0 still has a small sphere to hit.
PickSphere pick_sphere(const WorldObject& object) {
    const ObjectBase& base = object.base();
    const engine::Vec3 p{base.position[0], base.position[1], base.position[2]};
    const float s = base.scale;
    const float s1 = at_least_hundredth(s);
    if (const auto* image = std::get_if<WorldObject::Image>(&object.value))
        return {p + engine::Vec3{0, image->height * s * 0.5f, 0}, std::max(image->width, image->height) * s1 * 0.6f};
    if (const auto* box = std::get_if<WorldObject::Box>(&object.value))
        return {p + engine::Vec3{0, box->size * s * 0.5f, 0}, box->size * s1 * 0.75f};
    return {p + engine::Vec3{0, 0.6f * s, 0}, s1 * 0.7f};
}

namespace {

// How far ahead along the ray the sphere's centre is, when the ray meets the sphere there.
std::optional<float> ray_distance(const PickSphere& sphere, engine::Vec3 origin, engine::Vec3 forward) {
    // The distance along the ray to the point nearest the centre, not to the sphere's surface.
    // This holds only for a `forward` of unit length. The negated test below also turns away a
    // NaN.
    const float t = dot(sphere.centre - origin, forward);
    if (!(t > 0.0f)) return std::nullopt;
    if (length(sphere.centre - (origin + forward * t)) > sphere.radius) return std::nullopt;
    return t;
}

}  // namespace

// A plain walk over the map. The strict `<` keeps the first of several objects at the same
// distance, so map order settles ties; PickTargets::hovered has to give the same answer.
std::optional<std::string> hovered_object(const Objects& objects, engine::Vec3 origin, engine::Vec3 forward) {
    const std::string* kept = nullptr;
    float kept_t = 0.0f;
    for (const auto& [id, object] : objects) {
        const auto t = ray_distance(pick_sphere(object), origin, forward);
        if (t && (!kept || *t < kept_t)) {
            kept = &id;
            kept_t = *t;
        }
    }
    if (!kept) return std::nullopt;
    return *kept;
}

// Brings one id into line with the map: replaced when known, appended when new, removed when the
// map no longer has it, and ignored when neither side knows it. Throughout, `spheres` and `ids`
// are parallel and `slots[ids[k]]` is k.
void PickTargets::set(const std::string& id, const Objects& objects) {
    const auto object = objects.find(id);
    const auto slot = slots.find(id);
    if (object != objects.end()) {
        if (slot != slots.end()) {
            spheres[slot->second] = pick_sphere(object->second);
        } else {
            slots.emplace(id, spheres.size());
            spheres.push_back(pick_sphere(object->second));
            ids.push_back(id);
        }
    } else if (slot != slots.end()) {
        // The last entry takes the freed slot.
        const std::size_t k = slot->second;
        slots.erase(slot);
        // With ids a, b, c and a removed, c moves to slot 0 and its slot number is corrected
        // before the tail is dropped. When the removed entry is itself the last, this must be
        // skipped, or `slots` would gain an entry for a slot that is about to go.
        if (k + 1 != spheres.size()) {
            spheres[k] = spheres.back();
            ids[k] = std::move(ids.back());
            slots[ids[k]] = k;
        }
        spheres.pop_back();
        ids.pop_back();
    }
}

// Applies only the ids changed since the last call when the change log can name them. Without a
// log, or when it gives no answer, all three containers are rebuilt from the map.
void PickTargets::update(const Objects& objects, const net::ProjectionChanges* changes) {
    const auto changed = changes ? changes->since(changes_seen) : std::nullopt;
    if (changed) {
        // `set` looks at the map as it is now, so an id listed twice only repeats the same work,
        // and the order of the list does not affect which objects end up present.
        for (const std::string& id : *changed) set(id, objects);
    } else {
        spheres.clear();
        ids.clear();
        slots.clear();
        spheres.reserve(objects.size());
        ids.reserve(objects.size());
        slots.reserve(objects.size());
        for (const auto& [id, object] : objects) {
            slots.emplace(id, spheres.size());
            spheres.push_back(pick_sphere(object));
            ids.push_back(id);
        }
    }
    changes_seen = changes ? changes->end() : 0;
}

namespace {

// The nearest hit of a walk over pick spheres: its distance, first slot and how many share it.
struct Nearest {
    float t = 0.0f;
    std::size_t first = 0, same = 0;  // no hit while `same` is 0

    // Slot k, met in ascending order, is a hit at t.
    void hit(std::size_t k, float at) {
        // For hits at 5, 3 and 3 the count goes 1, 1, 2 and `first` is the slot of the second hit.
        // Because slots arrive in ascending order, no tied slot lies before `first`.
        if (same == 0 || at < t) {
            t = at;
            first = k;
            same = 1;
        } else if (at == t) {
            ++same;
        }
    }
};

// The four-at-a-time path loads spheres as raw floats, centre x, y, z and then the radius, so
// padding or another member would shift every value.
static_assert(sizeof(PickSphere) == 4 * sizeof(float), "a sphere is read as four floats");

// ray_distance for spheres [from, to), without branching on the outcome of each.
void walk(const PickSphere* spheres, std::size_t from, std::size_t to, engine::Vec3 origin, engine::Vec3 forward,
          Nearest& nearest) {
    for (std::size_t k = from; k < to; ++k) {
        const PickSphere& sphere = spheres[k];
        const float t = dot(sphere.centre - origin, forward);
        // `&` instead of `&&` evaluates both sides and avoids a jump. The distance test is "not
        // greater", as in ray_distance, so that a NaN radius gives the same outcome in both.
        const bool hit = (t > 0.0f) & !(length(sphere.centre - (origin + forward * t)) > sphere.radius);
        const bool nearer = hit & ((nearest.same == 0) | (t < nearest.t));
        const bool equal = hit & (nearest.same != 0) & (t == nearest.t);
        // `nearer` and `equal` were worked out from the old values above, so `nearest` can now be
        // overwritten field by field.
        nearest.t = nearer ? t : nearest.t;
        nearest.first = nearer ? k : nearest.first;
        nearest.same = nearer ? 1 : nearest.same + std::size_t(equal);
    }
}

}  // namespace

// Gives what hovered_object would give, but from the packed spheres: one pass finds the smallest
// distance and how many share it, and the map is walked only for a tie. `objects` must be the map
// that the last update saw, since ties are settled by its ids.
std::optional<std::string> PickTargets::hovered(const Objects& objects, engine::Vec3 origin, engine::Vec3 forward) const {
    // Every sphere's ray_distance test: a ray meets few of them, and about half lie behind the
    // viewer in no order, so the walk tests four at a time and branches only on a hit.
    Nearest nearest;
    std::size_t k = 0;
#if defined(__SSE2__)
    // The same single-precision operations in the same order as ray_distance's, so the same
    // results; dot() starts its sum from zero.
    const __m128 ox = _mm_set1_ps(origin.x), oy = _mm_set1_ps(origin.y), oz = _mm_set1_ps(origin.z);
    const __m128 fx = _mm_set1_ps(forward.x), fy = _mm_set1_ps(forward.y), fz = _mm_set1_ps(forward.z);
    const __m128 zero = _mm_setzero_ps();
    const float* data = reinterpret_cast<const float*>(spheres.data());
    for (; k + 4 <= spheres.size(); k += 4) {
        __m128 cx = _mm_loadu_ps(data + 4 * k), cy = _mm_loadu_ps(data + 4 * k + 4);
        __m128 cz = _mm_loadu_ps(data + 4 * k + 8), r = _mm_loadu_ps(data + 4 * k + 12);
        // Each register was loaded with one whole sphere; after the transpose each holds one
        // component of all four, and `r` holds the four radii.
        _MM_TRANSPOSE4_PS(cx, cy, cz, r);
        __m128 t = _mm_add_ps(zero, _mm_mul_ps(_mm_sub_ps(cx, ox), fx));
        t = _mm_add_ps(t, _mm_mul_ps(_mm_sub_ps(cy, oy), fy));
        t = _mm_add_ps(t, _mm_mul_ps(_mm_sub_ps(cz, oz), fz));
        const __m128 vx = _mm_sub_ps(cx, _mm_add_ps(ox, _mm_mul_ps(fx, t)));
        const __m128 vy = _mm_sub_ps(cy, _mm_add_ps(oy, _mm_mul_ps(fy, t)));
        const __m128 vz = _mm_sub_ps(cz, _mm_add_ps(oz, _mm_mul_ps(fz, t)));
        __m128 d = _mm_add_ps(zero, _mm_mul_ps(vx, vx));
        d = _mm_add_ps(d, _mm_mul_ps(vy, vy));
        d = _mm_add_ps(d, _mm_mul_ps(vz, vz));
        // The "not greater than" compare is true for NaN operands, which matches the negated `>`
        // of the scalar test.
        const __m128 hit = _mm_and_ps(_mm_cmpgt_ps(t, zero), _mm_cmpngt_ps(_mm_sqrt_ps(d), r));
        const int mask = _mm_movemask_ps(hit);
        if (mask == 0) continue;
        alignas(16) float ts[4];
        _mm_store_ps(ts, t);
        // Ascending lanes keep the slot order that Nearest::hit relies on.
        for (int lane = 0; lane < 4; ++lane)
            if (mask & (1 << lane)) nearest.hit(k + std::size_t(lane), ts[lane]);
    }
#endif
    // Takes what the groups of four left over: of 10 spheres, slots 8 and 9. Without SSE2 `k` is
    // still 0 and this tests them all.
    walk(spheres.data(), k, spheres.size(), origin, forward, nearest);
    const float kept_t = nearest.t;
    const std::size_t first = nearest.first, same = nearest.same;
    if (same == 0) return std::nullopt;
    if (same == 1) return ids[first];
    std::vector<std::size_t> tied;  // the slots at the smallest distance
    // The exact comparison works because ray_distance repeats the arithmetic that produced
    // `kept_t`. The search can start at `first`, the lowest tied slot.
    for (std::size_t j = first; j < spheres.size(); ++j)
        if (const auto t = ray_distance(spheres[j], origin, forward); t && *t == kept_t) tied.push_back(j);
    // Of equal distances the map's order decides, which only the map knows.
    for (const auto& [id, object] : objects)
        for (std::size_t j : tied)
            if (ids[j] == id) return id;
    // Reached when no tied slot could be matched to an id in the map; the plain walk then decides.
    return hovered_object(objects, origin, forward);
}

// 1.6 standing, 1.25 at half crouch and 0.9 at full crouch.
float eye_height(float crouch) { return 1.6f - 0.7f * std::clamp(crouch, 0.0f, 1.0f); }

// Turns the object's world offset from the eye into the player's own frame, where -Z is ahead.
// With a yaw of a quarter turn, an object 2 away along -X becomes horizontal (0, -2). The height
// is kept as a world height, not relative to the eye. carried_place is the inverse.
Carry claim_carry(const ObjectBase& base, const LocalPlayer& player) {
    const float dx = base.position[0] - player.eye[0];
    const float dz = base.position[2] - player.eye[2];
    const float y = player.yaw;
    Carry carry;
    carry.entity_id = base.id;
    carry.offset.horizontal = {dx * std::cos(y) - dz * std::sin(y), dx * std::sin(y) + dz * std::cos(y)};
    carry.offset.height = base.position[1];
    carry.offset.yaw = base.yaw - y;
    carry.grab_pitch = player.pitch;
    carry.grab_eye_height = eye_height(player.crouch);
    carry.scale = at_least_hundredth(base.scale);
    carry.rotate_mode = false;
    return carry;
}

// The wheel does one thing per frame: rotate mode comes before Shift, and Shift before distance. A
// wheel of 1 turns by -0.12 radians, multiplies the scale by 1.12, or passes a factor of 1.08 to
// the pull.
void apply_controls(Carry& carry, const Controls& controls, float crouch) {
    if (controls.toggle_rotate) carry.rotate_mode = !carry.rotate_mode;
    const float n = controls.wheel;
    if (carry.rotate_mode) {
        carry.offset.yaw += -0.12f * n;
    } else if (controls.shift) {
        // Every frame with Shift, so that a scale outside the limits comes back inside them.
        const float base = std::isfinite(carry.scale) && carry.scale > 0.0f ? carry.scale : 1.0f;
        // A claim can bring in a scale as low as 0.01; the first frame with Shift lifts it to 0.1
        // even if the wheel is still, since a wheel of 0 gives a factor of 1.
        carry.scale = std::clamp(base * std::pow(1.12f, n), 0.1f, 10.0f);
    } else if (n != 0.0f) {
        carry.offset = client_core::carry::pulled(carry.offset, std::pow(1.08f, n), eye_height(crouch), max_height);
    }
}

void follow_pitch(Carry& carry, float pitch) {
    // The floor of 0.5 keeps the angle meaningful for an object almost straight above or below the
    // eye. The angle is held within 1.5 either way, short of a quarter turn, where the tangent
    // would grow without limit.
    const float d = std::max(std::hypot(carry.offset.horizontal.x, carry.offset.horizontal.z), 0.5f);
    const float a = std::clamp(std::atan2(carry.offset.height - carry.grab_eye_height, d) + (pitch - carry.grab_pitch),
                               -1.5f, 1.5f);
    carry.offset.height = std::clamp(carry.grab_eye_height + std::tan(a) * d, 0.0f, max_height);
}

// Undoes the turn of claim_carry with the player's present yaw and eye, so the object circles the
// player as they turn and moves along as they walk. Straight after a claim it gives back the
// object's own position and yaw.
CarriedPlace carried_place(const Carry& carry, const LocalPlayer& player) {
    const float y = player.yaw;
    const float hx = carry.offset.horizontal.x, hz = carry.offset.horizontal.z;
    return {{player.eye[0] + hx * std::cos(y) + hz * std::sin(y), carry.offset.height,
             player.eye[2] - hx * std::sin(y) + hz * std::cos(y)},
            y + carry.offset.yaw};
}

// Pitch is always sent as 0, so carrying levels a tilted object; the transform shown locally has
// no pitch either.
Json carry_patch(const CarriedPlace& place, float scale) {
    // Widened 32-bit values; the writer sends a value that is not finite as null.
    return Json{{"space.position", Json::array({double(place.position.x), double(place.position.y), double(place.position.z)})},
                {"space.yaw", double(place.yaw)},
                {"space.pitch", 0.0},
                {"space.scale", double(scale)}};
}

// Starts again from 0 instead of keeping the remainder: a frame as long as three intervals gives
// one patch, not three in a row.
bool PatchTimer::advance(float dt) {
    elapsed += dt;
    if (elapsed < interval) return false;
    elapsed = 0.0f;
    return true;
}

void update_interaction(engine::World& world) {
    std::optional<engine::Transform> camera;
    for ([[maybe_unused]] auto [e, marker, transform] : world.query<const scene::MainCamera, const engine::Transform>()) {
        camera = transform;
        break;
    }
    if (!camera) return;  // the wheel events stay unread

    using engine::MouseButton;
    using engine::KeyCode;
    const auto* buttons = world.try_resource<engine::ButtonInput<MouseButton>>();
    const auto* keys = world.try_resource<engine::ButtonInput<KeyCode>>();
    const auto* time = world.try_resource<engine::Time>();
    const auto* net = world.try_resource<net::NetHandle>();
    auto& state = world.resource_mut<net::NetState>();
    auto& player = world.resource_mut<LocalPlayer>();
    auto& ring = world.resource_mut<RingMenu>();
    const auto& objects = state.projected_world.objects;

    // The targets must be updated before the ray test, or it could return an id that has already
    // left the map.
    auto& targets = world.init_resource<PickTargets>();
    targets.update(objects, world.try_resource<net::ProjectionChanges>());
    player.hovered = targets.hovered(objects, camera->translation, camera->forward());

    // A refused claim ends the hold without a release; a refusal of anything else waits while a
    // claim is pending.
    if (state.failed_command && state.failed_command == player.pending_claim) {
        end_hold(player);
        ring.target.reset();
    }
    // end_hold has just emptied the pending claim, so a refusal handled above is also cleared here
    // in the same frame.
    if (state.failed_command && !player.pending_claim) state.failed_command.reset();

    if (buttons && buttons->just_pressed(MouseButton::Right) && !ring.target && player.hovered) {
        if (auto it = objects.find(*player.hovered); it != objects.end()) {
            const std::string command = new_uuid();
            send_mutation(net, SpaceMutation::Claim{command, *player.hovered});
            // The hold starts at once, without waiting for an answer. The command id is kept so
            // that a later refusal can be matched to this claim.
            player.pending_claim = command;
            player.held = *player.hovered;
            player.carry_state = claim_carry(it->second.base(), player);
        }
    }

    if (buttons && buttons->just_released(MouseButton::Right) && player.held) {
        // The last movement goes out before the release, or the object jumps back to the last
        // periodic patch for everyone.
        if (player.carry_state && net)
            net::send_patch(net->value, player.carry_state->entity_id,
                            carry_patch(carried_place(*player.carry_state, player), player.carry_state->scale));
        send_mutation(net, SpaceMutation::Release{new_uuid(), *player.held});
        end_hold(player);
    }

    // Read even when nothing is carried, so that earlier scrolling does not pile up and act on the
    // next object grabbed.
    float wheel = 0.0f;
    for (const auto& w : world.read_events<engine::MouseWheel>()) wheel += w.y;
    if (!player.carry_state) return;
    Carry& carry = *player.carry_state;

    Controls controls;
    controls.wheel = wheel;
    controls.shift = keys && (keys->held(KeyCode::ShiftLeft) || keys->held(KeyCode::ShiftRight));
    controls.toggle_rotate = keys && keys->just_pressed(KeyCode::E);
    apply_controls(carry, controls, player.crouch);
    follow_pitch(carry, player.pitch);

    const CarriedPlace place = carried_place(carry, player);
    engine::Transform transform;
    transform.translation = place.position;
    transform.rotation = engine::from_euler_yxz(place.yaw, 0.0f);
    transform.scale = {carry.scale, carry.scale, carry.scale};
    // Collected first, so that no component is inserted while the query is still being walked.
    // More than one entity may show the same object.
    std::vector<engine::Entity> visuals;
    for (auto [e, visual] : world.query<const objects::ObjectVisual>())
        if (visual.id == carry.entity_id) visuals.push_back(e);
    for (engine::Entity e : visuals) world.insert(e, transform);

    // `advance` stands on the left of `&&`, so the timer runs on without a network handle. Frames
    // without a carry return earlier and do not count towards it.
    if (world.init_resource<PatchTimer>().advance(time ? time->delta_seconds : 0.0f) && net)
        net::send_patch(net->value, carry.entity_id, carry_patch(place, carry.scale));
}

}  // namespace world::interaction
