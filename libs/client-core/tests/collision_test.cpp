/*
 * Checks the geometry that keeps a player out of oriented boxes, at three levels. One sphere
 * against one box yields a contact that is compared with values worked out by hand. resolve_player
 * then moves a body of stacked spheres out of a list of boxes and reports floor and ceiling
 * contacts, while overlaps_any only answers whether such a body touches one. The tests share a few
 * helpers but no state.
 */
#include "client_core/collision.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <vector>

using namespace client_core::collision;

namespace {

// Absolute, not relative. It covers float rounding at coordinates of a few units, yet is 500 times
// smaller than the 0.005 gaps that the margin cases depend on.
constexpr float tol = 1e-5f;

// The last vector holds half extents, so this box is 2 wide, with its faces at -1 and +1.
Collider unit_box() { return Collider{{0, 0, 0}, 0, 0, {0, 0, 0}, {1, 1, 1}}; }

// A wide floor slab whose top face is at y = 0.
Collider floor_box() { return Collider{{0, -0.5f, 0}, 0, 0, {0, 0, 0}, {10, 0.5f, 10}}; }

void expect_vec(Vec3 got, Vec3 want, const char* what) {
    EXPECT_NEAR(got.x, want.x, tol) << what;
    EXPECT_NEAR(got.y, want.y, tol) << what;
    EXPECT_NEAR(got.z, want.z, tol) << what;
}

}  // namespace

// Outside the box, depth is the radius minus the distance to the nearest point; inside, it is the
// radius plus the distance to the nearest face. With radius 0.3, a centre at y = 1.2 is 0.2 above
// the top and gives 0.1, while one at x = 0.9 is 0.1 inside the +x face and gives 0.4. A negative
// depth is a gap that the margin still counts as contact, with no push: 0.005 does, 0.02 does not.
TEST(SphereVsCollider, ContactsAroundAnAxisAlignedBox) {
    struct Case {
        const char* name;
        Vec3 centre;
        Collider box;
        std::optional<Contact> want;
    };
    // Each component of a unit normal at 45 degrees. The edge case puts the centre 0.1 outside two
    // faces, so the distance is √0.02 = 0.141421 and the depth 0.158579.
    const float r2 = std::numbers::sqrt2_v<float> / 2;
    const std::vector<Case> cases = {
        {"touching the top", {0, 1.3f, 0}, unit_box(), Contact{{0, 0, 0}, {0, 1, 0}, 0.0f}},
        {"within the margin", {0, 1.305f, 0}, unit_box(), Contact{{0, 0, 0}, {0, 1, 0}, -0.005f}},
        {"beyond the margin", {0, 1.32f, 0}, unit_box(), std::nullopt},
        {"penetrating the top", {0, 1.2f, 0}, unit_box(), Contact{{0, 0.1f, 0}, {0, 1, 0}, 0.1f}},
        {"below the bottom", {0, -1.1f, 0}, unit_box(), Contact{{0, -0.2f, 0}, {0, -1, 0}, 0.2f}},
        {"near an edge", {1.1f, 1.1f, 0}, unit_box(),
         Contact{{r2 * (0.3f - 0.141421f), r2 * (0.3f - 0.141421f), 0}, {r2, r2, 0}, 0.3f - 0.141421f}},
        {"inside near +x", {0.9f, 0, 0}, unit_box(), Contact{{0.4f, 0, 0}, {1, 0, 0}, 0.4f}},
        {"inside near -y", {0, -0.8f, 0}, unit_box(), Contact{{0, -0.5f, 0}, {0, -1, 0}, 0.5f}},
        {"inside near -z", {0.1f, 0.2f, -0.7f}, unit_box(), Contact{{0, 0, -0.6f}, {0, 0, -1}, 0.6f}},
        {"at the centre: tie goes to +x", {0, 0, 0}, unit_box(), Contact{{1.3f, 0, 0}, {1, 0, 0}, 1.3f}},
        {"inside, tie of y and z goes to y", {0, 0.5f, 0.5f},
         Collider{{0, 0, 0}, 0, 0, {0, 0, 0}, {2, 1, 1}}, Contact{{0, 0.8f, 0}, {0, 1, 0}, 0.8f}},
        {"flat box (zero extent) from above", {0, 0.2f, 0},
         Collider{{0, 0, 0}, 0, 0, {0, 0, 0}, {1, 0, 1}}, Contact{{0, 0.1f, 0}, {0, 1, 0}, 0.1f}},
        // Yaw π/2 turns the box's +x face toward world -z.
        {"yawed box, local +x face", {0, 0, -1.2f},
         Collider{{0, 0, 0}, std::numbers::pi_v<float> / 2, 0, {0, 0, 0}, {1, 1, 1}},
         Contact{{0, 0, -0.1f}, {0, 0, -1}, 0.1f}},
        // Pitch π/2 turns the box's +y face toward world -z... and its +z face up.
        {"pitched box, local +z face on top", {0, 1.2f, 0},
         Collider{{0, 0, 0}, 0, std::numbers::pi_v<float> / 2, {0, 0, 0}, {1, 1, 1}},
         Contact{{0, 0.1f, 0}, {0, 1, 0}, 0.1f}},
        {"offset box", {0, 3.2f, 0}, Collider{{0, 0, 0}, 0, 0, {0, 2, 0}, {1, 1, 1}},
         Contact{{0, 0.1f, 0}, {0, 1, 0}, 0.1f}},
    };
    for (const Case& c : cases) {
        auto got = sphere_vs_collider(c.centre, c.box, 0.3f);
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
        if (!got) continue;
        expect_vec(got->push, c.want->push, c.name);
        expect_vec(got->normal, c.want->normal, c.name);
        EXPECT_NEAR(got->depth, c.want->depth, tol) << c.name;
    }
}

TEST(SphereVsCollider, BoxLocalPointOfAYawedOffsetBox) {
    // With yaw π/2 and offset (0, 1, 0) the world point centre + (1, 0, 0) is the local point
    // (0, -1, 1). A box of zero extent shows that point as the contact vector: its length is the
    // distance, and the world normal is R·(0, -1, 1)/√2 = (1, -1, 0)/√2.
    const Collider box{{5, 2, -3}, std::numbers::pi_v<float> / 2, 0, {0, 1, 0}, {0, 0, 0}};
    // The radius has to exceed the distance √2, about 1.414, for a clear contact; 2 leaves a depth
    // of about 0.586.
    auto c = sphere_vs_collider({6, 2, -3}, box, 2.0f);
    ASSERT_TRUE(c.has_value());
    const float r2 = std::numbers::sqrt2_v<float> / 2;
    EXPECT_NEAR(c->depth, 2.0f - std::numbers::sqrt2_v<float>, tol);
    expect_vec(c->normal, {r2, -r2, 0}, "normal");
    expect_vec(c->push, {r2 * c->depth, -r2 * c->depth, 0}, "push");
}

// With height 1.8 under a face at 1.7 the head is 0.1 too high, so the feet go down to -0.1; at
// height 1.1 nothing touches. A contact from below sets grounded and one from above sets
// hit_ceiling, while the wall moves the body from x = 0.9 to 0.7 and sets neither.
TEST(ResolvePlayer, PushesTheBodyOutOfBoxes) {
    struct Case {
        const char* name;
        Vec3 feet;
        std::vector<Collider> boxes;
        float height;
        Resolved want;
    };
    // The last two cases show the order of pushes by parity. At equal depths of 0.05 the floor
    // goes first and lifts the feet to 0, the ceiling at 1.7 sends them to -0.1, and the eighth
    // push is the ceiling's again, so they end at -0.1. With the ceiling at 1.6 its depth is 0.15,
    // so it goes first and the eighth push is the floor's, ending at 0.
    const std::vector<Case> cases = {
        {"no colliders", {1, 2, 3}, {}, 1.8f, {{1, 2, 3}, false, false}},
        {"sunk into the floor", {0, -0.1f, 0}, {floor_box()}, 1.8f, {{0, 0, 0}, true, false}},
        {"standing on the floor", {0, 0, 0}, {floor_box()}, 1.8f, {{0, 0, 0}, true, false}},
        {"resting within the margin", {0, 0.005f, 0}, {floor_box()}, 1.8f, {{0, 0.005f, 0}, true, false}},
        {"free in the air", {0, 3, 0}, {floor_box()}, 1.8f, {{0, 3, 0}, false, false}},
        {"head under a low box", {0, 0, 0}, {Collider{{0, 2.2f, 0}, 0, 0, {0, 0, 0}, {2, 0.5f, 2}}}, 1.8f,
         {{0, -0.1f, 0}, false, true}},
        {"crouched under the same box", {0, 0, 0}, {Collider{{0, 2.2f, 0}, 0, 0, {0, 0, 0}, {2, 0.5f, 2}}},
         1.6f - 0.7f + 0.2f, {{0, 0, 0}, false, false}},
        {"against a wall", {0.9f, 0, 0}, {Collider{{2, 1, 0}, 0, 0, {0, 0, 0}, {1, 1, 1}}}, 1.8f,
         {{0.7f, 0, 0}, false, false}},
        // Floor and ceiling take turns for all 8 passes; which one goes first shows in the end position.
        {"equal depths: the first found goes first", {0, -0.05f, 0},
         {floor_box(), Collider{{0, 2.2f, 0}, 0, 0, {0, 0, 0}, {2, 0.5f, 2}}}, 1.8f, {{0, -0.1f, 0}, true, true}},
        {"the deepest goes first", {0, -0.05f, 0},
         {floor_box(), Collider{{0, 2.1f, 0}, 0, 0, {0, 0, 0}, {2, 0.5f, 2}}}, 1.8f, {{0, 0, 0}, true, true}},
    };
    for (const Case& c : cases) {
        Resolved got = resolve_player(c.feet, c.boxes, c.height);
        expect_vec(got.position, c.want.position, c.name);
        EXPECT_EQ(got.grounded, c.want.grounded) << c.name;
        EXPECT_EQ(got.hit_ceiling, c.want.hit_ceiling) << c.name;
    }
}

// With feet at -0.105 the top of a 1.8 body is 0.005 below the ceiling and counts as touching; at
// -0.12 it is 0.02 below and does not.
TEST(OverlapsAny, TouchesWithinTheMargin) {
    struct Case {
        const char* name;
        Vec3 feet;
        std::vector<Collider> boxes;
        float height;
        bool want;
    };
    const Collider low_ceiling{{0, 2.2f, 0}, 0, 0, {0, 0, 0}, {2, 0.5f, 2}};  // bottom face at 1.7
    // The small box is 0.25 from the middle sphere's centre at y = 0.9 but about 0.56 from the
    // centres at 0.3 and 1.5, so a body tested only at its ends would miss it. A height of 0.2 is
    // less than one sphere's diameter; the spheres then stay at 0.3 instead of sinking below the
    // feet.
    const std::vector<Case> cases = {
        {"no colliders", {0, 0, 0}, {}, 1.8f, false},
        {"standing under a low ceiling", {0, 0, 0}, {low_ceiling}, 1.8f, true},
        {"crouched under it", {0, 0, 0}, {low_ceiling}, 1.1f, false},
        {"top sphere within the margin", {0, -0.105f, 0}, {low_ceiling}, 1.8f, true},
        {"top sphere just clear", {0, -0.12f, 0}, {low_ceiling}, 1.8f, false},
        {"middle sphere only", {0, 0, 0}, {Collider{{0.35f, 0.9f, 0}, 0, 0, {0, 0, 0}, {0.1f, 0.1f, 0.1f}}}, 1.8f,
         true},
        {"tiny body: all spheres at 0.3", {0, 0, 0}, {low_ceiling}, 0.2f, false},
    };
    for (const Case& c : cases) EXPECT_EQ(overlaps_any(c.feet, c.boxes, c.height), c.want) << c.name;
}

// An obstacle with a number that is not finite or wider than the play area would pin the player
// (or make its position NaN): it is left out, while the floor beside it still holds.
TEST(ResolvePlayer, IgnoresBoxesThatAreNotFiniteOrWiderThanThePlayArea) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float pitch = 0.7f;
    struct Case {
        const char* name;
        Collider box;
        bool obstacle;
    };
    // One bad number in any field is enough to drop a box. The size limit applies to half extents
    // and is inclusive: 24 is kept, 24.01 is not.
    const std::vector<Case> cases = {
        // An object scaled by 1e20 (half extents 5e19, standing on its pivot) with some pitch.
        {"scale 1e20 with a pitch", Collider{{0, 0, 0}, 0.3f, pitch, {0, 5e19f, 0}, {5e19f, 5e19f, 5e19f}}, false},
        {"one half extent infinite", Collider{{0, 0, 0}, 0, 0, {0, 0, 0}, {1, inf, 1}}, false},
        {"one half extent NaN", Collider{{0, 0, 0}, 0, 0, {0, 0, 0}, {nan, 1, 1}}, false},
        {"centre infinite", Collider{{inf, 0, 0}, 0, 0, {0, 0, 0}, {1, 1, 1}}, false},
        {"offset NaN", Collider{{0, 0, 0}, 0, 0, {0, nan, 0}, {1, 1, 1}}, false},
        {"yaw infinite", Collider{{0, 0, 0}, inf, 0, {0, 0, 0}, {1, 1, 1}}, false},
        {"pitch NaN", Collider{{0, 0, 0}, 0, nan, {0, 0, 0}, {1, 1, 1}}, false},
        {"just wider than the area", Collider{{0, 0, 0}, 0, 0, {0, 0, 0}, {24.01f, 1, 1}}, false},
        {"just taller than the area is wide", Collider{{0, 0, 0}, 0, 0, {0, 0, 0}, {1, 24.01f, 1}}, false},
        {"as wide as the area", Collider{{0, 0, 0}, 0, 0, {0, 0, 0}, {24, 1, 24}}, true},
    };
    // The feet stand inside every box, 0.1 below the floor's top.
    const Vec3 feet{0.5f, -0.1f, 0.5f};
    const Resolved on_floor = resolve_player(feet, std::vector<Collider>{floor_box()}, 1.8f);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sphere_vs_collider({0.5f, 0.5f, 0.5f}, c.box, 0.3f).has_value(), c.obstacle);
        EXPECT_EQ(overlaps_any(feet, std::vector<Collider>{c.box}, 1.8f), c.obstacle);
        // The box under test comes before the floor, so leaving it out must not end the walk
        // through the list, or the feet would stay at -0.1.
        const Resolved got = resolve_player(feet, std::vector<Collider>{c.box, floor_box()}, 1.8f);
        // The bottom sphere's centre is at y = 0.2, which is 0.8 below the kept box's top face, so
        // the push is 0.8 + 0.3 = 1.1 and takes the feet from -0.1 to 1.
        if (c.obstacle) {
            // Pushed up onto its top face at y = 1.
            EXPECT_NEAR(got.position.y, 1.0f, tol);
            EXPECT_NE(got.position.y, on_floor.position.y);
            continue;
        }
        expect_vec(got.position, on_floor.position, "as on the floor alone");
        EXPECT_TRUE(got.grounded);
        EXPECT_FALSE(got.hit_ceiling);
    }
}
