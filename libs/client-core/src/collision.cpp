/*
 * Pushes a body made of three spheres out of boxes turned by yaw and pitch. A sphere test moves
 * the centre into the box's own frame, finds the nearest point there and turns the resulting
 * normal back to world space. The resolver runs that test over the spheres and boxes, applies only
 * the deepest contact, then starts again from the new position; the overlap query stops at the
 * first contact.
 */
#include "client_core/collision.hpp"

#include <array>
#include <cmath>

namespace client_core::collision {

namespace {

constexpr float body_radius = 0.3f;
// A sphere this close to a surface still counts as touching, with a negative depth and no push: at
// radius 0.3, a distance of 0.305 gives depth -0.005. A body resting just clear of a floor thus
// stays grounded.
constexpr float contact_margin = 0.01f;
constexpr float inside_epsilon = 1e-9f;
constexpr int max_passes = 8;

float clamp_axis(float v, float half) {
    return v < -half ? -half : (v > half ? half : v);
}

// Feet, middle and top sphere centres; for a body of 0.6 m or less all three coincide.
std::array<Vec3, 3> body_spheres(Vec3 feet, float height) {
    // A height of 1.8 puts the centres 0.3, 0.9 and 1.5 above the feet.
    const float top = std::fmax(height - body_radius, body_radius);
    const float middle = (top + body_radius) * 0.5f;
    return {Vec3{feet.x, feet.y + body_radius, feet.z}, Vec3{feet.x, feet.y + middle, feet.z},
            Vec3{feet.x, feet.y + top, feet.z}};
}

bool finite(Vec3 v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

// A box that fails this is treated as absent, since a NaN in it could spread into the player's
// position.
bool is_obstacle(const Collider& box) {
    const Vec3& h = box.half_extents;
    return finite(box.centre) && finite(box.offset) && finite(h) && std::isfinite(box.yaw) &&
           std::isfinite(box.pitch) && h.x <= max_half_extent && h.y <= max_half_extent && h.z <= max_half_extent;
}

}  // namespace

std::optional<Contact> sphere_vs_collider(Vec3 p, const Collider& box, float r) {
    if (!is_obstacle(box)) return std::nullopt;
    const float cy = std::cos(box.yaw);
    const float sy = std::sin(box.yaw);
    const float cp = std::cos(box.pitch);
    const float sp = std::sin(box.pitch);
    const float dx = p.x - box.centre.x;
    const float dy = p.y - box.centre.y;
    const float dz = p.z - box.centre.z;

    // The inverse rotation, written out. The offset is subtracted after it, so it is measured
    // along the box's own axes.
    const float qx = cy * dx - sy * dz - box.offset.x;
    const float qy = sy * sp * dx + cp * dy + cy * sp * dz - box.offset.y;
    const float qz = sy * cp * dx - sp * dy + cy * cp * dz - box.offset.z;

    const Vec3& h = box.half_extents;
    const float ex = qx - clamp_axis(qx, h.x);
    const float ey = qy - clamp_axis(qy, h.y);
    const float ez = qz - clamp_axis(qz, h.z);
    const float dist = std::sqrt(ex * ex + ey * ey + ez * ez);

    float lx = 0.0f, ly = 0.0f, lz = 0.0f, depth = 0.0f;
    if (dist > inside_epsilon) {
        if (dist >= r + contact_margin) return std::nullopt;
        lx = ex / dist;
        ly = ey / dist;
        lz = ez / dist;
        depth = r - dist;
    } else {
        // The centre is in or on the box, so leave by the nearest face. With half extents of 1 and
        // q at (0.9, 0, 0), px is 0.1 and the push is 0.3 + 0.1 = 0.4 along x. Ties prefer x, then
        // y.
        const float px = h.x - std::fabs(qx);
        const float py = h.y - std::fabs(qy);
        const float pz = h.z - std::fabs(qz);
        if (pz < std::fmin(px, py)) {
            lz = qz >= 0.0f ? 1.0f : -1.0f;
            depth = r + pz;
        } else if (py < px) {
            ly = qy >= 0.0f ? 1.0f : -1.0f;
            depth = r + py;
        } else {
            lx = qx >= 0.0f ? 1.0f : -1.0f;
            depth = r + px;
        }
    }

    Contact c;
    c.normal = {cy * lx + sy * sp * ly + sy * cp * lz, cp * ly - sp * lz,
                -sy * lx + cy * sp * ly + cy * cp * lz};
    const float move = std::fmax(depth, 0.0f);
    c.push = {c.normal.x * move, c.normal.y * move, c.normal.z * move};
    c.depth = depth;
    return c;
}

Resolved resolve_player(Vec3 feet, std::span<const Collider> colliders, float height) {
    Resolved out{feet, false, false};
    if (colliders.empty()) return out;
    for (int pass = 0; pass < max_passes; ++pass) {
        std::optional<Contact> kept;
        for (const Vec3& sphere : body_spheres(out.position, height)) {
            for (const Collider& box : colliders) {
                auto c = sphere_vs_collider(sphere, box, body_radius);
                if (c && (!kept || c->depth > kept->depth)) kept = c;
            }
        }
        if (!kept) break;
        out.position.x += kept->push.x;
        out.position.y += kept->push.y;
        out.position.z += kept->push.z;
        // Above 0.5 the normal is within 60 degrees of straight up. The flags add up over the
        // passes.
        if (kept->normal.y > 0.5f) out.grounded = true;
        if (kept->normal.y < -0.5f) out.hit_ceiling = true;
    }
    return out;
}

bool overlaps_any(Vec3 feet, std::span<const Collider> colliders, float height) {
    for (const Vec3& sphere : body_spheres(feet, height)) {
        for (const Collider& box : colliders) {
            if (sphere_vs_collider(sphere, box, body_radius)) return true;
        }
    }
    return false;
}

}  // namespace client_core::collision
